#pragma once
// Tables of answers and the error a client's classifier must make of each:
// kind and user text.

#include <gtest/gtest.h>

#include <vector>

#include "Models/cloud_transport.h"

namespace tessal::app::testing {

template <class Kind>
struct OutcomeRow {
  const char* name;
  CloudOutcome outcome;
  Kind kind;
  const char* description;
};

// classify: CloudOutcome -> std::expected<T, E> where E has kind and description().
template <class Kind, class Classify>
void expectErrors(const std::vector<OutcomeRow<Kind>>& rows, Classify classify) {
  for (const auto& row : rows) {
    auto got = classify(row.outcome);
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error().kind, row.kind) << row.name;
    EXPECT_EQ(got.error().description().toStdString(), row.description) << row.name;
  }
}

}  // namespace tessal::app::testing
