// scripts/trust-local-ca against the real engine. Each case has a home of
// its own, reached through a symbolic link, as the agent resolves it for
// its mark, holding the authority folder Tessal makes there (or a root that
// is not Tessal's in its place). Containers of this run's own names stand
// for the proxy (the script's TESSAL_PROXY_CONTAINER), with this user's
// store mark or another's, holding a root, something else or nothing. The
// script trusts only the root in the home's own folder, and only when no
// one else may change any folder on its way (where links lead), it is a
// regular file of PEM text, valid now, and it carries exactly Tessal's name
// constraints; the proxy is only compared with it, and only when its copy
// is a regular file of a certificate's size.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/internal/ingress/local_authority.h"
#include "agent/internal/runtime/container/store_mark.h"
#include "tests/integration/docker_names.h"
#include "tests/integration/source_dir.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_certificates.h"

namespace tessal::ingress {
namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;
using ::testing::HasSubstr;
using ::testing::Not;
using tessal::testing::kDockerSocket;
using tessal::testing::runId;

constexpr const char* kNickname = "Tessal local proxy CA";

class TrustLocalCaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kDockerSocket)) GTEST_SKIP() << "no Docker engine at " << kDockerSocket;
    auto made = tt::runProgram({tessal::testing::dockerFixture("make-busybox-image").string(), image_}, dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    // Another authority than any home's: what a proxy may hold instead.
    auto other = ensureLocalAuthority(dir_.path() / "other");
    ASSERT_TRUE(other) << other.error().message();
    fs::create_directories(dir_.path() / "plain");
    unconstrained_ = std::make_unique<testing::TestCertificates>(dir_.path() / "plain");
    ASSERT_EQ(unconstrained_->problem, "");
    // Cases run as nobody reach their homes.
    fs::permissions(dir_.path(), fs::perms::others_exec, fs::perm_options::add);
  }
  void TearDown() override {
    for (const auto& name : made_) docker({"rm", "-f", name});
    docker({"rmi", "-f", image_});
  }

  tt::RunResult docker(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    return tt::runProgram(args, dir_.path());
  }

  // A home for one case, reached through a link, with the authority
  // Tessal makes in it; its store's mark.
  fs::path home(const std::string& name) {
    const fs::path real = dir_.path() / "homes" / name;
    fs::create_directories(authorityOf(real).parent_path());
    fs::create_directory_symlink(real, dir_.path() / name);
    auto made = ensureLocalAuthority(authorityOf(real));
    EXPECT_TRUE(made) << made.error().message();
    return dir_.path() / name;
  }
  static fs::path authorityOf(const fs::path& home) {
    return home / "Library/Application Support/tessal/caddy/config/authority";
  }
  static fs::path rootOf(const fs::path& home) { return authorityOf(home) / "root.crt"; }
  static std::string markOf(const fs::path& home) {
    return container::StoreMarkOf(home / "Library/Application Support/tessal/agent.db").value_or("?");
  }
  // `home`'s root replaced by the root of an authority made at `now`.
  void rootMadeAt(const fs::path& home, std::chrono::system_clock::time_point now) {
    const fs::path made = dir_.path() / "made-at";
    fs::remove_all(made);
    auto authority = ensureLocalAuthority(made, now);
    ASSERT_TRUE(authority) << authority.error().message();
    fs::copy_file(made / "root.crt", rootOf(home), fs::copy_options::overwrite_existing);
  }
  // `home`'s root replaced by one with the name constraints `constraints`
  // (none when empty).
  void rootWith(const fs::path& home, const std::string& constraints) {
    std::vector<std::string> req = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                     "-nodes", "-keyout", (dir_.path() / "replaced.key").string(), "-out",
                                     rootOf(home).string(), "-days", "1", "-subj", "/CN=not tessal's", "-addext",
                                     "basicConstraints=critical,CA:TRUE"};
    if (!constraints.empty()) req.insert(req.end(), {"-addext", "nameConstraints=" + constraints});
    EXPECT_EQ(testing::runOpenssl({req}, dir_.path()), "") << constraints;
  }

  // A stand-in proxy named for this run, with `mark` (none: unmarked) and,
  // unless empty, `root` as its authority's root certificate.
  std::string proxy(const std::string& name, const std::string& mark, const fs::path& root) {
    const std::string container = "trust-" + name + "-" + runId();
    std::vector<std::string> create = {"create", "--name", container};
    if (!mark.empty()) create.insert(create.end(), {"--label", "tessal.store=" + mark});
    create.push_back(image_);
    made_.push_back(container);
    EXPECT_EQ(docker(create).status, 0) << name;
    if (!root.empty()) {
      const fs::path folder = dir_.path() / ("caddy-" + name);
      fs::create_directories(folder / "authority");
      // A link goes in as a link.
      fs::copy(root, folder / "authority/root.crt", fs::copy_options::copy_symlinks);
      EXPECT_EQ(docker({"cp", folder.string(), container + ":/etc/caddy"}).status, 0) << name;
    }
    return container;
  }

  // Runs the script as nobody, with no groups; its home becomes nobody's.
  std::vector<std::string> asNobody(const fs::path& home) {
    EXPECT_EQ(tt::runProgram({"chown", "-R", "nobody:nogroup", fs::canonical(home).string()}, dir_.path()).status, 0);
    return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  }
  // ... where the group database lists nobody in the group docker: a user
  // added to it since this login session began.
  std::vector<std::string> asNobodyAddedToDocker(const fs::path& home) {
    std::vector<std::string> argv = withAccounts("group", [](const std::string& line) {
      return line.starts_with("docker:") ? line + (line.ends_with(':') ? "nobody" : ",nobody") : line;
    });
    for (auto& arg : asNobody(home)) argv.push_back(std::move(arg));
    return argv;
  }
  // What runs the script where /etc/`file` (group, passwd, nsswitch.conf)
  // reads as a copy with each line passed through `edit`, for the script
  // alone.
  std::vector<std::string> withAccounts(const std::string& file,
                                        const std::function<std::string(const std::string&)>& edit) {
    std::ifstream in("/etc/" + file);
    std::string lines;
    for (std::string line; std::getline(in, line);) lines += edit(line) + "\n";
    const fs::path copy = dir_.path() / ("etc-" + file + "-" + std::to_string(++copies_));
    tt::writeText(copy, lines);
    return {"unshare", "--mount", "--propagation", "private", "sh", "-c",
            "mount --bind \"$0\" /etc/" + file + " && exec \"$@\"", copy.string()};
  }
  // `folder` made writable by its group, `group`.
  void groupWritable(const fs::path& folder, const std::string& group) {
    EXPECT_EQ(tt::runProgram({"chgrp", group, folder.string()}, dir_.path()).status, 0) << folder;
    fs::permissions(folder, fs::perms::group_write, fs::perm_options::add);
  }
  // `home`'s Library moved to `elsewhere`, where a link in the home leads.
  void libraryMovedTo(const fs::path& home, const fs::path& elsewhere) {
    fs::create_directories(elsewhere.parent_path());
    fs::rename(fs::canonical(home) / "Library", elsewhere);
    fs::create_directory_symlink(elsewhere, home / "Library");
  }

  tt::RunResult script(const fs::path& home, const std::string& container, std::vector<std::string> args = {},
                       std::vector<std::string> before = {}) {
    std::vector<std::string> argv = std::move(before);
    argv.insert(argv.end(), {"env", "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / ".local/share").string(),
                             "TESSAL_PROXY_CONTAINER=" + container});
    argv.push_back((fs::path(tessal::testing::sourceDir()) / "scripts/trust-local-ca").string());
    argv.insert(argv.end(), args.begin(), args.end());
    return tt::runProgram(argv, dir_.path());
  }
  static bool trusts(const fs::path& home) {
    tt::TempDir scratch;
    return tt::runProgram({"certutil", "-d", "sql:" + (home / ".pki/nssdb").string(), "-L", "-n", kNickname},
                          scratch.path())
               .status == 0;
  }
  static fs::path copyIn(const fs::path& home) { return home / ".local/share/tessal/local-ca.crt"; }

  tt::TempDir dir_;
  int copies_ = 0;
  const std::string image_ = "tessal-trust-ca:" + runId();
  std::vector<std::string> made_;
  std::unique_ptr<testing::TestCertificates> unconstrained_;
};

TEST_F(TrustLocalCaTest, TrustsThisUsersConstrainedRootAndTakesItBack) {
  const fs::path me = home("me");
  const std::string container = proxy("mine", markOf(me), rootOf(me));
  auto run = script(me, container);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::cout << run.out;
  EXPECT_THAT(run.out, HasSubstr("trusting it lets this user's Chromium and Chrome accept any certificate it signs "
                                 "for: localhost and names under it, 127.0.0.0/255.0.0.0, ::1 (and for no other "
                                 "site)"));
  EXPECT_EQ(run.err, "") << "the proxy holds the same root";
  EXPECT_TRUE(trusts(me));
  EXPECT_EQ(tt::readText(copyIn(me)), tt::readText(rootOf(me)));

  auto removed = script(me, container, {"--remove"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  std::cout << removed.out;
  EXPECT_FALSE(trusts(me));
  EXPECT_FALSE(fs::exists(copyIn(me)));
  EXPECT_THAT(removed.out, HasSubstr("Firefox keeps its own store: remove \"Tessal Local Authority - Root\""));
}

// Each refusal names its cause and trusts nothing, though this user's proxy
// holds a root Tessal made: what is trusted comes from the home alone.
TEST_F(TrustLocalCaTest, RefusesWhatIsNotTessalsRootInThisUsersFolderAndSaysWhy) {
  const fs::path tessals = dir_.path() / "other/root.crt";
  struct Case {
    std::string what;
    std::function<std::vector<std::string>(const fs::path& home)> make;  // what runs the script
    std::string said;
  };
  const auto none = std::vector<std::string>{};
  const std::vector<Case> cases = {
      {"no authority yet", [&](const fs::path& home) { fs::remove_all(authorityOf(home)); return none; },
       "this user's Tessal has made no local authority yet ("},
      {"another user's folder", [&](const fs::path&) { return std::vector<std::string>{"setpriv", "--reuid=nobody",
                                                                                        "--regid=nogroup", "--clear-groups"}; },
       "/homes/case1/Library/Application Support/tessal/caddy/config/authority belongs to root, not to this user "
       "(nobody), nor does any folder on the way to it: run this as the user whose Tessal made it"},
      {"a folder on the way that others may change",
       [&](const fs::path& home) { fs::permissions(authorityOf(home).parent_path().parent_path(), fs::perms::all); return none; },
       "tessal/caddy may be changed by other users than this one (mode 777, group root), so what lies below it may "
       "have been swapped"},
      {"a folder on the way that a group of other users may change",
       [&](const fs::path& home) { groupWritable(authorityOf(home).parent_path().parent_path(), "users"); return none; },
       "tessal/caddy may be changed by other users than this one (mode 775, group users)"},
      {"a folder on the way that this user's group may change, with another member",
       [&](const fs::path& home) {
         groupWritable(authorityOf(home).parent_path().parent_path(), "root");
         return withAccounts("group", [](const std::string& line) { return line.starts_with("root:") ? "root:x:0:nobody" : line; });
       },
       "tessal/caddy may be changed by other users than this one (mode 775, group root)"},
      {"a folder on the way that this user's group may change, another user's primary group",
       [&](const fs::path& home) {
         groupWritable(authorityOf(home).parent_path().parent_path(), "root");
         return withAccounts("passwd", [](const std::string& line) {
           return line.starts_with("nobody:") ? "nobody:x:65534:0:nobody:/nonexistent:/usr/sbin/nologin" : line;
         });
       },
       "tessal/caddy may be changed by other users than this one (mode 775, group root)"},
      {"a folder on the way that this user's own group may change, where users also come from a directory",
       [&](const fs::path& home) {
         groupWritable(authorityOf(home).parent_path().parent_path(), "root");
         std::vector<std::string> argv =
             withAccounts("group", [](const std::string& line) { return line.starts_with("root:") ? "root:x:0:" : line; });
         for (auto& arg : withAccounts("nsswitch.conf", [](const std::string& line) {
                return line.starts_with("passwd:") ? "passwd: files sss" : line;
              })) {
           argv.push_back(std::move(arg));
         }
         return argv;
       },
       "tessal/caddy may be changed by its group root (mode 775), and this system also reads its users from sss "
       "(/etc/nsswitch.conf), which need not list them all"},
      {"a Library that leads to a folder others may change",
       [&](const fs::path& home) {
         libraryMovedTo(home, dir_.path() / "other-disk/Library");
         fs::permissions(dir_.path() / "other-disk/Library/Application Support", fs::perms::all);
         return none;
       },
       (dir_.path() / "other-disk/Library/Application Support").string() + " may be changed by other users"},
      {"a folder others may change",
       [&](const fs::path& home) { fs::permissions(authorityOf(home), fs::perms::all); return none; },
       "config/authority is not this user's alone (owner root, mode 777; Tessal makes it this user's, mode 700)"},
      {"a root others may change",
       [&](const fs::path& home) { fs::permissions(rootOf(home), fs::perms::others_write, fs::perm_options::add); return none; },
       "root.crt may be changed by another user than this one (owner root, mode 646)"},
      {"a root that is a link to one Tessal made",
       [&](const fs::path& home) { fs::remove(rootOf(home)); fs::create_symlink(tessals, rootOf(home)); return none; },
       "root.crt is a link, not a regular file (Tessal writes one there)"},
      {"a root that is a pipe",
       [&](const fs::path& home) {
         fs::remove(rootOf(home));
         EXPECT_EQ(::mkfifo(rootOf(home).c_str(), 0600), 0);
         return std::vector<std::string>{"timeout", "60"};
       },
       "root.crt is a pipe, not a regular file (Tessal writes one there)"},
      {"Tessal's root in binary (DER) form",
       [&](const fs::path& home) {
         EXPECT_EQ(testing::runOpenssl({{"openssl", "x509", "-in", tessals.string(), "-outform", "DER", "-out",
                                         rootOf(home).string()}}, dir_.path()), "");
         return none;
       },
       "root.crt is a certificate in binary (DER) form, where Tessal writes it as PEM text"},
      {"an expired root of Tessal's",
       [&](const fs::path& home) { rootMadeAt(home, std::chrono::system_clock::now() - std::chrono::days(3651)); return none; },
       "root.crt expired on "},
      {"a root of Tessal's that is not valid yet",
       [&](const fs::path& home) { rootMadeAt(home, std::chrono::system_clock::now() + std::chrono::days(2)); return none; },
       "root.crt is not valid before "},
      {"a leaf certificate",
       [&](const fs::path& home) { fs::copy_file(unconstrained_->cert, rootOf(home), fs::copy_options::overwrite_existing); return none; },
       "root.crt is no certificate authority"},
      {"a root without name constraints", [&](const fs::path& home) { rootWith(home, ""); return none; },
       "root.crt has no name constraints: it could sign for any site"},
      {"a root for loopback addresses only",
       [&](const fs::path& home) { rootWith(home, "critical,permitted;IP:127.0.0.0/255.0.0.0"); return none; },
       "they set no bound on names, so it could sign for any site's name; they lack localhost and names under it, ::1"},
      {"a root for localhost only", [&](const fs::path& home) { rootWith(home, "critical,permitted;DNS:localhost"); return none; },
       "they set no bound on addresses, so it could sign for any IP address; they lack 127.0.0.0/255.0.0.0, ::1"},
      {"Tessal's constraints, not critical",
       [&](const fs::path& home) { rootWith(home, std::string(kLocalNameConstraints).substr(std::string_view("critical,").size())); return none; },
       "they are not marked critical"},
      {"Tessal's constraints and another name",
       [&](const fs::path& home) { rootWith(home, std::string(kLocalNameConstraints) + ",permitted;DNS:example.com"); return none; },
       "they also permit example.com and names under it"},
      {"Tessal's constraints with a name excluded",
       [&](const fs::path& home) { rootWith(home, std::string(kLocalNameConstraints) + ",excluded;DNS:db.localhost"); return none; },
       "they exclude db.localhost and names under it, where Tessal's exclude nothing"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path me = home("case" + std::to_string(n));
    const std::string container = proxy("refused" + std::to_string(n++), markOf(me), tessals);
    auto run = script(me, container, {}, c.make(me));
    std::cout << c.what << ": " << run.err;
    EXPECT_EQ(run.status, 1) << c.what << ": " << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.said)) << c.what;
    EXPECT_THAT(run.err, HasSubstr("; nothing was trusted")) << c.what;
    EXPECT_THAT(run.err, Not(HasSubstr(me.string() + "/"))) << c.what << ": the path as given, not where it leads";
    EXPECT_FALSE(trusts(me)) << c.what;
    EXPECT_FALSE(fs::exists(copyIn(me))) << c.what;
  }
}

// Links on the way are followed once, and the folders where they lead are
// checked from the first one that is this user's: a Library moved to
// another disk, or a configuration folder moved beside it. A folder that
// only this user's own group may write to, as a system with a group per
// user makes it under umask 002, is this user's alone.
TEST_F(TrustLocalCaTest, TrustsARootWhereLinksOnTheWayLeadAndUnderThisUsersOwnGroup) {
  struct Case {
    std::string what;
    std::function<std::vector<std::string>(const fs::path& home)> make;  // what runs the script
  };
  const auto none = std::vector<std::string>{};
  const std::vector<Case> cases = {
      {"a Library that is a link to a folder on another disk",
       [&](const fs::path& home) { libraryMovedTo(home, dir_.path() / "other-disk" / home.filename() / "Library"); return none; }},
      {"a Library that is a link to a folder on another disk, as a user whose own folders start there",
       [&](const fs::path& home) {
         const fs::path disk = dir_.path() / "other-disk" / home.filename();
         libraryMovedTo(home, disk / "Library");
         EXPECT_EQ(tt::runProgram({"chown", "-R", "nobody:nogroup", disk.string()}, dir_.path()).status, 0);
         return asNobody(home);
       }},
      {"a configuration folder that is a link",
       [&](const fs::path& home) {
         const fs::path config = authorityOf(home).parent_path();
         fs::rename(config, dir_.path() / ("moved-config-" + home.filename().string()));
         fs::create_directory_symlink(dir_.path() / ("moved-config-" + home.filename().string()), config);
         return none;
       }},
      {"folders on the way this user's own group may write to",
       [&](const fs::path& home) {
         const fs::path real = fs::canonical(home);
         for (fs::path folder = authorityOf(real).parent_path(); folder != real; folder = folder.parent_path()) {
           groupWritable(folder, "root");
         }
         // The group as such a system makes it: no member but its user.
         return withAccounts("group", [](const std::string& line) { return line.starts_with("root:") ? "root:x:0:" : line; });
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path me = home("linked" + std::to_string(n));
    const auto before = c.make(me);
    const std::string container = proxy("linked" + std::to_string(n++), markOf(me), rootOf(me));
    auto run = script(me, container, {}, before);
    std::cout << c.what << ": " << run.out << run.err;
    EXPECT_EQ(run.status, 0) << c.what << ": " << run.out << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("another root"))) << c.what << ": the root trusted is the one the proxy has";
    EXPECT_TRUE(trusts(me)) << c.what;
    EXPECT_EQ(tt::readText(copyIn(me)), tt::readText(rootOf(me))) << c.what;
  }
}

// Whatever the proxy is or holds, the root in the home is trusted; what
// the proxy holds is only compared with it, and the script says why it
// could not compare or that they differ.
TEST_F(TrustLocalCaTest, TrustsTheHomesRootAndSaysWhatItFoundOfTheProxy) {
  const fs::path other = dir_.path() / "other/root.crt";
  // The mark of the store the user root would have: this home is root's
  // alone (the test's user has homes of its own here).
  const std::string rootsMark = markOf("/root");
  struct Case {
    std::string what;
    std::function<std::string(const fs::path& home)> container;
    std::function<std::vector<std::string>(const fs::path& home)> before;  // the user or the engine
    std::string said;
  };
  const auto plain = [](const fs::path&) { return std::vector<std::string>{}; };
  const std::vector<Case> cases = {
      {"this user's proxy holding another root", [&](const fs::path& home) { return proxy("other", markOf(home), other); },
       plain,
       "holds another root than the one this user's Tessal made: only Tessal's own was trusted, and browsers will warn "
       "for the apps until the proxy serves under it again"},
      {"another user's proxy", [&](const fs::path&) { return proxy("roots", rootsMark, other); }, plain,
       "belongs to root's Tessal, not to this user's: it serves none of this user's apps"},
      {"an unknown store's proxy", [&](const fs::path&) { return proxy("unknown", "0123456789abcdef", other); }, plain,
       "belongs to another user's Tessal, not to this user's"},
      {"an unmarked proxy", [&](const fs::path&) { return proxy("unmarked", "", other); }, plain,
       "carries no store mark: an earlier set-up (no user's Tessal now) left it"},
      {"this user's proxy whose copy is a link to a pipe on this computer",
       [&](const fs::path& home) {
         EXPECT_EQ(::mkfifo((dir_.path() / "proxy.fifo").c_str(), 0600), 0);
         fs::create_symlink(dir_.path() / "proxy.fifo", dir_.path() / "proxy-link");
         return proxy("fifo", markOf(home), dir_.path() / "proxy-link");
       },
       [&](const fs::path&) { return std::vector<std::string>{"timeout", "60"}; },
       "not compared with it: /etc/caddy/authority/root.crt in trust-fifo-" + runId() + " is a link, not a regular file"},
      {"this user's proxy whose copy is larger than a certificate",
       [&](const fs::path& home) {
         tt::writeText(dir_.path() / "large.crt", std::string(128 * 1024, 'x'));
         return proxy("large", markOf(home), dir_.path() / "large.crt");
       },
       plain,
       "not compared with it: /etc/caddy/authority/root.crt in trust-large-" + runId() + " is larger than 65536 bytes"},
      {"a proxy holding no authority yet", [&](const fs::path& home) { return proxy("empty", markOf(home), {}); }, plain,
       "holds no authority at /etc/caddy/authority/root.crt: no app was served"},
      {"no proxy at all", [&](const fs::path&) { return "trust-none-" + runId(); }, plain,
       "there is no container trust-none-" + runId() + ": Tessal makes the proxy when hosting starts"},
      {"an engine that is down", [&](const fs::path& home) { return proxy("down", markOf(home), other); },
       [&](const fs::path&) {
         return std::vector<std::string>{"env", "DOCKER_HOST=unix://" + (dir_.path() / "no-engine.sock").string()};
       },
       "the Docker engine is not running"},
      {"a user outside the group docker", [&](const fs::path& home) { return proxy("nobody", markOf(home), other); },
       [&](const fs::path& home) { return asNobody(home); },
       "not compared with it: this user has no access to Docker (it is not in the group docker): permission denied"},
      {"a user added to the group docker since this login",
       [&](const fs::path& home) { return proxy("added", markOf(home), other); },
       [&](const fs::path& home) { return asNobodyAddedToDocker(home); },
       "not compared with it: this user was added to the group docker, but this login session does not have it yet "
       "(log out and in again): permission denied"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path me = home("case" + std::to_string(n++));
    const std::string container = c.container(me);
    auto run = script(me, container, {}, c.before(me));
    std::cout << c.what << ": " << run.err;
    EXPECT_EQ(run.status, 0) << c.what << ": " << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.said)) << c.what;
    EXPECT_TRUE(trusts(me)) << c.what;
    EXPECT_EQ(tt::readText(copyIn(me)), tt::readText(rootOf(me))) << c.what;
  }
}

}  // namespace
}  // namespace tessal::ingress
