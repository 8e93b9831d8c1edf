/*
 * Reads the --file and --sig flags, loads both files whole, checks the artefact against its
 * detached signature with selfupdate::verifyFile and prints one stderr line whose outcome matches
 * the returned status.
 */
#include "agent/cmd/tessal-agent/verify_release.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/selfupdate/verify_file.h"
#include "common/flags.h"
#include "common/read_file.h"

namespace tessal::agent {
namespace {

// The last element of a slash-separated path, trailing slashes ignored.
std::string lastElement(std::string_view path) {
  // Traces: "dist/pkg.tar.gz/" loses its trailing slash and gives "pkg.tar.gz"; "///" shrinks to
  // "/" and is returned as is.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

int report(int status, const std::string& message) {
  std::fputs(("verify-release: " + message + "\n").c_str(), stderr);
  return status;
}

}  // namespace

int runVerifyRelease(int argc, char** argv) {
  flags::FlagSet fs("verify-release");
  std::string file;
  std::string sig;
  fs.stringVar(file, "file", "", "path to the artifact to verify (tarball or install.sh)");
  fs.stringVar(sig, "sig", "", "path to the detached .minisig signature");
  // Skips argv[0], the command's own name; the argc check keeps the range empty when no arguments
  // exist.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Any parse failure gives 2, with the flag parser's own output only; unlike parseOptions, no
  // case maps to 0.
  if (auto parsed = fs.parse(args); !parsed) return 2;

  if (file.empty() || sig.empty()) return report(2, "--file and --sig are required");
  auto content = readFile(file);
  if (!content) return report(2, fmt::format("read file: {}", content.error().message()));
  auto signature = readFile(sig);
  if (!signature) return report(2, fmt::format("read sig: {}", signature.error().message()));

  auto verified = selfupdate::verifyFile(*content, *signature);
  if (!verified) {
    // No trusted key is kept apart from a bad signature, so callers can tell status 2 from a
    // rejection (1).
    if (is(verified.error(), selfupdate::ErrNoKeys)) {
      return report(2, "no release keys trusted (unsigned-migration window)");
    }
    return report(1, fmt::format("SIGNATURE REJECTED: {}", verified.error().message()));
  }
  // Names only the file's last path element, e.g. "OK (install.sh)".
  return report(0, fmt::format("OK ({})", lastElement(file)));
}

}  // namespace tessal::agent
