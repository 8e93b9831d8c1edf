#pragma once
// Test support: throwaway minisign keys and signatures made by the real
// minisign tool at test time, and a small program runner. Header-only so the
// unit and integration tests share it without a library of their own.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tessal::trust::testing {

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessal-trust-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] (searched in PATH) with extra environment variables, standard
// input from /dev/null and its output captured through files in scratch.
inline RunResult runProgram(const std::vector<std::string>& argv, const std::filesystem::path& scratch,
                            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  auto outPath = scratch / "run.out";
  auto errPath = scratch / "run.err";
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  RunResult result;
  int wstatus = 0;
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  result.out = readText(outPath);
  result.err = readText(errPath);
  return result;
}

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
