/*
 * Carries out the host-service driver's work on disk and through launchctl. Apply validates the
 * spec, has ensureBinary place the program under binDir, creates the agent, log and data folders,
 * writes the property list only when its text differs, and then has load bootstrap and start the
 * service. load chooses between a full reload when the property list changed and a lighter path
 * that bootstraps only when State finds the label unknown. Remove and GarbageCollect boot a label
 * out before deleting its property list. Every per-instance name and path comes from
 * serviceLabel(instanceId) and the Layout.
 */
#include "agent/internal/runtime/system/hostservice_driver.h"

#include <filesystem>

#include <fmt/format.h>

#include "agent/internal/runtime/system/download.h"
#include "agent/internal/runtime/system/host_files.h"
#include "agent/internal/runtime/system/plist.h"
#include "agent/internal/runtime/system/tgz.h"
#include "common/make_dirs.h"

namespace tessal::system {

// Reads the folders, the launchctl program, the user id and the download hosts from the
// environment once; the Driver keeps those values.
std::unique_ptr<Driver> Driver::New(logging::Logger log) {
  return std::make_unique<Driver>(std::move(log), Layout::fromEnvironment(), Launchctl::fromEnvironment(),
                                  downloadHostsFromEnvironment());
}

Status Driver::Apply(std::stop_token stop, std::string_view instanceId, const Spec& spec) {
  // A managed-service or kiosk spec has no hostService, so it is refused here before any
  // validation runs.
  if (instanceId.empty() || !spec.hostService) {
    return fail("apply host-service: instance id and host_service are required");
  }
  // Validation runs against the allowed download hosts before anything touches the disk or
  // launchctl.
  if (auto valid = spec.Validate(downloadHosts_); !valid) return fail(wrap("apply host-service", valid.error()));
  const HostServiceSpec& hs = *spec.hostService;
  auto program = ensureBinary(stop, hs);
  if (!program) return fail(wrap("ensure binary", program.error()));

  const std::string label = serviceLabel(instanceId);
  // An empty dataDir in the spec means the per-label default "<base>/data/<label>".
  const std::string dataDir = hs.dataDir.empty() ? layout_.defaultDataDir(label) : hs.dataDir;
  // The folders are made in this order and the first failure is returned as is; folders made
  // before it stay.
  for (const std::string& dir : {layout_.agentDir, layout_.logDir, dataDir}) {
    if (auto made = makeDirs(dir, 0755); !made) return made;
  }

  const std::string plist = renderPlist({.label = label,
                                         .program = *program,
                                         .args = hs.args,
                                         .env = hs.env,
                                         .stdoutPath = layout_.stdoutPath(label),
                                         .stderrPath = layout_.stderrPath(label)});
  // writeIfDifferent reports whether the file's content changed; an unchanged property list lets
  // load skip the bootout and restart.
  auto changed = writeIfDifferent(layout_.plistPath(label), plist, 0644);
  if (!changed) return fail(wrap("write plist", changed.error()));
  if (auto loaded = load(stop, label, *changed); !loaded) return loaded;
  log_.info("applied host-service",
            {{"instance", instanceId}, {"label", label}, {"binary", hs.binary}, {"changed", *changed}});
  return {};
}

// Returns the path of the program to run. The length of "sha256:" is cut from the front of
// binaryDigest without checking what those characters are; the rest is the hex digest that
// download checks against.
Result<std::string> Driver::ensureBinary(std::stop_token stop, const HostServiceSpec& hs) {
  if (auto made = makeDirs(layout_.binDir, 0755); !made) return fail(made.error());
  const std::string want = hs.binaryDigest.substr(std::string_view("sha256:").size());
  if (hs.archive == "tgz") {
    // Only the first 16 hex characters name the folder, e.g. "<binDir>/ollama-<16 hex>", so an
    // archive with another digest unpacks into a new folder beside the old one.
    const std::string shortDigest = want.substr(0, 16);
    const std::string folder = fmt::format("{}/{}-{}", layout_.binDir, hs.binary, shortDigest);
    const std::string program = folder + "/" + hs.binary;
    // The folder's name carries the archive's digest: an unpacked program
    // is not fetched or checked again.
    if (isExecutable(program)) return program;
    // The archive goes to a hidden name in binDir, and it is unlinked after extraction whether
    // that worked or not.
    const std::string archive = fmt::format("{}/.{}.tgz", layout_.binDir, shortDigest);
    if (auto fetched = download(stop, hs.binaryUrl, archive, want, 0644); !fetched) return fail(fetched.error());
    Status extracted = extractTarGz(archive, folder);
    ::unlink(archive.c_str());
    if (!extracted) return fail(wrap(fmt::format("extract {}", hs.binaryUrl), extracted.error()));
    // The archive must hold an executable at "<folder>/<binary>"; any other layout fails here
    // after extraction.
    if (!isExecutable(program)) return fail(fmt::format("binary {} not found (executable) in archive", quote(hs.binary)));
    return program;
  }
  // A plain program is hashed again on every Apply; if it is missing or has another digest, it is
  // downloaded over the same path with mode 0755.
  const std::string program = layout_.binDir + "/" + hs.binary;
  auto have = fileSHA256(program);
  if (!have || *have != want) {
    if (auto fetched = download(stop, hs.binaryUrl, program, want, 0755); !fetched) return fail(fetched.error());
  }
  return program;
}

// If the property list changed, the old job is booted out (its error is ignored, since it may not
// be loaded), bootstrapped from the new file and restarted with kickstart -k. If it did not
// change, bootstrap runs only when State returns "", and a plain kickstart starts the job if it is
// stopped.
Status Driver::load(std::stop_token stop, const std::string& label, bool changed) {
  const std::string target = launchctl_.serviceTarget(label);
  const std::vector<std::string> bootstrap{"bootstrap", launchctl_.guiDomain(), layout_.plistPath(label)};
  if (changed) {
    (void)launchctl_.run(stop, {"bootout", target});  // not loaded yet is fine
    if (auto st = launchctl_.run(stop, bootstrap); !st) return fail(wrap("bootstrap " + label, st.error()));
    return launchctl_.run(stop, {"kickstart", "-k", target});
  }
  if (State(stop, label).empty()) {
    if (auto st = launchctl_.run(stop, bootstrap); !st) return fail(wrap("bootstrap " + label, st.error()));
  }
  (void)launchctl_.run(stop, {"kickstart", target});  // already running is fine
  return {};
}

// Any launchctl failure maps to "", the same as an unknown label; "active" depends only on the
// text "state = running" appearing in the print output.
std::string Driver::State(std::stop_token stop, std::string_view label) {
  if (label.empty()) return "";
  auto out = launchctl_.output(stop, {"print", launchctl_.serviceTarget(label)});
  if (!out) return "";
  return out->find("state = running") != std::string::npos ? "active" : "inactive";
}

// The spec is unused. An empty id is a successful no-op, a bootout error is ignored, and a failed
// plist deletion is only logged.
Status Driver::Remove(std::stop_token stop, std::string_view instanceId, const Spec&) {
  if (instanceId.empty()) return {};
  const std::string label = serviceLabel(instanceId);
  (void)launchctl_.run(stop, {"bootout", launchctl_.serviceTarget(label)});
  std::error_code ec;
  std::filesystem::remove(layout_.plistPath(label), ec);
  if (ec) log_.warn("remove plist", {{"label", label}, {"err", ec.message()}});
  log_.info("removed host-service", {{"instance", instanceId}, {"label", label}});
  return {};
}

// keep holds instance ids, mapped to labels the way Apply names them. An unreadable agentDir ends
// the pass silently. Only files with kLabelPrefix and ".plist" are touched, e.g.
// "tessalapp.hostsvc.gone.plist" gives the label "tessalapp.hostsvc.gone".
void Driver::GarbageCollect(std::stop_token stop, const std::set<std::string>& keep) {
  std::set<std::string> keepLabels;
  for (const auto& id : keep) keepLabels.insert(serviceLabel(id));
  std::error_code ec;
  std::filesystem::directory_iterator entries(layout_.agentDir, ec);
  if (ec) return;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kLabelPrefix) || !name.ends_with(".plist")) continue;
    const std::string label = name.substr(0, name.size() - std::string_view(".plist").size());
    if (keepLabels.contains(label)) continue;
    (void)launchctl_.run(stop, {"bootout", launchctl_.serviceTarget(label)});
    std::filesystem::remove(entry.path(), ec);
    log_.info("gc orphan host-service", {{"label", label}});
  }
}

}  // namespace tessal::system
