/*
 * Adapts runtime/compose's Driver to the reconciler's ComposeDriver interface. ParseSpec wraps a
 * compose::Spec in the private Parsed class and Apply unwraps it before handing it on, while Stop,
 * Remove and List forward unchanged. Apply therefore relies on receiving a Spec made by this
 * adapter's own ParseSpec.
 */
#pragma once
// The compose driver of runtime/compose seen through the reconciler's
// interface.

#include <memory>

#include "agent/internal/reconciler/compose_driver.h"
#include "agent/internal/runtime/compose/driver.h"
#include "agent/internal/runtime/compose/spec.h"

namespace tessal::reconciler {

class ComposeRuntimeDriver final : public ComposeDriver {
 public:
  // `driver` must outlive this adapter.
  explicit ComposeRuntimeDriver(compose::Driver& driver) : driver_(driver) {}

  // ComposeDriver methods
  [[nodiscard]] Result<std::unique_ptr<Spec>> ParseSpec(std::string_view configJson) override {
    auto parsed = compose::ParseSpec(configJson);
    if (!parsed) {
      // compose's ErrEmptySpec becomes a null pointer, the interface's value for an empty text;
      // other errors pass on as they are.
      if (is(parsed.error(), compose::ErrEmptySpec)) return std::unique_ptr<Spec>();
      return fail(std::move(parsed.error()));
    }
    return std::make_unique<Parsed>(std::move(*parsed));
  }
  [[nodiscard]] Result<bool> Apply(std::stop_token stop, std::string_view instanceId, std::string_view templateId,
                                   const Spec& spec) override {
    // Precondition: spec came from this adapter's ParseSpec, since the downcast is not checked.
    return driver_.Apply(stop, instanceId, templateId, static_cast<const Parsed&>(spec).spec);
  }
  [[nodiscard]] Result<bool> Stop(std::stop_token stop, std::string_view instanceId) override {
    return driver_.Stop(stop, instanceId);
  }
  [[nodiscard]] Result<bool> Remove(std::stop_token stop, std::string_view instanceId) override {
    return driver_.Remove(stop, instanceId);
  }
  [[nodiscard]] Result<std::vector<std::string>> List(std::stop_token stop) override { return driver_.List(stop); }

 private:
  class Parsed final : public Spec {
   public:
    explicit Parsed(compose::Spec s) : spec(std::move(s)) {}
    std::vector<Service> services() const override {
      std::vector<Service> out;
      // Built anew on each call, copying the four fields one to one.
      for (const auto& s : spec.services) out.push_back({s.name, s.targetService, s.targetPort, s.appPath});
      return out;
    }
    compose::Spec spec;
  };

  compose::Driver& driver_;
};

}  // namespace tessal::reconciler
