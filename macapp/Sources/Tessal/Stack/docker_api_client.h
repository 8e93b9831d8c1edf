#pragma once
// Reads the Docker Engine API of the VM's engine through the runner's relay
// socket: one HTTP/1.0 GET per fresh connection, on unversioned paths, the
// JSON answer decoded into a model of Stack/docker_models.h.
//
// Only a unix socket owned by this user is spoken to: the relay sits in
// the shared /tmp, where another user could plant a socket of their own and
// feed the app figures.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Stack/docker_models.h"
#include "Core/scheduler.h"
#include "Core/task.h"

namespace tessal::app {

struct DockerAPIError {
  enum class Kind { http, unreachable, decode };
  Kind kind;
  int status = 0;  // http

  static DockerAPIError http(int status) { return {Kind::http, status}; }
  static DockerAPIError unreachable() { return {Kind::unreachable}; }
  static DockerAPIError decode() { return {Kind::decode}; }

  // "Docker API HTTP <code>", "VM-Docker nicht erreichbar", "Antwort nicht lesbar".
  std::string description() const;
  bool operator==(const DockerAPIError&) const = default;
};

template <class T>
using DockerResult = std::expected<T, DockerAPIError>;

class DockerAPIClient {
 public:
  static constexpr std::chrono::seconds kTimeout{5};
  // The whole exchange, however slowly the engine answers.
  static constexpr std::chrono::seconds kDeadline{15};

  // Copies share the scheduler, which must outlive every request.
  DockerAPIClient(Scheduler& scheduler, std::string socketPath) : scheduler_(&scheduler), socketPath_(std::move(socketPath)) {}

  const std::string& socketPath() const { return socketPath_; }

  // From the main thread; the exchange runs on a worker thread and the
  // caller resumes on the main thread. Any number may run at once. T is a
  // model with a decodeDocker; a body that does not decode gives decode.
  template <class T>
  Task<DockerResult<T>> get(std::string path) const;

  // The paths the app reads.
  Task<DockerResult<DockerInfo>> info() const { return get<DockerInfo>("/info"); }
  Task<DockerResult<std::vector<DockerContainer>>> containers() const {
    return get<std::vector<DockerContainer>>("/containers/json?all=1");
  }
  // The id goes in as the engine reported it, unescaped.
  Task<DockerResult<ContainerStats>> stats(const std::string& containerId) const {
    return get<ContainerStats>("/containers/" + containerId + "/stats?stream=false");
  }
  Task<DockerResult<DockerDiskUsage>> diskUsage() const { return get<DockerDiskUsage>("/system/df"); }

  // The blocking exchange: the body of a 2xx answer (or of one whose status
  // line carries no number). unreachable for a socket that is not ours, a
  // path over 103 bytes, no connection or a request not written in full;
  // decode for an answer without a header end (an empty one included) or
  // one over the exchange's cap; http for another status.
  static DockerResult<std::string> rawGet(const std::string& socketPath, const std::string& path);

 private:
  Scheduler* scheduler_;
  std::string socketPath_;
};

template <class T>
Task<DockerResult<T>> DockerAPIClient::get(std::string path) const {
  auto work = [socketPath = socketPath_, path = std::move(path)] { return rawGet(socketPath, path); };
  auto body = co_await scheduler_->runOffThread(std::move(work));
  if (!body) co_return std::unexpected(body.error());
  auto decoded = decodeDocker<T>(*body);
  if (!decoded) co_return std::unexpected(DockerAPIError::decode());
  co_return std::move(*decoded);
}

}  // namespace tessal::app
