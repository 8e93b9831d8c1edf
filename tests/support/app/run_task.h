#pragma once
// Runs the Qt event loop until a main-thread task has finished and returns
// its result (bounded: a task that never finishes fails the test).

#include <gtest/gtest.h>

#include <QTest>
#include <optional>

#include "Core/task.h"

namespace tessal::app::testing {

template <class T>
T runTask(Task<T> task, int limitMs = 30000) {
  std::optional<T> out;
  auto collect = [](Task<T> t, std::optional<T>& result) -> Task<void> { result.emplace(co_await t); };
  collect(std::move(task), out);
  if (!QTest::qWaitFor([&] { return out.has_value(); }, limitMs)) {
    ADD_FAILURE() << "task did not finish within " << limitMs << " ms";
    std::abort();
  }
  return std::move(*out);
}

}  // namespace tessal::app::testing
