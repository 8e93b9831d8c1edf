#pragma once
// Test support: throwaway minisign keys and signatures made by the real
// minisign tool at test time. Header-only so the unit and integration tests
// share it without a library of their own.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/program_runner.h"

namespace tessal::trust::testing {

// The generic helpers, under the names the trust tests have always used.
using tessal::testsupport::readText;
using tessal::testsupport::RunResult;
using tessal::testsupport::runProgram;
using tessal::testsupport::TempDir;
using tessal::testsupport::writeText;

struct MinisignKey {
  std::filesystem::path pub;
  std::filesystem::path secret;
  std::string pubText;
};

// A passwordless key pair named name.pub / name.key in dir.
inline MinisignKey generateKey(const std::filesystem::path& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key"), {}};
  auto run = runProgram({"minisign", "-G", "-W", "-p", key.pub.string(), "-s", key.secret.string()}, dir);
  EXPECT_EQ(run.status, 0) << "minisign -G: " << run.err;
  key.pubText = readText(key.pub);
  return key;
}

enum class SigForm { Prehashed, Legacy };

// Signs file with key and returns the signature file's text.
inline std::string signFile(const MinisignKey& key, const std::filesystem::path& file, SigForm form,
                            const std::string& trustedComment = "timestamp:0\tfile:artifact") {
  auto sigPath = std::filesystem::path(file.string() + ".minisig");
  std::vector<std::string> argv{"minisign", "-S", "-s", key.secret.string(), "-m", file.string(),
                                "-x", sigPath.string(), "-t", trustedComment};
  if (form == SigForm::Legacy) argv.insert(argv.begin() + 2, "-l");
  auto run = runProgram(argv, file.parent_path());
  EXPECT_EQ(run.status, 0) << "minisign -S: " << run.err;
  return readText(sigPath);
}

}  // namespace tessal::trust::testing
