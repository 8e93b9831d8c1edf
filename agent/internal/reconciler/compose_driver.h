#pragma once
// What the reconciler needs of a compose driver. The reconciler runs without
// one until a driver is handed over with SetCompose; the compose runtime plugs
// in by implementing this interface.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessal::reconciler {

class ComposeDriver {
 public:
  // A service the project offers to the reverse proxy.
  struct Service {
    std::string name;
    std::string targetService;
    int64_t targetPort = 0;
    std::string appPath;
  };

  // A parsed compose spec, kept in the driver's own form; the reconciler
  // reads only its services and hands it back to Apply.
  class Spec {
   public:
    virtual ~Spec() = default;
    virtual std::vector<Service> services() const = 0;
  };

  virtual ~ComposeDriver() = default;

  // Null for an empty (or white-space) text; otherwise the spec or the
  // driver's parse error.
  [[nodiscard]] virtual Result<std::unique_ptr<Spec>> ParseSpec(std::string_view configJson) = 0;
  // True when the project changed. `spec` comes from this driver's ParseSpec.
  [[nodiscard]] virtual Result<bool> Apply(std::stop_token stop, std::string_view instanceId,
                                           std::string_view templateId, const Spec& spec) = 0;
  // Takes the project's containers down and keeps its workspace, named
  // volumes and template secrets, so a later start finds its data; true when
  // the project still had containers.
  [[nodiscard]] virtual Result<bool> Stop(std::stop_token stop, std::string_view instanceId) = 0;
  // Takes the project down with its volumes and deletes its workspace and
  // template secrets; for removal only. True when removed.
  [[nodiscard]] virtual Result<bool> Remove(std::stop_token stop, std::string_view instanceId) = 0;
  // Instance ids whose workspace exists.
  [[nodiscard]] virtual Result<std::vector<std::string>> List(std::stop_token stop) = 0;
};

}  // namespace tessal::reconciler
