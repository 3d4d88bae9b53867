// The client against the test world's simulated dravikctl, on this machine
// and on an SSH test host: the argument vectors that reach the program (its
// call log), every API-version gate on both sides of its version, failure
// texts and secrets. The double knows only the subcommands and flags of the
// version it is set to, so a wrongly gated flag fails the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/crypto/aes.h"
#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "base/proc/logging.h"
#include "base/proc/run_output.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/client/wait_notice.h"
#include "host/connection/connection.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/ssh_session.h"
#include "tests/support/temp_dir.h"

#include <nlohmann/json.hpp>

namespace traskel::db::dravikctl::client {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// The injected streams in SecretsNeverShowInClear spell this value out, so a change here has to be
// made there too. Otherwise the error text would hold a word the client was never given as a
// secret, and the check for "password *****" would fail.
const std::string kRootPassword = "root-Pw-51";

// Keeps the two streams apart and returns them next to the error, so that a failed assertion can
// print what the program said. An error that converts to false means success.
struct Ran {
  std::string out;
  std::string err;
  base::core::Error error;
};

// The commander decides where the program runs, so this one helper serves the local runs and the
// SSH runs. It sets no deadline and returns the output on failure as well as on success.
Ran RunOn(const base::proc::Commander& comm, const std::string& program, const std::vector<std::string>& args) {
  base::proc::CmdPtr cmd = comm(base::core::Context::Background(), program, args);
  cmd->SetBinaryOutput();
  auto out = std::make_shared<base::core::StringWriter>();
  auto err = std::make_shared<base::core::StringWriter>();
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  base::proc::RunResult result = cmd->Run();
  return {out->str(), err->str(), result.err};
}

// One simulated host: the double installed in a directory of its own and
// steered with dravik-sim, both through the command runner that the client
// gets, so that the paths are the host's own.
class SimHost {
 public:
  // `program`: dravik-sim as the host sees it.
  SimHost(base::proc::Commander comm, std::string dir, std::string user, std::string hostname,
          std::string program = tests::support::SourceDir() + "/tests/world/dravikctl/dravik-sim")
      : comm_(std::move(comm)),
        dir_(std::move(dir)),
        user_(std::move(user)),
        hostname_(std::move(hostname)),
        program_(std::move(program)) {}

  // Runs init-host first and install second, both naming the same settings file. The binary and
  // the configuration that a client is given come out of these steps, so this has to succeed
  // before NewClient's result is of use. A failing step returns its error wrapped with both of its
  // streams.
  base::core::Error Install() {
    // The double quotes around the host name are part of the argument, as they are around the
    // version in Set.
    Ran init = Sim({"init-host", "--config", Config(), "--user", user_,
                    "hostname=\"" + hostname_ + "\""});
    if (init.error) return base::core::Wrap(init.error, init.out + init.err);
    // This goes through RunOn directly: Sim would insert a second --settings.
    Ran install = RunOn(comm_, SimProgram(), {"install", "--bin", Binary(), "--settings", Settings()});
    if (install.error) return base::core::Wrap(install.error, install.out + install.err);
    return {};
  }
  // Best effort: the error is dropped on purpose, so that the clean-up after it still runs.
  void StopAll() { Sim({"stop-all"}).error.Ignore(); }

  // Sets the API version and the release that the double reports.
  void Set(uint64_t api, const std::string& version = "8.1.30") {
    // A call that changes nothing is skipped, which saves a run of dravik-sim. The default
    // argument counts as a change too: after a case at release 7.5.14, Set(18) puts the release
    // back to 8.1.30.
    if (api == api_ && version == version_) return;
    api_ = api;
    version_ = version;
    Ran set = Sim({"set", "apiVersion=" + std::to_string(api), "version=\"" + version + "\""});
    // A fatal assertion in a helper leaves the helper, not the test that called it. The same holds
    // for Inject.
    ASSERT_FALSE(set.error) << set.out << set.err;
  }
  // The rules in this file match on a subcommand and carry a "times" count, so a rule with
  // "times": 1 answers one call and the next call of that subcommand runs as usual. Inject it
  // right before the call it is meant for, or an earlier call of the subcommand uses it up.
  void Inject(const std::string& rule) {
    Ran inject = Sim({"inject", rule});
    ASSERT_FALSE(inject.error) << inject.out << inject.err;
  }

  // Every call so far: the arguments after the program, joined by blanks,
  // with each "--secure-password" value shown as <sealed>.
  std::vector<std::string> Calls() {
    // Read with the host's own command runner, since over SSH the log is not on this machine. If
    // cat prints nothing, the result is an empty list, not a failure.
    Ran log = RunOn(comm_, "cat", {dir_ + "/log/calls.jsonl"});
    std::vector<std::string> calls;
    size_t start = 0;
    while (start < log.out.size()) {
      size_t end = log.out.find('\n', start);
      // The last line may lack its newline; it then ends where the text ends.
      if (end == std::string::npos) end = log.out.size();
      auto entry = base::core::ParseJson(std::string_view(log.out).substr(start, end - start));
      start = end + 1;
      // A line that is not JSON is left out, so it would show up as a missing call in the tests
      // that compare whole lists.
      if (!entry.ok()) continue;
      std::string line;
      const auto& argv = (*entry)["argv"];
      // Starts at 1 because argv[0] is the program. Joining loses the borders between arguments:
      // "--sql select @@port" stands for two arguments, the flag and the whole statement.
      for (size_t i = 1; i < argv.size(); ++i) {
        std::string word = argv[i].get<std::string>();
        // The sealed text is not known to a test in advance, so the word after the flag is
        // replaced by a fixed one. Thus "create-node --secure-password XYZ" reads "create-node
        // --secure-password <sealed>".
        if (argv[i - 1] == "--secure-password") word = "<sealed>";
        if (i > 1) line += " ";
        line += word;
      }
      calls.push_back(line);
    }
    return calls;
  }
  // The values of "--secure-password" in the call log, in order.
  std::vector<std::string> SealedValues() {
    // Searches the raw text and does not parse it, so it depends on how the log is written:
    // exactly one blank after the comma between two arguments. With another spacing the result
    // would be empty, which is why SecretsNeverShowInClear checks the number of values before it
    // uses them.
    Ran log = RunOn(comm_, "cat", {dir_ + "/log/calls.jsonl"});
    std::vector<std::string> values;
    size_t at = 0;
    const std::string flag = "\"--secure-password\", \"";
    while ((at = log.out.find(flag, at)) != std::string::npos) {
      at += flag.size();
      // The value ends at the next double quote; `at` already stands behind the flag, so each
      // round finds the following occurrence.
      values.push_back(log.out.substr(at, log.out.find('"', at) - at));
    }
    return values;
  }

  // The paths here all lie below dir_, as the call log does, so removing that directory removes
  // what the double was given.
  std::string Binary() const { return dir_ + "/bin/dravikctl"; }
  std::string Config() const { return dir_ + "/etc/dravikctl.hcl"; }
  std::string Settings() const { return dir_ + "/settings.json"; }
  const std::string& Hostname() const { return hostname_; }
  const base::proc::Commander& Commander() const { return comm_; }
  // Defaults: what a failure text shows of the command.
  std::string Prefix() const { return Binary() + " --json --yes --config " + Config(); }

 private:
  // Puts --settings directly behind the subcommand: {"set", "apiVersion=5"} becomes "set
  // --settings <path> apiVersion=5". The list must hold at least the subcommand, because the
  // insertion point is one past its first element.
  Ran Sim(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--settings", Settings()});
    return RunOn(comm_, SimProgram(), args);
  }
  const std::string& SimProgram() const { return program_; }
  friend class SimulatedDravikctlTest;

  base::proc::Commander comm_;
  std::string dir_;
  std::string user_;
  std::string hostname_;
  std::string program_;
  // Together with version_ this mirrors the double's state, and Set relies on it to skip calls.
  // Both start values have to equal what the double reports after init-host, or the first Set to
  // these values would wrongly do nothing.
  uint64_t api_ = 18;  // what init-host leaves
  std::string version_ = "8.1.30";
};

// The test parameter. Each TEST_P below runs once for each value listed in the instantiation at
// the end.
enum class Where { kLocal, kSsh };

// Declared early because the fixture's RunGates takes a vector of it, while the definition follows
// the fixture.
struct GateCase;

// Looks up the effective user, not the login name. An account without a passwd entry, as happens
// in containers, is given by its numeric ID.
std::string CurrentUser() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : std::to_string(geteuid());
}

// Gives each test a host of its own with a freshly installed double. SetUp builds the connection,
// then the host on that connection's runner, then installs; the tests make clients on the same
// connection. TearDown stops what still runs.
class SimulatedDravikctlTest : public ::testing::TestWithParam<Where> {
 protected:
  // An ASSERT that fails before host_ is made leaves it null, and TearDown depends on that to know
  // that there is nothing to stop.
  void SetUp() override {
    namespace connection = host::connection;
    std::shared_ptr<base::fs::Fs> os_fs = base::fs::NewOsFs();
    if (GetParam() == Where::kLocal) {
      local_dir_ = std::make_unique<tests::support::TempDir>();
      // The runner logs into log_, which RunnerLog reads back for local runs. Over SSH the session
      // keeps the log instead.
      conn_ = connection::Local(base::proc::NewCommander({base::proc::Logger(log_.Func()), base::proc::Execer}), os_fs);
      host_ = std::make_unique<SimHost>(conn_->Commander(), local_dir_->path(), CurrentUser(),
                                        "simhost");
    } else {
      REQUIRE_SSH_HOSTS();
      session_ = std::make_unique<tests::support::SshSession>("h1");
      ASSERT_FALSE(session_->Start());
      // The remote connection is layered on a local one: the session's base runner starts the ssh
      // commands on this machine, and the socket lies in the session's directory.
      conn_ = connection::Remote(connection::LocalConnection(session_->Base(), os_fs),
                                 session_->Remote(),
                                 {session_->Dir() / "1.socket", session_->Address()});
      // The directory is made on the host itself, since a temporary path of this machine need not
      // exist there.
      Ran dir = RunOn(conn_->Commander(), "mktemp", {"-d"});
      ASSERT_FALSE(dir.error) << dir.out << dir.err;
      // mktemp ends its answer with a newline, which would otherwise become part of each path
      // built from it.
      remote_dir_ = base::proc::TrimSpace(dir.out);
      // The hosts have a /tmp of their own, so a source tree there is out of
      // their sight: they run the world's copy of the double.
      const std::string program = tests::support::SshHosts::Get()->SimProgram();
      // Checked up front, so that an absent or non-executable program fails here with its path and
      // not with an unclear error from Install.
      ASSERT_FALSE(RunOn(conn_->Commander(), "test", {"-x", program}).error) << program << " on h1";
      host_ = std::make_unique<SimHost>(conn_->Commander(), remote_dir_, tests::support::kLoginUser, "h1", program);
    }
    base::core::Error err = host_->Install();
    ASSERT_FALSE(err) << err.Message();
  }

  // The nodes are stopped before their directory goes. For a local run remote_dir_ is empty and no
  // rm is run, so "rm -rf" is never given an empty path. Errors are ignored: a clean-up that fails
  // does not fail the test.
  void TearDown() override {
    if (!host_) return;
    host_->StopAll();
    if (!remote_dir_.empty()) RunOn(host_->Commander(), "rm", {"-rf", remote_dir_}).error.Ignore();
  }

  // Makes a client on the fixture's connection; without `io` it writes to streams_. A client asks
  // for the API version once and keeps the answer, as the call list in
  // EveryOperationOnAOneHostCluster shows, so a test that calls SimHost::Set needs a new client
  // afterwards.
  Client NewClient(base::io::API* io = nullptr) {
    return New(*conn_, {host_->Binary(), host_->Config(), io ? io : streams_.io.get()});
  }

  // What the command runner logged (over SSH: the local `ssh` commands),
  // without the test's own dravik-sim commands.
  std::string RunnerLog() const {
    // Works line by line: a log line that mentions dravik-sim is dropped whole. session_ is set
    // for SSH runs alone and so picks the log to read.
    std::string kept;
    for (const std::string& line : session_ ? session_->Log().Lines() : log_.Lines()) {
      if (line.find("dravik-sim") == std::string::npos) kept += line + "\n";
    }
    return kept;
  }

  // Takes `values` by copy because it adds the ID of each case's own node under "{new}".
  void RunGates(const std::vector<GateCase>& cases, std::map<std::string, std::string> values);

  // A master and two leaves on the host, all running with kRootPassword.
  struct Cluster {
    std::string master, leaf1, leaf2;
  };
  // Its checks are EXPECTs, so it returns even after a failure, possibly with empty IDs. A caller
  // has to follow it with ASSERT_FALSE(HasFailure()) before it uses the result.
  Cluster MakeCluster() {
    Client client = NewClient();
    Cluster c;
    auto create = [&](int64_t port) {
      CreateNodeArgs args;
      args.Port = port;
      args.Password = kRootPassword;
      auto id = client.CreateNode(ctx_, args);
      EXPECT_TRUE(id.ok()) << id.error().Message();
      return id.ok() ? *id : "";
    };
    c.master = create(3306);
    // The master is bootstrapped by its ID before the leaves are added, and the leaves are then
    // named by host and port, which must match the ports given to create.
    base::core::Error err = client.BootstrapAggregator(ctx_, {host_->Hostname(), c.master});
    EXPECT_FALSE(err) << err.Message();
    c.leaf1 = create(3307);
    c.leaf2 = create(3308);
    for (int64_t port : {3307, 3308}) {
      err = client.AddLeaf(ctx_, {host_->Hostname(), port, "", kRootPassword});
      EXPECT_FALSE(err) << err.Message();
    }
    return c;
  }

  // Carries no deadline, so a time limit that a test observes comes from the client itself.
  base::core::ContextPtr ctx_ = base::core::Context::Background();
  base::io::testing::Streams streams_;
  // Declared before conn_ on purpose of order: members are destroyed in reverse, so the log and
  // the SSH session outlive the connection whose runner uses them.
  tests::support::LogLines log_;
  std::unique_ptr<tests::support::TempDir> local_dir_;
  std::unique_ptr<tests::support::SshSession> session_;
  host::connection::ConnectionPtr conn_;
  // Empty for local runs. TearDown and the flooding test use that to tell the two kinds of host
  // apart.
  std::string remote_dir_;
  std::unique_ptr<SimHost> host_;
};

// Replaces each occurrence of each key, so with "{new}" set to "AB12" the line "stop-node
// --dravik-id {new}" becomes "stop-node --dravik-id AB12". The search starts from the beginning
// after each replacement, so a value must not contain its own key, and a key must not be empty:
// either would loop forever.
std::string Substitute(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

// One gated feature on one side of its version: the calls that reach the
// program (after the client's first call), and the error or the warning.
struct GateCase {
  // Shown in the trace of a failure together with the API version; it has no other effect.
  std::string what;
  uint64_t api;
  // Gets the client and the placeholder values, since the ID of a case's own node is not known
  // when the table is written.
  std::function<base::core::Error(Client&, const std::map<std::string, std::string>&)> op;
  // Written without the default flags, which RunGates puts in front, and with placeholders such as
  // "{new}" or "{M}" for IDs.
  std::vector<std::string> want_calls;
  // Compared with the whole message, so the empty default means that the operation must succeed.
  std::string want_error;
  // Compared with everything the client printed, so the empty default means that it must print
  // nothing.
  std::string want_warning;
  // Separate from the API version because the --verbose-json cases depend on the release as well.
  std::string version = "8.1.30";
  // Made at the newest version before the case: a node of its own ("{new}").
  bool needs_node = false;
};

// Shared by the operations that are refused as a whole, in contrast to those whose flag is dropped
// with a warning or gets an error text of its own.
const char kNotSupported[] =
    "target version of dravikctl does not support this feature. Please upgrade to a newer version "
    "of quarneldb-server.";

// Ends in a newline because it is compared with the complete output.
std::string FlagWarning(const std::string& flag) {
  return "WARNING: the '" + flag +
         "' flag will be ignored as it's not supported by the installed version of "
         "`dravik-server`. To use it, update the `dravik-server package` to a later patch "
         "version\n";
}

// Drops the value and keeps the error, so that operations with different result types all fit
// GateCase::op.
template <class T>
base::core::Error Ok(const base::core::Result<T>& result) {
  return result.ok() ? base::core::Error() : result.error();
}

// Runs each case on a fresh client with the host at the case's version.
void SimulatedDravikctlTest::RunGates(const std::vector<GateCase>& cases,
                                      std::map<std::string, std::string> values) {
  // Nodes made for a case get ports from 3400 upwards, clear of the cluster's 3306 to 3308 and of
  // the 3310 to 3315 that the cases use themselves.
  int port = 3400;
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.what + " at API " + std::to_string(c.api));
    if (c.needs_node) {
      // The node is made at the newest version, whatever the case tests. At an old version this
      // very call would hit gates of its own, such as the refusal of a password at API 1.
      host_->Set(18);
      CreateNodeArgs args;
      args.Port = port++;
      args.Password = kRootPassword;
      args.NoStart = true;
      // Uses a client that is thrown away, so the version it learned cannot reach the client under
      // test.
      auto id = NewClient().CreateNode(ctx_, args);
      ASSERT_TRUE(id.ok()) << id.error().Message();
      values["{new}"] = *id;
    }
    // Has to come after the node is made and before the new client is, since that client learns
    // its version from the host as it is now.
    host_->Set(c.api, c.version);
    // Counted after the preparation, so that neither the calls of earlier cases nor the making of
    // the node are compared.
    size_t before = host_->Calls().size();
    streams_.out->clear();
    Client client = NewClient();
    base::core::Error err = c.op(client, values);
    EXPECT_EQ(err.Message(), c.want_error);
    std::vector<std::string> calls = host_->Calls();
    // The bound by the list's size keeps the range valid if the second reading returns fewer calls
    // than the first, for instance after a failed cat.
    calls.erase(calls.begin(), calls.begin() + std::min(before, calls.size()));
    std::vector<std::string> want;
    for (const auto& line : c.want_calls) {
      want.push_back(Substitute("--json --yes --config " + host_->Config() + " " + line, values));
    }
    // Compares order and number as well as text: an additional api-version call fails a case just
    // as a missing flag does.
    EXPECT_THAT(calls, ElementsAreArray(want));
    EXPECT_EQ(streams_.out->str(), c.want_warning);
  }
}

TEST_P(SimulatedDravikctlTest, GatesOfNodeChanges) {
  using V = std::map<std::string, std::string>;
  auto create = [](int64_t port, std::optional<std::string> password, std::string fips = "",
                   bool no_start = true) {
    // Captures by copy, because the parameters of `create` are gone by the time RunGates calls the
    // returned function.
    return [=](Client& c, const V&) {
      CreateNodeArgs args;
      args.Port = port;
      args.NoStart = no_start;
      // No value and an empty string are different requests. At API 1 an empty password is
      // accepted and simply leaves the flag away, while "pw" is refused before create-node is run.
      args.Password = password;
      args.SslFipsMode = fips;
      return Ok(c.CreateNode(base::core::Context::Background(), args));
    };
  };
  // The operations below capture this by reference. That holds because RunGates calls them before
  // the test returns.
  auto ctx = base::core::Context::Background();
  // Most gates appear as a pair, one version below and at the version. For example, at API 5 a
  // delete takes stop-node and then delete-node, and at API 6 it is one delete-node with --stop.
  // The update-node-basedir case at API 14 passes an empty record and still expects the version
  // error, which pins that the version is checked before the arguments. Where a case needs its own
  // node, the empty strings and "8.1.30" before `true` just fill the fields in between.
  const std::vector<GateCase> cases = {
      {"renamed secure-key flag", 1,
       [&](Client& c, const V&) { return c.ChangeRootPassword(ctx, {{}, true, {}, true}); },
       {"api-version", "change-root-password --all --reset-encryption-key"}},
      {"secure-key flag", 2,
       [&](Client& c, const V&) { return c.ChangeRootPassword(ctx, {{}, true, {}, true}); },
       {"api-version", "change-root-password --all --fix-secure-key"}},
      {"create-node without a password flag refuses a password", 1, create(3310, "pw"),
       {"api-version"},
       "the installed dravikctl cannot set a root password when it creates a node: create the "
       "node without a root password and then set one with change-root-password, or upgrade the "
       "quarneldb-server package"},
      {"create-node without a password flag, empty password", 1, create(3310, ""),
       {"api-version", "create-node --no-start --port 3310"}},
      {"create-node password", 2, create(3311, "pw"),
       {"api-version", "upsert-secure-key", "create-node --no-start --port 3311 --secure-password <sealed>"}},
      {"started node without a password, before it was required", 3,
       create(3312, std::nullopt, "", false), {"api-version", "create-node --port 3312"}},
      {"started node without a password", 4, create(3313, std::nullopt, "", false), {"api-version"},
       "a database root password must be specified if the node will be started"},
      {"unstarted node without a password", 4, create(3313, std::nullopt),
       {"create-node --no-start --port 3313"}},
      {"delete after a stop", 5,
       [&](Client& c, const V& v) { return c.DeleteNode(ctx, {{v.at("{new}")}, false, true}); },
       {"api-version", "stop-node --dravik-id {new}", "delete-node --dravik-id {new}"}, "", "",
       "8.1.30", true},
      {"delete with stop", 6,
       [&](Client& c, const V& v) { return c.DeleteNode(ctx, {{v.at("{new}")}, false, true}); },
       {"api-version", "delete-node --dravik-id {new} --stop"}, "", "", "8.1.30", true},
      {"unregister unknown", 12,
       [&](Client& c, const V& v) { return c.UnregisterNode(ctx, {{v.at("{new}")}}); },
       {"api-version"}, kNotSupported, "", "8.1.30", true},
      {"unregister", 13,
       [&](Client& c, const V& v) { return c.UnregisterNode(ctx, {{v.at("{new}")}}); },
       {"api-version", "unregister-node --dravik-id {new}"}, "", "", "8.1.30", true},
      {"ssl-fips-mode unknown", 13, create(3314, std::nullopt, "ON"),
       {"api-version", "create-node --no-start --port 3314"}, "", FlagWarning("--ssl-fips-mode")},
      {"ssl-fips-mode", 14, create(3315, std::nullopt, "ON"),
       {"api-version", "create-node --no-start --port 3315 --ssl-fips-mode ON"}},
      {"basedir unknown, incomplete record", 14,
       [&](Client& c, const V&) { return c.UpdateNodeBasedir(ctx, {}); }, {"api-version"},
       kNotSupported},
      {"basedir", 15,
       [&](Client& c, const V& v) { return c.UpdateNodeBasedir(ctx, {v.at("{new}"), "renamed"}); },
       {"api-version", "update-node-basedir --rename-to renamed --dravik-id {new}"}, "", "",
       "8.1.30", true},
  };
  // No values are passed: the one placeholder used here, "{new}", is filled by RunGates for the
  // cases with needs_node.
  RunGates(cases, {});
}

TEST_P(SimulatedDravikctlTest, GatesOfClusterQueriesAndViews) {
  Cluster cluster = MakeCluster();
  // MakeCluster reports failures without stopping, so the test stops here and does not go on with
  // empty IDs.
  ASSERT_FALSE(HasFailure());
  using V = std::map<std::string, std::string>;
  // Expects messages to come back. Having none is turned into an error, which then differs from
  // the empty want_error and fails the case.
  auto verbose_optimize = [](Client& c, const V&) {
    auto messages = c.OptimizeVerbose(base::core::Context::Background(), {});
    if (!messages.ok()) return messages.error();
    return messages->empty() ? base::core::MakeError("no messages") : base::core::Error();
  };
  // The counterpart for hosts without usable --verbose-json: the call must succeed and return no
  // messages.
  auto plain_optimize = [](Client& c, const V&) {
    auto messages = c.OptimizeVerbose(base::core::Context::Background(), {});
    if (!messages.ok()) return messages.error();
    return messages->empty() ? base::core::Error() : base::core::MakeError("messages");
  };
  auto ctx = base::core::Context::Background();
  // The --verbose-json cases show two conditions. API 15 is too old and API 16 has it, but at API
  // 18 the releases 7.5.14 and 7.6.45 still get the plain command while 7.6.3 gets the flag. This
  // is why "version" is asked there besides "api-version". Query treats a gate differently from
  // the operations that return an error: at API 3 the password is left out and the statement runs
  // all the same.
  const std::vector<GateCase> cases = {
      {"skip-disk-check unknown", 2,
       [&](Client& c, const V&) { return c.EnableHighAvailability(ctx, {"", kRootPassword, true}); },
       {"api-version"},
       "The --skip-disk-check flag only exists for newer versions of dravikctl. Upgrade the "
       "dravik-server package in order to use this flag"},
      {"skip-disk-check", 3,
       [&](Client& c, const V&) { return c.EnableHighAvailability(ctx, {"", kRootPassword, true}); },
       {"api-version", "print-secure-key",
        "enable-high-availability --secure-password <sealed> --skip-disk-check"}},
      {"skip-colocate-check unknown", 6,
       [&](Client& c, const V&) {
         // The third field, which asks for --skip-disk-check in the cases above, is false here, so
         // the error can only be about the colocate check.
         return c.EnableHighAvailability(ctx, {"", kRootPassword, false, true, true});
       },
       {"api-version"},
       "The --skip-colocate-check flag only exists for newer versions of dravikctl. Upgrade the "
       "dravik-server package in order to use this flag"},
      {"skip-colocate-check", 7,
       [&](Client& c, const V&) {
         return c.EnableHighAvailability(ctx, {"", kRootPassword, false, true, true});
       },
       {"api-version", "print-secure-key",
        "enable-high-availability --secure-password <sealed> --skip-colocate-check"}},
      {"query password unknown", 3,
       [&](Client& c, const V& v) { return Ok(c.Query(ctx, {v.at("{M}"), "select @@port", "", kRootPassword})); },
       {"api-version", "query --dravik-id {M} --sql select @@port"}},
      {"query password, strict mode unknown", 10,
       [&](Client& c, const V& v) { return Ok(c.Query(ctx, {v.at("{M}"), "select @@port", "", kRootPassword})); },
       {"api-version", "query --dravik-id {M} --sql select @@port --password *****"}},
      {"query strict mode", 11,
       [&](Client& c, const V& v) { return Ok(c.Query(ctx, {v.at("{M}"), "select @@port"})); },
       {"api-version", "query --dravik-id {M} --sql select @@port --strict-mode"}},
      {"query with the caller's version", 18,
       [&](Client& c, const V& v) {
         // The trailing 12 is the API version given by the caller. No api-version call is made
         // then, and since strict mode starts at 11, the flag is present.
         return Ok(c.Query(ctx, {v.at("{M}"), "select @@port", "", kRootPassword, {}, false, 12}));
       },
       {"query --dravik-id {M} --sql select @@port --password ***** --strict-mode"}},
      {"query without strict mode", 18,
       [&](Client& c, const V& v) { return Ok(c.Query(ctx, {v.at("{M}"), "select @@port", "", {}, {}, true})); },
       {"query --dravik-id {M} --sql select @@port"}},
      {"config property unknown", 4,
       [&](Client& c, const V& v) {
         return Ok(c.DescribeNode(ctx, {v.at("{M}"), {dravik::Property::Config, "port"}}));
       },
       {"api-version"},
       "The 'Config' property only exists for newer versions of dravikctl. Upgrade the "
       "dravik-server package in order to use this flag."},
      {"config property", 5,
       [&](Client& c, const V& v) {
         // The property and its key are joined by a dot: Config and "port" become "Config.port".
         return Ok(c.DescribeNode(ctx, {v.at("{M}"), {dravik::Property::Config, "port"}}));
       },
       {"api-version", "describe-node --dravik-id {M} --property Config.port"}},
      {"variables property unknown", 4,
       [&](Client& c, const V& v) {
         return Ok(c.DescribeNode(ctx, {v.at("{M}"), {dravik::Property::Variables}}));
       },
       {"api-version"},
       "The 'Variables' property only exists for newer versions of dravikctl. Upgrade the "
       "dravik-server package in order to use this flag."},
      {"sync variables unknown", 6, [&](Client& c, const V&) { return Ok(c.PrintSyncVars(ctx)); },
       {"api-version"}, kNotSupported},
      {"sync variables", 7, [&](Client& c, const V&) { return Ok(c.PrintSyncVars(ctx)); },
       {"api-version", "print-sync-vars"}},
      {"envelope unknown", 15, plain_optimize, {"version", "api-version", "optimize"}},
      {"envelope", 16, verbose_optimize, {"version", "api-version", "--verbose-json optimize"}},
      {"envelope of a broken release", 18, plain_optimize, {"version", "api-version", "optimize"},
       "", "", "7.5.14"},
      {"envelope of a broken release line", 18, plain_optimize,
       {"version", "api-version", "optimize"}, "", "", "7.6.45"},
      {"envelope of a working release", 18, verbose_optimize,
       {"version", "api-version", "--verbose-json optimize"}, "", "", "7.6.3"},
      {"verbose start unknown", 15,
       [&](Client& c, const V&) { return Ok(c.StartNodeVerbose(ctx, {{}, {}, true})); },
       {"version", "api-version", "start-node --all"}},
      {"verbose start", 16,
       [&](Client& c, const V&) { return Ok(c.StartNodeVerbose(ctx, {{}, {}, true})); },
       {"version", "api-version", "--verbose-json start-node --all"}},
      {"show-cluster unknown", 17, [&](Client& c, const V&) { return Ok(c.ShowCluster(ctx)); },
       {"api-version"}, kNotSupported},
      {"show-cluster", 18, [&](Client& c, const V&) { return Ok(c.ShowCluster(ctx)); },
       {"api-version", "show-cluster"}},
  };
  // The cases share the cluster made above, so "{M}" is given here and none of them asks for a
  // node of its own.
  RunGates(cases, {{"{M}", cluster.master}});
}

// Runs the operations one after another on one client, each building on the state the earlier ones
// left, and compares the whole call log at the end. Moving, adding or removing an operation
// changes that list and often a count checked in between.
TEST_P(SimulatedDravikctlTest, EveryOperationOnAOneHostCluster) {
  Cluster cluster = MakeCluster();
  ASSERT_FALSE(HasFailure());
  Client client = NewClient();
  const std::string& h = host_->Hostname();
  // Leaves the calls of MakeCluster out of the final comparison.
  size_t before = host_->Calls().size();

  auto nodes = client.ListNodes(ctx_);
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  ASSERT_THAT(*nodes, SizeIs(3));
  // Role, state and availability group each become a flag. The two leaves match and the master
  // does not, hence two results.
  ListNodesArgs leaves{dravik::Role::Leaf, dravik::ProcessState::Running, 1};
  nodes = client.ListNodes(ctx_, &leaves);
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  ASSERT_THAT(*nodes, SizeIs(2));
  EXPECT_EQ((*nodes)[0].Role, dravik::Role::Leaf);

  auto described = client.DescribeNode(ctx_, {cluster.master, {}});
  ASSERT_TRUE(described.ok()) << described.error().Message();
  EXPECT_EQ(described->Port, 3306);
  EXPECT_EQ(described->Role, dravik::Role::Master);

  auto rows = client.Query(ctx_, {cluster.master, "select @@port", "", kRootPassword,
                                  std::chrono::seconds(5)});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_THAT(rows->Columns, ElementsAre("@@port"));
  ASSERT_THAT(rows->Rows, SizeIs(1));
  EXPECT_EQ(rows->Rows[0].at("@@port"), "3306");

  // Comes before ShowLeaves, whose answer is then expected to name a pair port for a leaf.
  EXPECT_FALSE(client.EnableHighAvailability(ctx_, {"", kRootPassword}));
  auto aggregators = client.ShowAggregators(ctx_);
  ASSERT_TRUE(aggregators.ok()) << aggregators.error().Message();
  ASSERT_THAT(*aggregators, SizeIs(1));
  EXPECT_EQ((*aggregators)[0].MasterAggregator, "1");
  auto shown = client.ShowLeaves(ctx_);
  ASSERT_TRUE(shown.ok()) << shown.error().Message();
  ASSERT_THAT(*shown, SizeIs(2));
  EXPECT_TRUE((*shown)[0].PairPort.has_value());
  auto all = client.ShowCluster(ctx_);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_THAT(*all, SizeIs(3));

  CreateNodeArgs child;
  // A fourth node, on a port that MakeCluster leaves free. The tests below use it for what would
  // disturb the cluster: stopping, restarting, a new password and unregistering.
  child.Port = 3309;
  child.Password = kRootPassword;
  child.Timeout = 30;
  auto aggregator = client.CreateNode(ctx_, child);
  ASSERT_TRUE(aggregator.ok()) << aggregator.error().Message();
  EXPECT_FALSE(client.AddAggregator(ctx_, {h, 3309, "root", kRootPassword}));
  // Takes the node out of the cluster but does not delete it: the steps after this go on using its
  // ID.
  EXPECT_FALSE(client.RemoveAggregator(ctx_, {h, 3309}));
  EXPECT_FALSE(client.StopNode(ctx_, {{*aggregator}}));
  EXPECT_FALSE(client.StartNode(ctx_, {{*aggregator}, {}, false, true}));
  EXPECT_FALSE(client.RestartNode(ctx_, {{*aggregator}, false, false}));

  EXPECT_FALSE(client.UpdateConfig(ctx_, {{cluster.leaf1, cluster.leaf2}, false, "max_connections", "50"}));
  // Addresses all nodes and resets the key that was just set on the leaves. Four outcomes are
  // expected: the master, two leaves and the node on port 3309.
  auto outcomes = client.UpdateConfigVerbose(ctx_, {{}, true, "max_connections", "", false, true});
  ASSERT_TRUE(outcomes.ok()) << outcomes.error().Message();
  EXPECT_THAT(*outcomes, SizeIs(4));
  EXPECT_FALSE(client.Optimize(ctx_, {true, 50}));
  auto vars = client.PrintSyncVars(ctx_);
  ASSERT_TRUE(vars.ok()) << vars.error().Message();
  EXPECT_THAT(*vars, Not(IsEmpty()));

  // A new root password: what dravikctl keeps opens with the host's key.
  EXPECT_FALSE(client.ChangeRootPassword(ctx_, {{*aggregator}, false, std::string("changed-Pw-7")}));
  auto sealed = client.PrintSecureNodePassword(ctx_, {*aggregator});
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  auto key = client.PrintSecureKey(ctx_);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  // Closes the circle: the password was sealed by the client, kept by the double and read back, so
  // opening it with the host's key shows that the sealing used the right key and cipher.
  auto plain = base::crypto::Decrypt(base::crypto::EncryptedBlob{*sealed}, *key, base::crypto::Cipher::AES256);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(*plain, "changed-Pw-7");

  // Unregistered and registered again with the password it has.
  auto child_described = client.DescribeNode(ctx_, {*aggregator, {}});
  ASSERT_TRUE(child_described.ok()) << child_described.error().Message();
  // Copied while the node is still registered, because registering it again needs the path and the
  // node can no longer be described by ID in between.
  const std::string cnf = child_described->DravikConfig;
  EXPECT_FALSE(client.StopNode(ctx_, {{*aggregator}}));
  EXPECT_FALSE(client.UnregisterNode(ctx_, {{*aggregator}}));
  RegisterNodeArgs again;
  again.ConfigPath = cnf;
  again.Password = "changed-Pw-7";
  again.ReadOnlyCnf = true;
  auto registered = client.RegisterNode(ctx_, again);
  ASSERT_TRUE(registered.ok()) << registered.error().Message();
  // The leaf leaves the cluster first and its node is deleted afterwards, in one command with
  // --stop.
  EXPECT_FALSE(client.RemoveLeaf(ctx_, {h, 3308, true}));
  EXPECT_FALSE(client.DeleteNode(ctx_, {{cluster.leaf2}, false, true}));

  auto env = client.Env(ctx_);
  ASSERT_TRUE(env.ok()) << env.error().Message();
  EXPECT_EQ(env->DravikctlConfig, host_->Config());
  auto version = client.Version(ctx_);
  ASSERT_TRUE(version.ok()) << version.error().Message();
  EXPECT_EQ(version->Version, "8.1.30");

  std::vector<std::string> calls = host_->Calls();
  calls.erase(calls.begin(), calls.begin() + before);
  const std::string d = "--json --yes --config " + host_->Config() + " ";
  const std::string& m = cluster.master;
  const std::string& l1 = cluster.leaf1;
  const std::string& l2 = cluster.leaf2;
  const std::string& a = *aggregator;
  // The one api-version call falls where the first operation needs it, at the query, and serves
  // the later ones. Creating and registering a node use upsert-secure-key, while operations on
  // existing nodes use print-secure-key; the key is fetched anew for each operation that seals a
  // password. Lists of IDs are joined by commas, and a timeout of 30 is written as 30s.
  EXPECT_THAT(calls, ElementsAreArray(std::vector<std::string>{
                         d + "list-nodes",
                         d + "list-nodes --role Leaf --process-state Running --availability-group 1",
                         d + "describe-node --dravik-id " + m,
                         d + "api-version",
                         d + "query --dravik-id " + m + " --sql select @@port --password ***** "
                             "--row-timeout 5s --strict-mode",
                         d + "print-secure-key",
                         d + "enable-high-availability --secure-password <sealed>",
                         d + "show-aggregators",
                         d + "show-leaves",
                         d + "show-cluster",
                         d + "upsert-secure-key",
                         d + "create-node --port 3309 --secure-password <sealed> --timeout 30s",
                         d + "print-secure-key",
                         d + "add-aggregator --host " + h + " --port 3309 --user root "
                             "--secure-password <sealed>",
                         d + "remove-aggregator --host " + h + " --port 3309",
                         d + "stop-node --dravik-id " + a,
                         d + "start-node --dravik-id " + a + " --disable-auto-restart",
                         d + "restart-node --dravik-id " + a,
                         d + "update-config --dravik-id " + l1 + "," + l2 +
                             " --key max_connections --value 50",
                         d + "update-config --all --key max_connections --reset --detailed-output",
                         d + "optimize --no-numa --memory-percentage 50",
                         d + "print-sync-vars",
                         d + "print-secure-key",
                         d + "change-root-password --dravik-id " + a + " --secure-password <sealed>",
                         d + "print-secure-node-password --dravik-id " + a,
                         d + "print-secure-key",
                         d + "describe-node --dravik-id " + a,
                         d + "stop-node --dravik-id " + a,
                         d + "unregister-node --dravik-id " + a,
                         d + "upsert-secure-key",
                         d + "register-node --dravik-config " + cnf +
                             " --secure-password <sealed> --read-only-cnf",
                         d + "remove-leaf --host " + h + " --port 3308 --force",
                         d + "delete-node --dravik-id " + l2 + " --stop",
                         d + "env",
                         d + "version",
                     }));
}

TEST_P(SimulatedDravikctlTest, FailuresCarryBothStreams) {
  // Both streams carry surplus line breaks and blanks, so the expected message also pins that they
  // are trimmed: "\n partial\n" appears as "partial".
  host_->Inject(R"({"match": {"subcommand": "list-nodes"}, "times": 1, "exitStatus": 3,
                    "stdout": "\n partial\n", "stderr": "Error: injected\n\n"})");
  Client client = NewClient();
  auto nodes = client.ListNodes(ctx_);
  ASSERT_FALSE(nodes.ok());
  if (GetParam() == Where::kLocal) {
    EXPECT_EQ(nodes.error().Message(),
              "error running dravikctl: Error: injected (dravikctl list-nodes: exit status 3)\n"
              "stdout: partial");
  } else {
    // The remote command runs on a terminal: its standard error arrives in
    // its output (its lines after the first indented); the ssh command line
    // is not in the message.
    EXPECT_THAT(nodes.error().Message(),
                ::testing::StartsWith("error running dravikctl: partial\n    Error: injected (dravikctl "
                                      "list-nodes"));
    EXPECT_THAT(nodes.error().Message(), ::testing::Not(HasSubstr("ssh")));
  }
  // The rule was good for one call, so the same client lists again without an error.
  EXPECT_TRUE(client.ListNodes(ctx_).ok());

  // A failing stop leaves the node in place.
  CreateNodeArgs args;
  args.Port = 3320;
  args.Password = kRootPassword;
  auto id = client.CreateNode(ctx_, args);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  host_->Inject(R"({"match": {"subcommand": "stop-node"}, "times": 1, "stderr": "Error: busy\n"})");
  // Below API 6 a delete runs stop-node and then delete-node. At API 6 or later no stop-node call
  // would be made and the injected failure would never be met.
  host_->Set(5);
  // A new client, because the first one may hold the version from before the change.
  base::core::Error err = NewClient().DeleteNode(ctx_, {{*id}, false, true});
  EXPECT_THAT(err.Message(), HasSubstr("error running dravikctl: Error: busy (dravikctl stop-node"));
  host_->Set(18);
  nodes = NewClient().ListNodes(ctx_);
  ASSERT_TRUE(nodes.ok());
  // The node on port 3320 is the only one this test made; finding it shows that delete-node was
  // not run after the failed stop.
  EXPECT_THAT(*nodes, SizeIs(1));
}

// A host whose dravikctl floods its streams: what is read stays within the
// run's bound, the run is ended there and fails with a short text; an error
// text below the bound is quoted shortened. The program is a wrapper of the
// double, on the host, that floods its listing as the case says.
TEST_P(SimulatedDravikctlTest, FloodedStreamsAreBoundedAndQuotedShort) {
  // Lies beside the real binary, and the client is pointed at it through its options, so the
  // double itself stays unchanged.
  const std::string wrapper = host_->Binary() + "-flooding";
  // The wrapper reads this file at each run, so one script serves all cases and a case just
  // rewrites one line.
  const std::string mode = remote_dir_.empty() ? local_dir_->path() + "/flood" : remote_dir_ + "/flood";
  // Commands other than list-nodes are handed to the double unchanged. The arguments are padded
  // with blanks so that list-nodes matches as a whole word even when it comes last. A flood on
  // standard output starts like a real listing, with an unfinished JSON text, and the exit status
  // is the one the case asks for.
  const std::string script =
      "#!/bin/sh\n"
      "case \" $* \" in *' list-nodes '*) ;; *) exec " +
      host_->Binary() +
      " \"$@\" ;; esac\n"
      "read -r bytes stream status < " +
      mode +
      "\n"
      "if [ \"$stream\" = out ]; then printf '{\"nodes\":[{\"nodeId\":\"'; fi\n"
      "head -c \"$bytes\" /dev/zero | tr '\\0' E | if [ \"$stream\" = out ]; then cat; else cat >&2; fi\n"
      "exit \"$status\"\n";
  // The script travels as a positional argument ("sh" fills $0), so the shell that writes it does
  // not interpret the quotes and dollar signs in it.
  Ran wrote =
      RunOn(host_->Commander(), "sh", {"-c", "printf '%s' \"$1\" > \"$2\" && chmod +x \"$2\"", "sh", script, wrapper});
  ASSERT_FALSE(wrote.error) << wrote.out << wrote.err;
  struct Case {
    std::string flood;  // bytes, stream, exit status
    std::string want;
    size_t longest;  // of the message
  } cases[] = {
      {"40000000 out 0", "dravikctl list-nodes on h2 printed more than 16 MiB on its standard output", 200},
      // A remote run on a terminal has its standard error in its output.
      {"20000000 err 1",
       GetParam() == Where::kLocal ? "dravikctl list-nodes on h2 printed more than 1 MiB on its standard error"
                                   : "dravikctl list-nodes on h2 printed more than 16 MiB on its standard output",
       200},
      {"100000 err 1", "... TRUNCATED ...", 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flood);
    Ran set = RunOn(host_->Commander(), "sh", {"-c", "echo \"$1\" > \"$2\"", "sh", c.flood, mode});
    ASSERT_FALSE(set.error) << set.err;
    // "h2" is the name the client is told to use in its messages. It differs from the host really
    // used, so the expected texts prove that the name comes from here.
    Client client = New(*conn_, {wrapper, host_->Config(), streams_.io.get(), "h2"});
    auto nodes = client.ListNodes(ctx_);
    ASSERT_FALSE(nodes.ok());
    EXPECT_THAT(nodes.error().Message(), HasSubstr(c.want));
    EXPECT_LT(nodes.error().Message().size(), c.longest);
  }
  // Asked in one command with a short answer, a run keeps its own bound:
  // the command's bound is the sum of its runs'.
  {
    Ran set = RunOn(host_->Commander(), "sh", {"-c", "echo '20000000 out 0' > \"$1\"", "sh", mode});
    ASSERT_FALSE(set.error) << set.err;
    Client client = New(*conn_, {wrapper, host_->Config(), streams_.io.get(), "h2"});
    // The first answer breaks its bound while the second, from the same command, must still arrive
    // intact.
    auto answers = client.ExecEach(ctx_, {{"list-nodes"}, {"version"}});
    ASSERT_THAT(answers, SizeIs(2));
    ASSERT_FALSE(answers[0].ok());
    EXPECT_THAT(answers[0].error().Message(),
                HasSubstr("dravikctl list-nodes on h2 printed more than 16 MiB on its standard output"));
    EXPECT_TRUE(answers[1].ok()) << answers[1].error().Message();
  }
  // The client is still of use, and its log quotes as short.
  EXPECT_TRUE(New(*conn_, {host_->Binary(), host_->Config(), streams_.io.get(), "h2"}).ListNodes(ctx_).ok());
  // The floods above add up to tens of millions of bytes, so this fails if even one of them is
  // logged unshortened.
  EXPECT_LT(streams_.log->str().size(), 20000u);
}

// Statements asked together take one command with the API version that
// decides their flags: the version is asked once, each statement once.
TEST_P(SimulatedDravikctlTest, StatementsAskedTogetherAskTheVersionOnce) {
  Cluster cluster = MakeCluster();
  ASSERT_FALSE(HasFailure());
  Client client = NewClient();
  const size_t before = host_->Calls().size();
  // The two statements go to different nodes, so the call list also shows that the answers' order
  // follows the order asked.
  auto rows = client.QueryEach(ctx_, {{cluster.master, "select @@port"}, {cluster.leaf1, "select @@port"}});
  ASSERT_THAT(rows, SizeIs(2));
  for (const auto& row : rows) {
    ASSERT_TRUE(row.ok()) << row.error().Message();
    ASSERT_THAT(row->Rows, SizeIs(1));
  }
  std::vector<std::string> calls = host_->Calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
  const std::string d = "--json --yes --config " + host_->Config() + " ";
  EXPECT_THAT(calls, ElementsAre(d + "api-version",
                                 d + "query --dravik-id " + cluster.master + " --sql select @@port --strict-mode",
                                 d + "query --dravik-id " + cluster.leaf1 + " --sql select @@port --strict-mode"));
}

// A read-only run that does not answer within its deadline fails for its
// host and leaves the client usable; a run that changes something has a
// longer bound of its own.
TEST_P(SimulatedDravikctlTest, ReadOnlyRunsEndAtTheirDeadline) {
  // The deadline is a setting of the whole process. The destructor puts it back even when an
  // ASSERT leaves the test early, so later tests do not inherit three seconds.
  struct Restore {
    std::chrono::milliseconds was = ReadOnlyDeadline();
    ~Restore() { SetReadOnlyDeadline(was); }
  } restore;
  SetReadOnlyDeadline(std::chrono::seconds(3));
  // The two delays frame the limit of 3 s: the listing would take 60 s and must be cut off, while
  // the key command takes 5 s, longer than a read may, and must still succeed.
  host_->Inject(R"({"match": {"subcommand": "list-nodes"}, "times": 1, "delaySeconds": 60})");
  host_->Inject(R"({"match": {"subcommand": "upsert-secure-key"}, "times": 1, "delaySeconds": 5})");
  Client client = New(*conn_, {host_->Binary(), host_->Config(), streams_.io.get(), "h2"});
  auto begin = std::chrono::steady_clock::now();
  auto nodes = client.ListNodes(ctx_);
  // Far above the deadline to allow for a slow machine, yet below the injected 60 s, so a run that
  // waits for its answer is noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(40));
  ASSERT_FALSE(nodes.ok());
  EXPECT_EQ(nodes.error().Message(), "dravikctl list-nodes on h2 did not answer within 3s");
  EXPECT_TRUE(nodes.error().Is(base::core::ErrDeadlineExceeded));
  // Past the deadline the client still works (a loaded machine may take
  // seconds to start the double: the next listing gets the usual bound).
  auto key = client.UpsertSecureKey(ctx_);
  EXPECT_TRUE(key.ok()) << key.error().Message();
  // A query that reads the catalogue is bounded as reads are; the user's
  // own statement keeps the bound of long work.
  host_->Inject(R"({"match": {"subcommand": "query"}, "times": 2, "delaySeconds": 5})");
  // The rule delays two queries by 5 s each: this one, marked as a read, and the user's statement
  // after it.
  auto read = client.Query(ctx_, {.DravikID = "0123456789AB", .SQL = "select 1", .Read = true});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message(), "dravikctl query on h2 did not answer within 3s");
  auto own = client.Query(ctx_, {.DravikID = "0123456789AB", .SQL = "select 1"});
  // No node was made with this ID, so the statement may well fail. The test just rules out that it
  // fails by the deadline.
  EXPECT_FALSE(!own.ok() && own.error().Is(base::core::ErrDeadlineExceeded)) << own.error().Message();
  // Put back before the last listing, not just at the end of the test, so that this listing has
  // the usual time.
  SetReadOnlyDeadline(restore.was);
  EXPECT_TRUE(client.ListNodes(ctx_).ok());
}

// A run that has gone without its answer for a while says which host it
// waits for, once, and goes on waiting for its answer.
TEST_P(SimulatedDravikctlTest, ARunLongWithoutItsAnswerSaysWhichHostItWaitsFor) {
  // Restores the process-wide setting on each way out of the test, as in the deadline test.
  struct Restore {
    std::chrono::milliseconds was = WaitNoticeAfter();
    ~Restore() { SetWaitNoticeAfter(was); }
  } restore;
  SetWaitNoticeAfter(std::chrono::milliseconds(300));
  Client client = New(*conn_, {host_->Binary(), host_->Config(), streams_.io.get(), "h2"});
  // The delay is ten times the 300 ms after which the notice is due, which leaves room for a
  // repeated notice to show up if one were printed.
  host_->Inject(R"({"match": {"subcommand": "list-nodes"}, "times": 1, "delaySeconds": 3})");
  auto nodes = client.ListNodes(ctx_);
  EXPECT_TRUE(nodes.ok()) << nodes.error().Message();
  const std::string said = streams_.out->str();
  const std::string notice = "Still waiting for host h2: 'dravikctl list-nodes' has not answered for 300ms\n";
  EXPECT_THAT(said, HasSubstr(notice));
  // The first and the last occurrence are the same, so the notice was printed once. This needs the
  // check before it: without a notice both searches would give npos and compare equal.
  EXPECT_EQ(said.find(notice), said.rfind(notice)) << said;
}

// At -vvv, in the output, the log of the command runner and every error: no
// password, no sealed password and no key in clear.
TEST_P(SimulatedDravikctlTest, SecretsNeverShowInClear) {
  // A separate set of streams, so that the raised verbosity applies to this client alone.
  base::io::testing::Streams vvv;
  vvv.io->SetVerbosity(3);
  Client client = NewClient(vvv.io.get());
  CreateNodeArgs args;
  args.Port = 3330;
  args.Password = kRootPassword;
  auto id = client.CreateNode(ctx_, args);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // The program itself repeats the password on both streams, so the check covers secrets that come
  // back in its output, not just those in the arguments.
  host_->Inject(R"({"match": {"subcommand": "query"}, "times": 1,
                    "stdout": "password root-Pw-51\n", "stderr": "Error 1045: root-Pw-51\n"})");
  auto rows = client.Query(ctx_, {*id, "select 1", "", kRootPassword});
  ASSERT_FALSE(rows.ok());
  EXPECT_THAT(rows.error().Message(), HasSubstr("password *****"));
  host_->Inject(R"({"match": {"subcommand": "change-root-password"}, "times": 1, "stderr": "Error: new-Pw-9\n"})");
  base::core::Error err = client.ChangeRootPassword(ctx_, {{*id}, false, std::string("new-Pw-9")});
  ASSERT_TRUE(err);
  auto key = client.PrintSecureKey(ctx_);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  // Prints the key deliberately: the output has to mask it too, in the Base64 form that is
  // searched for below.
  ASSERT_FALSE(vvv.io->Println(base::core::Base64Encode(*key)));

  std::vector<std::string> secrets = host_->SealedValues();
  // One value comes from create-node and one from change-root-password. The count makes sure the
  // search below has sealed values to look for.
  ASSERT_THAT(secrets, SizeIs(2));
  secrets.push_back(kRootPassword);
  secrets.push_back("new-Pw-9");
  secrets.push_back(base::core::Base64Encode(*key));
  const std::string seen = rows.error().Message() + "\n" + err.Message() + "\n" +
                           vvv.out->str() + vvv.log->str() + RunnerLog();
  // These two checks make sure the logs were really written; in an empty log no secret could be
  // found and the loop would prove nothing.
  EXPECT_THAT(seen, HasSubstr("dravikctl error output: "));
  EXPECT_THAT(RunnerLog(), HasSubstr("Running command #"));
  for (const std::string& secret : secrets) EXPECT_THAT(seen, Not(HasSubstr(secret)));
}

INSTANTIATE_TEST_SUITE_P(Hosts, SimulatedDravikctlTest, ::testing::Values(Where::kLocal, Where::kSsh),
                         [](const ::testing::TestParamInfo<Where>& info) {
                           // Names the variants in the test's full name, as in
                           // "Hosts/SimulatedDravikctlTest.FailuresCarryBothStreams/Ssh", so that
                           // a filter can pick one kind of host.
                           return info.param == Where::kLocal ? "Local" : "Ssh";
                         });

}  // namespace
}  // namespace traskel::db::dravikctl::client
