// What materialisation writes is what the drivers read: each runtime spec is
// read back with its driver's own reader (and, for system specs, its
// allow-list validation).

#include <gtest/gtest.h>

#include "agent/internal/manifest/materialize.h"
#include "agent/internal/runtime/container/spec.h"
#include "agent/internal/runtime/system/download_hosts.h"
#include "agent/internal/runtime/system/spec.h"

namespace tessal::manifest {
namespace {

using nlohmann::json;

// Shaped like a SHA-256 digest: the "sha256:" prefix and 64 hex characters.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Materialises with instance "i1" and template "t1" and passes on the materialisation error
// unchanged. Only the spec text is returned, which is what a driver receives.
Result<std::string> materializedSpec(const std::string& manifest, json config = json::object()) {
  auto m = materialize(manifest, config, "i1", "t1");
  if (!m) return fail(m.error());
  return m->spec;
}

TEST(ReadersTest, ContainerDriverReadsTheContainerSpec) {
  // The configuration gives tag as the number 2, so ${cfg.tag} becomes its text form and the image
  // reads "app:2".
  auto spec = materializedSpec(R"(
spec:
  runtime:
    container:
      image: app:${cfg.tag}
      env: {A: "${secret.pw}", N: 5}
      cmd: [run]
      ports: [{host: "8080", container: 80}]
      volumes: [{source: /var/lib/tessal/t1/i1/data, target: /data, readOnly: true}]
      labels: {team: core}
  services: [{name: web, targetType: http, targetPort: 80, appPath: /}]
  secretsSchema: [{key: pw}]
  compatibility: {resources: {minDiskMb: 300}}
)",
                     {{"tag", 2}});
  ASSERT_TRUE(spec) << spec.error().message();
  auto read = container::ParseSpec(*spec);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->image, "app:2");
  // N: 5 comes back as the text "5", and ${secret.pw} is still unexpanded because secret
  // placeholders are left for the driver.
  EXPECT_EQ(read->env, (std::map<std::string, std::string>{{"A", "${secret.pw}"}, {"N", "5"}}));
  ASSERT_TRUE(read->ports && read->ports->size() == 1);
  // The host port written as the text "8080" reads back as the integer 8080.
  EXPECT_EQ((*read->ports)[0].host, 8080);
  EXPECT_EQ((*read->ports)[0].container, 80);
  ASSERT_TRUE(read->volumes && read->volumes->size() == 1);
  EXPECT_TRUE((*read->volumes)[0].readOnly);
  EXPECT_EQ(read->cmd, std::vector<std::string>{"run"});
  EXPECT_EQ(read->labels.at("team"), "core");
  ASSERT_EQ(read->services.size(), 1u);
  EXPECT_EQ(read->services[0].targetType, "http");
  EXPECT_EQ(read->services[0].appPath, "/");
  ASSERT_EQ(read->secretsSchema.size(), 1u);
  // The secretsSchema entry gives no length, so it gets the default of 32.
  EXPECT_EQ(read->secretsSchema[0].length, 32);
  // compatibility.resources.minDiskMb is carried into the container spec and read back as 300.
  EXPECT_EQ(read->minDiskMb, 300);
}

TEST(ReadersTest, SystemDriverReadsAndAcceptsEachFlavour) {
  // The default download hosts are passed to the system reader for its allow-list validation of
  // each binary_url.
  const auto hosts = system::defaultDownloadHosts();
  {
    SCOPED_TRACE("host service");
    // ${cfg.ver} expands inside binary_url, and the expanded URL must still pass the reader's host
    // allow-list.
    auto spec = materializedSpec(R"(
spec:
  runtime:
    type: system
    system:
      host_service:
        binary: ollama
        binary_url: https://github.com/ollama/ollama/releases/download/v${cfg.ver}/ollama-linux-amd64.tgz
        binary_digest: )" + kDigest + R"(
        archive: tgz
        args: [serve]
        env: {OLLAMA_HOST: "127.0.0.1:11434"}
        data_dir: /var/lib/tessal/ollama
)",
                       {{"ver", "0.5.1"}});
    ASSERT_TRUE(spec) << spec.error().message();
    auto read = system::ParseSpec(*spec, hosts);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(read->hostService);
    EXPECT_EQ(read->hostService->binaryUrl,
              "https://github.com/ollama/ollama/releases/download/v0.5.1/ollama-linux-amd64.tgz");
    EXPECT_EQ(read->hostService->dataDir, "/var/lib/tessal/ollama");
    EXPECT_EQ(read->hostService->args, std::vector<std::string>{"serve"});
  }
  {
    SCOPED_TRACE("managed service");
    // listen_ports mixes 8554 with the text "8888", and both read back as integers. ${instance.id}
    // in the file path becomes "i1".
    auto spec = materializedSpec(R"(
spec:
  exclusivityGroup: camera
  services: [{name: rtsp, targetType: tcp, targetPort: 8554}]
  runtime:
    type: system
    system:
      managed_service:
        binary: mediamtx
        binary_url: https://github.com/bluenviron/mediamtx/releases/download/v1/mediamtx.tar.gz
        binary_digest: )" + kDigest + R"(
        archive: tgz
        hardware: {groups: [video], devices: ["/dev/video*"]}
        listen_ports: [8554, "8888"]
      files: [{path: "/etc/tessal/${instance.id}/mediamtx.yml", content: "rtsp: yes", mode: "0640"}]
)");
    ASSERT_TRUE(spec) << spec.error().message();
    auto read = system::ParseSpec(*spec, hosts);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(read->managedService && read->managedService->hardware);
    EXPECT_EQ(read->managedService->hardware->devices, std::vector<std::string>{"/dev/video*"});
    EXPECT_EQ(read->managedService->listenPorts, (std::vector<int64_t>{8554, 8888}));
    ASSERT_EQ(read->files.size(), 1u);
    EXPECT_EQ(read->files[0].path, "/etc/tessal/i1/mediamtx.yml");
    EXPECT_EQ(read->exclusivityGroup, "camera");
    ASSERT_EQ(read->services.size(), 1u);
    EXPECT_EQ(read->services[0].targetType, "tcp");
  }
  {
    SCOPED_TRACE("kiosk");
    // "kiosk:" with nothing after it is null, yet the reader still reports kiosk present, and
    // DetectFlavor names it from the spec text alone.
    auto spec = materializedSpec(R"(
spec:
  runtime:
    type: system
    system:
      kiosk:
      files: [{path: /etc/tessal/kiosk/url, content: "http://localhost"}]
)");
    ASSERT_TRUE(spec) << spec.error().message();
    auto read = system::ParseSpec(*spec, hosts);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(read->kiosk);
    EXPECT_EQ(system::DetectFlavor(*spec), "kiosk");
  }
}

}  // namespace
}  // namespace tessal::manifest
