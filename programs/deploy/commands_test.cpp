#include "programs/deploy/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto/sha256.h"
#include "base/net/downloader.h"
#include "cli/root.h"
#include "model/config/state.h"
#include "ops/package_utils/hosts_testing.h"
#include "programs/deploy/hosts.h"
#include "programs/deploy/root.h"
#include "tests/support/https_double.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace traskel::programs::deploy {
namespace {

using ops::package_utils::testing::TestEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// `hosts` registered (in memory) in `t`.
void Register(TestEnv& t, std::vector<fleet::system::HostPtr> hosts) {
  auto state = std::make_shared<model::config::StateManager>();
  ASSERT_FALSE(state->Transaction([&](const std::vector<fleet::system::HostPtr>&) {
    return base::core::Result<std::vector<fleet::system::HostPtr>>(hosts);
  }));
  t.env.State = state;
  t.env.BackgroundCtx = base::core::Context::Background();
}

base::proc::FakeCommander::Handler Listing(std::string out, int code) {
  return [out, code](const base::proc::FakeCall& call) {
    if (call.program == "dpkg-query") return base::proc::FakeReply{out, "", code};
    return base::proc::FakeReply{"", "", 1};
  };
}

// A host whose listing fails is logged and gives no rows; the others are
// printed and the command succeeds.
TEST(ListVersions, PrintsTheHostsThatAnsweredAndLeavesOutAFailedListing) {
  TestEnv t;
  auto h1 = t.AddHost("h1", Listing("quarneldb-server7.3.2 7.3.2 ii\n", 0));
  auto h2 = t.AddHost("h2", Listing("", 2));
  Register(t, {h1, h2});
  t.env.Io->SetVerbosity(1);
  ops::packages::Commands commands;
  ListVersionsOptions o;
  ASSERT_FALSE(o.ForcePackageFormat.Set("deb"));
  auto err = RunListVersions(t.env, commands, o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(t.Out(), HasSubstr("h1"));
  EXPECT_THAT(t.Out(), HasSubstr("quarneldb-server7.3.2"));
  EXPECT_THAT(t.Out(), Not(HasSubstr("h2")));
  EXPECT_THAT(t.Log(), HasSubstr("Error getting installed packages for host h2: "));
}

TEST(ListVersions, NoHostsNoVersions) {
  TestEnv t;
  Register(t, {});
  ops::packages::Commands commands;
  ListVersionsOptions o;
  ASSERT_FALSE(RunListVersions(t.env, commands, o));
  EXPECT_THAT(t.Out(), HasSubstr("No versions found"));
}

// A failed listing does not stop the install: it goes on to the release
// service, here an address it refuses.
TEST(Install, GoesOnPastAHostThatCannotListItsPackages) {
  TestEnv t;
  auto h1 = t.AddHost("h1", Listing("", 0));
  auto h2 = t.AddHost("h2", Listing("", 2));
  Register(t, {h1, h2});
  ::setenv("TRASKEL_RELEASE_SERVICE_URL", "http://release.invalid", 1);
  ops::packages::Commands commands;
  InstallOptions o;
  o.All = true;
  ASSERT_FALSE(o.ForcePackageFormat.Set("deb"));
  auto err = RunInstall(t.env, commands, o);
  ::unsetenv("TRASKEL_RELEASE_SERVICE_URL");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "TRASKEL_RELEASE_SERVICE_URL must be an https:// address, not \"http://release.invalid\"");
}

TEST(Install, AllOnAnEmptyRegistryEndsWithoutWork) {
  TestEnv t;
  Register(t, {});
  ops::packages::Commands commands;
  InstallOptions o;
  o.All = true;
  ASSERT_FALSE(RunInstall(t.env, commands, o));
  EXPECT_THAT(t.Out(), HasSubstr("There are no hosts to install quarneldb-server on\n"));
}

// A host that answers the commands an install runs: `listing` is its
// dpkg-query listing, whose first package is the active one; `calls` gets
// every command line; `upload` is the file that mktemp names.
base::proc::FakeCommander::Handler PackageHost(std::string listing, std::shared_ptr<std::vector<std::string>> calls,
                                               std::string upload = "/tmp/upload-1") {
  return [listing, calls, upload](const base::proc::FakeCall& call) {
    std::string line = call.program;
    for (const auto& a : call.args) line += " " + a;
    calls->push_back(line);
    // The first package listed owns the dravikctl in use.
    const std::string first = listing.substr(0, listing.find(' '));
    if (call.program == "readlink" && !listing.empty()) {
      return base::proc::FakeReply{"/opt/" + first + "/dravikctl\n", "", 0};
    }
    if (call.program == "dpkg-query" && !call.args.empty() && call.args[0] == "--search") {
      if (listing.empty()) return base::proc::FakeReply{"", "no path found", 1};
      return base::proc::FakeReply{first + ": /opt/" + first + "/dravikctl\n", "", 0};
    }
    if (call.program == "dpkg-query") return base::proc::FakeReply{listing, "", 0};
    if (call.program == "whoami") return base::proc::FakeReply{"trsudo\n", "", 0};
    if (call.program == "mktemp") return base::proc::FakeReply{upload + "\n", "", 0};
    if (call.program == "stat") return base::proc::FakeReply{"directory\n", "", 0};
    if (call.program == "rpm") return base::proc::FakeReply{"", "", 1};
    return base::proc::FakeReply{"", "", 0};
  };
}

// Every call in `calls` that holds `piece`.
std::vector<std::string> Holding(const std::vector<std::string>& calls, const std::string& piece) {
  std::vector<std::string> found;
  for (const auto& c : calls) {
    if (c.find(piece) != std::string::npos) found.push_back(c);
  }
  return found;
}

// The release service on loopback, trusted through its own authority, with
// one deb release: "latest" and "8.1.31" name the same package.
class ReleaseService {
 public:
  ReleaseService() : ca_(dir_.path()) {
    EXPECT_EQ(ca_.error(), "");
    server_ = std::make_unique<tests::support::HttpsDouble>(ca_.Issue("release"));
    EXPECT_EQ(server_->Start(), "");
    ::setenv("TRASKEL_RELEASE_SERVICE_URL", server_->URL("").c_str(), 1);
    ::setenv("TRASKEL_RELEASE_SERVICE_CA_FILE", ca_.ca_file().c_str(), 1);
    std::string out;
    EXPECT_EQ(tests::support::RunProgram({tests::support::SourceDir() + "/tests/world/dravikctl/server-package",
                                          "--format", "deb", "--version", "8.1.31", "--out", dir_.path()},
                                         &out),
              0)
        << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    std::ifstream in(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json index = {
        {"releaseID", "r1"},
        {"version", "8.1.31"},
        {"commit", std::string(40, 'c')},
        {"packages",
         {{"quarneldb-server-deb",
           {{"Path", "production/files/server.deb"}, {"Sha256Sum", base::crypto::Sha256Hex(bytes)}}}}}};
    for (const char* tag : {"latest", "8.1.31"}) {
      server_->Serve(std::string("/production/index/quarneldbserver/") + tag + ".json", {.body = index.dump()});
    }
    server_->Serve("/production/files/server.deb", {.body = bytes});
  }
  ~ReleaseService() {
    ::unsetenv("TRASKEL_RELEASE_SERVICE_URL");
    ::unsetenv("TRASKEL_RELEASE_SERVICE_CA_FILE");
  }
  base::net::URLDownloader Downloader() const { return base::net::NewDownloader({.extra_ca_file = ca_.ca_file()}); }
  // The paths asked for, in order.
  std::vector<std::string> Asked() const {
    std::vector<std::string> paths;
    for (const auto& r : server_->Requests()) paths.push_back(r.path);
    return paths;
  }

 private:
  tests::support::TempDir dir_;
  tests::support::TestCA ca_;
  std::unique_ptr<tests::support::HttpsDouble> server_;
};

// Without a file or a directory the package comes from the release service:
// the latest release, or the one --version names. A host with an active
// server package stops the run before anything is resolved or fetched.
TEST(Install, FromTheReleaseService) {
  struct Case {
    const char* name;
    const char* version;  // --version; empty: none
    std::string listing;  // of h2
    std::string error;    // empty: installed
    std::string release;  // in the download lines
  };
  const Case cases[] = {
      {"the latest", "", "", "", "latest"},
      {"a version", "8.1.31", "", "", "production:8.1.31"},
      {"an active version", "", "quarneldb-server8.1.30 8.1.30 ii\n",
       "Only one version of quarneldb-server-deb package may be installed at a time. To upgrade the Quarnel DB "
       "version, run 'plenk-deploy upgrade'",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseService service;
    TestEnv t;
    auto calls1 = std::make_shared<std::vector<std::string>>();
    auto calls2 = std::make_shared<std::vector<std::string>>();
    // The package is downloaded into this machine's temporary directory,
    // and copied from there into each host's upload file (here in a folder
    // of this machine too).
    tests::support::TempDir downloads, uploads;
    auto h1 = t.AddHost("h1", PackageHost("", calls1, uploads / "h1"));
    auto h2 = t.AddHost("h2", PackageHost(c.listing, calls2, uploads / "h2"));
    for (const char* name : {"h1", "h2"}) {
      t.manager->connections[name] =
          host::connection::Local(t.fakes.at(name).Get(), std::shared_ptr<base::fs::Fs>(base::fs::NewOsFs()));
    }
    Register(t, {h1, h2});
    t.env.Downloader = service.Downloader();
    t.env.Fs = std::shared_ptr<base::fs::Fs>(base::fs::NewOsFs());
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string saved = tmpdir ? tmpdir : "";
    ::setenv("TMPDIR", downloads.path().c_str(), 1);
    t.env.Io->SetInteractive(false);
    t.env.Io->SetCommitChanges(true);
    ops::packages::Commands commands;
    InstallOptions o;
    o.All = true;
    ASSERT_FALSE(o.ForcePackageFormat.Set("deb"));
    if (*c.version) ASSERT_FALSE(o.Version.Set(c.version));
    base::core::Error err = RunInstall(t.env, commands, o);
    if (saved.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", saved.c_str(), 1);
    }
    // The downloaded package is gone again.
    EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));
    if (!c.error.empty()) {
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_THAT(service.Asked(), ::testing::IsEmpty());
      EXPECT_THAT(Holding(*calls1, "dpkg --install"), ::testing::IsEmpty());
      continue;
    }
    ASSERT_FALSE(err) << err.Message() << "\n" << t.Out();
    EXPECT_THAT(t.Out(), HasSubstr("Traskel will perform the following actions:\n"
                                   "  · Download quarneldb-server 8.1.31\n\n"
                                   "  · Install quarneldb-server 8.1.31 on h1\n"
                                   "  · Install quarneldb-server 8.1.31 on h2\n"));
    EXPECT_THAT(t.Out(), HasSubstr("Downloaded quarneldb-server " + c.release));
    EXPECT_THAT(service.Asked(), ::testing::Contains("/production/files/server.deb"));
    for (const auto& [calls, upload] : {std::pair(calls1, uploads / "h1"), std::pair(calls2, uploads / "h2")}) {
      EXPECT_THAT(Holding(*calls, "dpkg --install"), ::testing::ElementsAre(HasSubstr(upload)))
          << ::testing::PrintToString(*calls);
    }
  }
}

// A server directory already on the host is installed from there, without
// the release service: here unpacked in the host's tar install directory,
// with no version active yet.
TEST(Install, FromAPreinstalledDirectory) {
  ReleaseService service;
  TestEnv t;
  auto calls1 = std::make_shared<std::vector<std::string>>();
  auto h1 = t.AddHost("h1", PackageHost("", calls1), "/var/lib/dravik-tar");
  Register(t, {h1});
  t.env.Downloader = service.Downloader();
  t.env.Io->SetInteractive(false);
  t.env.Io->SetCommitChanges(true);
  ops::packages::Commands commands;
  InstallOptions o;
  o.All = true;
  ASSERT_FALSE(o.PreinstalledPath.Set("/var/lib/dravik-tar/quarneldb-server-8.1.32"));
  base::core::Error err = RunInstall(t.env, commands, o);
  ASSERT_FALSE(err) << err.Message() << "\n" << t.Out();
  EXPECT_THAT(t.Out(), HasSubstr("Traskel will perform the following actions:\n"
                                 "  · Install quarneldb-server 8.1.32 on h1\n"));
  EXPECT_THAT(service.Asked(), ::testing::IsEmpty());
  EXPECT_THAT(Holding(*calls1, "stat -c %F /var/lib/dravik-tar/quarneldb-server-8.1.32"),
              ::testing::Not(::testing::IsEmpty()));
  // The host's tar package database holds the directory, made current as
  // no version was active.
  auto db = base::fs::ReadFile(*t.files.at("h1"), "/var/lib/dravik-tar/packages.hcl");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  EXPECT_EQ(*db, "version = 1\n\npackage {\n  path = \"quarneldb-server-8.1.32\"\n  current = true\n}\n");
}

// Every host in at once: each call waits (a bounded while) until all
// `hosts` calls of its kind have come, and notes whether they did.
class AllAtOnce {
 public:
  explicit AllAtOnce(int hosts) : hosts_(hosts) {}
  base::core::Error Arrive(std::string_view call) {
    std::unique_lock lock(mu_);
    int& in = arrived_[std::string(call)];
    ++in;
    cv_.notify_all();
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return in >= hosts_ || late_; })) late_ = true;
    return {};
  }
  // Whether some call waited in vain: the hosts were taken one by one.
  bool late() {
    std::lock_guard lock(mu_);
    return late_;
  }

 private:
  const int hosts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> arrived_;
  bool late_ = false;
};

// Routes the fake's logins ("connect") and escalations ("privilege") to `f`.
void OnCall(fleet::connection_manager::testing::FakeConnectionManager& manager,
            std::function<base::core::Error(std::string_view call, const fleet::system::HostPtr&)> f) {
  manager.on_connect = [f](const base::core::ContextPtr&, const fleet::system::HostPtr& h) { return f("connect", h); };
  manager.on_set_privilege = [f](const base::core::ContextPtr&, const fleet::system::HostPtr& h) {
    return f("privilege", h);
  };
}

// The package commands' logins and escalations go to the hosts side by
// side (one after another they cost a round trip or more per host), and the
// outcome still reads as if they had gone in order.
TEST(Hosts, ConnectAndRaiseSideBySideFirstFailureInOrder) {
  TestEnv t;
  std::vector<fleet::system::HostPtr> hosts;
  for (const char* name : {"h1", "h2", "h3", "h4"}) hosts.push_back(t.AddHost(name, Listing("", 0)));
  t.env.Parallelism = 4;
  const base::core::ContextPtr ctx = base::core::Context::Background();
  {
    AllAtOnce all(4);
    OnCall(*t.manager, [&](std::string_view call, const auto&) { return all.Arrive(call); });
    EXPECT_FALSE(ConnectHosts(ctx, t.env, hosts));
    EXPECT_FALSE(RaiseForPackageManager(ctx, t.env, hosts, fleet::pkg::Dpkg));
    EXPECT_FALSE(all.late()) << "the hosts were connected or raised one after another";
  }
  struct Case {
    std::string call;                   // the call that fails
    std::set<std::string> failing;      // on these hosts
    bool cancelled;                     // the context ended before the start
    std::string want;                   // the error
  };
  for (const Case& c : std::vector<Case>{
           {"connect", {"h2", "h4"}, false, "h2 connect"},
           {"privilege", {"h3", "h4"}, false, "h3 privilege"},
           {"privilege", {"h1"}, false, "h1 privilege"},
           {"connect", {}, true, "context canceled"},
       }) {
    SCOPED_TRACE(c.call + " " + c.want);
    OnCall(*t.manager, [&](std::string_view call, const fleet::system::HostPtr& host) {
      return call == c.call && c.failing.contains(host->Hostname())
                 ? base::core::MakeError(host->Hostname() + " " + std::string(call))
                 : base::core::Error();
    });
    auto [run_ctx, cancel] = base::core::WithCancel(ctx);
    if (c.cancelled) cancel();
    base::core::Error err = c.call == "connect" ? ConnectHosts(run_ctx, t.env, hosts)
                                                : RaiseForPackageManager(run_ctx, t.env, hosts, fleet::pkg::Dpkg);
    cancel();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
  }
}

TEST(Options, IncompatibleAndMissingFlags) {
  base::io::testing::Streams streams;
  auto install = [&](std::function<void(InstallOptions&)> set) {
    InstallOptions o;
    set(o);
    auto err = ValidateInstallOptions(o, *streams.io);
    return err ? err.Message() : std::string();
  };
  EXPECT_EQ(install([](InstallOptions& o) {
              o.Version.Set("7.3.2").Ignore();
              o.FilePath.Set("/p.deb").Ignore();
            }),
            "install: --version and --file-path may not be used together");
  EXPECT_EQ(install([](InstallOptions& o) {
              o.FilePath.Set("/p.deb").Ignore();
              o.PreinstalledPath.Set("/opt/q").Ignore();
            }),
            "install: --preinstalled-path and --file-path may not be used together");
  EXPECT_EQ(install([](InstallOptions& o) {
              o.Version.Set("7.3.2").Ignore();
              o.PreinstalledPath.Set("/opt/q").Ignore();
            }),
            "install: --preinstalled-path and --version may not be used together");
  EXPECT_EQ(install([](InstallOptions& o) {
              o.Hosts = {"h1"};
              o.All = true;
            }),
            "install: --host and --all may not be used together");
  EXPECT_EQ(install([](InstallOptions& o) {
              o.FilePath.Set("/p.deb").Ignore();
              o.ForcePackageFormat.Set("rpm").Ignore();
            }),
            "");
  EXPECT_THAT(streams.out->str(),
              HasSubstr("--force-package-format will be ignored, package format will be inferred "
                        "from --file-path"));

  auto uninstall = [](std::function<void(UninstallOptions&)> set) {
    UninstallOptions o;
    set(o);
    auto err = ValidateUninstallOptions(o);
    return err ? err.Message() : std::string();
  };
  EXPECT_EQ(uninstall([](UninstallOptions&) {}),
            "either --version or --all-versions must be provided");
  EXPECT_EQ(uninstall([](UninstallOptions& o) {
              o.Version = "7.3.2";
              o.AllVersions = true;
            }),
            "uninstall: --version and --all-versions may not be used together");
  EXPECT_EQ(uninstall([](UninstallOptions& o) {
              o.AllVersions = true;
              o.Hosts = {"h1"};
              o.All = true;
            }),
            "uninstall: --host and --all may not be used together");
}

TEST(Uninstall, NoHostsWithAForcedFormatNeedsNoQuestion) {
  TestEnv t;
  Register(t, {});
  ops::packages::Commands commands;
  UninstallOptions o;
  o.AllVersions = true;
  o.All = true;
  ASSERT_FALSE(o.ForcePackageFormat.Set("deb"));
  ASSERT_FALSE(RunUninstall(t.env, commands, o));
  EXPECT_THAT(t.Out(), HasSubstr("There are no hosts where to uninstall quarneldb-server\n"));

  UninstallOptions detect;
  detect.AllVersions = true;
  detect.All = true;
  auto err = RunUninstall(t.env, commands, detect);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unable to determine package type: no hosts");
}

// The commands in the order the program makes and adds them (help lists
// them by name).
TEST(DeployRoot, CommandsInTheirOrder) {
  model::env::Env env;
  cli::Root root = cli::MakeRootCmd({"plenk-deploy", "test", ""})(
      env, [](model::env::Env&, model::env::EnvOptions&, const std::string&) { return base::core::Error(); });
  AddCommands(env, root);
  EXPECT_EQ(root.CommandNames(),
            (std::vector<std::string>{"completion", "install", "list-versions", "uninstall", "upgrade", "setup-cluster",
                                      "cluster-in-a-box", "generate-cluster-file", "ui", "destroy-cluster"}));
}

}  // namespace
}  // namespace traskel::programs::deploy
