#pragma once
// A fresh account key from ssh-keygen, and ssh-keygen's own fingerprint of
// it, so comparisons are with OpenSSH rather than with a copied constant.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/program_runner.h"

namespace tessal::app::testing {

struct SshKey {
  std::string line;
  std::string fingerprint;
};

inline SshKey makeSshKey(const std::filesystem::path& dir, const std::string& type) {
  auto key = dir / ("id_" + type);
  auto made = testsupport::runProgram({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "me@host.localhost", "-f",
                                       key.string()},
                                      dir);
  EXPECT_EQ(made.status, 0) << made.err;
  auto listed = testsupport::runProgram({"ssh-keygen", "-lf", key.string() + ".pub"}, dir);
  EXPECT_EQ(listed.status, 0) << listed.err;
  // "<bits> SHA256:<hash> <comment> (<TYPE>)"
  auto start = listed.out.find(' ') + 1;
  return {testsupport::readText(key.string() + ".pub"), listed.out.substr(start, listed.out.find(' ', start) - start)};
}

}  // namespace tessal::app::testing
