/*
 * Finds an instance's container with the docker command-line tool and reads its recent log output.
 * Fetch first lists the compose project's containers as "name|service" rows and keeps those of the
 * asked service, or all of them when none is asked. Only when no service was asked and nothing
 * matched does it look for a single container named exactly after the project. It then reads the
 * first match's logs with timestamps and, on request, the project's distinct service labels. Every
 * command draws on one deadline fixed when Fetch starts, so time spent by an earlier command
 * leaves less for the later ones.
 */
#include "agent/internal/logs/fetcher.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/internal/runtime/compose/driver.h"
#include "common/lines.h"
#include "common/quote_meta.h"
#include "common/trim_space.h"

namespace tessal::logs {
namespace {

using Capture = compose::DockerCLI::Capture;
using Clock = std::chrono::steady_clock;

// One listed container: its name and its compose service label, which stays empty for a container
// found by the name fallback.
struct Match {
  std::string name;
  std::string service;
};

// Trims the text as a whole, then splits it into lines and drops blank ones; `trimEach` also trims
// every kept line, so " web " becomes "web".
std::vector<std::string> nonEmptyLines(std::string_view text, bool trimEach) {
  std::vector<std::string> out;
  Lines lines(trimSpace(text));
  for (std::string_view line; lines.next(line);) {
    if (trimEach) line = trimSpace(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace

// Checks each byte, so any byte outside ASCII, such as part of a multi-byte UTF-8 character, fails
// the name; at 200 bytes a name passes and at 201 it fails.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

nlohmann::json Data::toJSON() const {
  return {{"container", container}, {"service", service}, {"tail", tail}, {"logs", logs}, {"services", services}};
}

Result<Data> Fetcher::Fetch(std::stop_token stop, std::chrono::milliseconds deadline, std::string_view instanceId,
                            std::string_view service, int tail, bool readServices) const {
  // A single end point for all commands: if "ps" takes 10 s of a 15 s deadline, "logs" gets about
  // 5 s.
  const auto until = Clock::now() + deadline;
  auto run = [&](const std::vector<std::string>& args, Capture capture) {
    // Time left until the shared end point, clamped below at zero so a passed deadline never
    // becomes a negative duration.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return docker_.run(stop, args, capture, std::max(left, std::chrono::milliseconds(0)));
  };
  const std::string project = compose::Driver::ProjectName(instanceId);
  const std::string projectFilter = "label=com.docker.compose.project=" + project;

  // "-a" also lists stopped containers, so the logs of an exited container can still be read.
  auto listed = run({"ps", "-a", "--filter", projectFilter, "--format",
                     R"({{.Names}}|{{.Label "com.docker.compose.service"}})"},
                    Capture::Stdout);
  if (!listed.status) return fail(wrap("docker ps", std::move(listed.status.error())));
  std::vector<Match> matches;
  for (const auto& line : nonEmptyLines(listed.output, false)) {
    size_t bar = line.find('|');
    // Rows without a "|" are skipped, so unexpected output yields no match rather than a wrong
    // one.
    if (bar == std::string::npos) continue;
    Match m{line.substr(0, bar), line.substr(bar + 1)};
    if (service.empty() || m.service == service) matches.push_back(std::move(m));
  }
  // The fallback runs only when no service was asked; a named service that matches nothing ends in
  // ErrNoContainer.
  if (matches.empty() && service.empty()) {
    // The name filter is a regular expression: a "." in an instance id must
    // not match any character, or one instance could be handed another's logs.
    auto single =
        run({"ps", "-a", "--filter", "name=^" + quoteMeta(project) + "$", "--format", "{{.Names}}"}, Capture::Stdout);
    // A failed fallback is treated like an empty one, and the trimmed output is taken as the
    // single name.
    if (single.status && !trimSpace(single.output).empty()) {
      matches.push_back({std::string(trimSpace(single.output)), ""});
    }
  }
  if (matches.empty()) {
    // ErrNoContainer is attached as the cause, so callers can tell this case apart from command
    // failures.
    return fail(Error(fmt::format("no container found for instance {} service {}", quote(instanceId), quote(service)),
                      Error(ErrNoContainer)));
  }

  // The first row in docker's listing order wins when several containers match.
  Data data{.container = matches.front().name, .service = std::string(service), .tail = tail};
  auto logs = run({"logs", "--tail", std::to_string(tail), "--timestamps", data.container}, Capture::Combined);
  // A failing "docker logs" that still printed something is returned as success with that output;
  // it fails only when nothing was printed.
  if (!logs.status && logs.output.empty()) return fail(wrap("docker logs", std::move(logs.status.error())));
  data.logs = std::move(logs.output);

  if (readServices) {
    // A failure is ignored: whatever was printed counts.
    auto labels = run({"ps", "-a", "--filter", projectFilter, "--format", R"({{.Label "com.docker.compose.service"}})"},
                      Capture::Stdout);
    // Duplicates are dropped by a linear search, and each label keeps the position where it first
    // appeared.
    for (auto& name : nonEmptyLines(labels.output, true)) {
      if (std::ranges::find(data.services, name) == data.services.end()) data.services.push_back(std::move(name));
    }
  }
  return data;
}

}  // namespace tessal::logs
