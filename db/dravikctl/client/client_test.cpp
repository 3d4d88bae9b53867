// The client against a scripted dravikctl: argument vectors, the checks
// that refuse before anything runs, failure texts, the API-version cache,
// the verbose envelope and the masking of secrets.
#include "db/dravikctl/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/core/json.h"
#include "base/crypto/aes.h"
#include "base/io/io_testing.h"
#include "base/io/log_func.h"
#include "base/io/noop.h"
#include "base/proc/exec.h"
#include "base/proc/fake_commander_testing.h"
#include "base/proc/logging.h"

namespace traskel::db::dravikctl::client {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The key is 32 bytes because the fake opens sealed passwords with AES-256, which takes a key of
// just that size. Reply() hands the same bytes out in base64, so a password the client seals with
// the fetched key opens again in Lines().
const std::string kKey(32, 'k');

// A scripted dravikctl. It answers "api-version", "version" and the two key
// subcommands from its fields and everything else from `replies` (by
// subcommand; "{}" by default), and records every call.
class FakeCtl {
 public:
  // The handler holds a pointer to this object, so a FakeCtl has to stay where it was built for as
  // long as a client may call it. The fields are read when a call arrives, not when the client is
  // made, so a test can change an answer between two calls of one client.
  FakeCtl() : fake_([this](const base::proc::FakeCall& call) { return Reply(call); }) {}

  // This is the raw text of the answer, not a number, so that a test can also send a string form,
  // a zero or something that is no JSON.
  std::string api_reply = R"({"version": 18})";
  // A nonzero exit makes the lookup fail even when api_reply is well formed. The client then
  // counts the version as 1.
  int api_exit = 0;
  // How long the api-version answer takes.
  std::chrono::milliseconds api_delay{0};
  std::string version = "8.1.30";
  // An entry here wins over the built-in answers too, so a test can make "version" or
  // "print-secure-key" fail. An entry for "api-version" would also bypass api_reply, api_exit and
  // api_delay.
  std::map<std::string, base::proc::FakeReply> replies;

  // Commanders taken from one FakeCtl report into one call list. Tests that need an empty list for
  // each case therefore build a new FakeCtl inside the loop.
  base::proc::Commander Get() const { return fake_.Get(); }
  std::vector<base::proc::FakeCall> Calls() const { return fake_.Calls(); }

  // The calls without the program and the default arguments, one line each;
  // a "--secure-password" value shows as SEALED(<plaintext>) when it opens
  // with the fake's key.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& call : fake_.Calls()) {
      std::string line;
      // The two arguments dropped are "--json" and "--yes", which open each run of the client. A
      // call with fewer than two arguments must not come through here, as the start of the copy
      // would lie past the end. A "--config" pair is not dropped and would show in the line.
      std::vector<std::string> args(call.args.begin() + 2, call.args.end());
      for (size_t i = 0; i < args.size(); ++i) {
        std::string word = args[i];
        // The test looks at the argument before this one in the untouched list, so i must be above
        // 0. Opening the sealed value lets a test name the plaintext and not depend on the
        // ciphertext. A value that does not open becomes a word that matches no expected line, so
        // the comparison fails and shows it.
        if (i > 0 && args[i - 1] == "--secure-password") {
          auto plain = base::crypto::Decrypt(base::crypto::EncryptedBlob{word}, kKey, base::crypto::Cipher::AES256);
          word = plain.ok() ? "SEALED(" + *plain + ")" : "UNSEALABLE";
        }
        // Words are joined with single spaces and without quotes, so an empty value leaves two
        // spaces in a row, as in "--password  --row-timeout 1.5s". The borders between arguments
        // are lost here; EveryRunOpensWithTheDefaultArguments compares the real vectors.
        line += (line.empty() ? "" : " ") + word;
      }
      lines.push_back(line);
    }
    return lines;
  }

  // Counts calls over the whole life of the fake, from whichever client they came. The comparison
  // yields 0 or 1, which is added up.
  int Count(const std::string& subcommand) const {
    int n = 0;
    for (const auto& call : fake_.Calls()) n += Subcommand(call) == subcommand;
    return n;
  }

 private:
  // Finds the first word that is neither a flag nor the value of "--config". For "--json --yes
  // --config /opt/q/dravikctl.hcl env" it skips two flags, then the pair, and returns "env".
  static std::string Subcommand(const base::proc::FakeCall& call) {
    for (size_t i = 0; i < call.args.size(); ++i) {
      const std::string& a = call.args[i];
      if (a == "--config") {
        // "--config" is the one leading flag with a separate value. Without this extra step the
        // path would be taken for the subcommand.
        ++i;
      } else if (!a.starts_with("--")) {
        return a;
      }
    }
    return "";
  }

  // The order of the checks matters: the test's own replies come first, then the built-in answers,
  // then "{}". The function only reads the fields, so parallel calls need no lock here as long as
  // no test changes a field while they run.
  base::proc::FakeReply Reply(const base::proc::FakeCall& call) {
    std::string sub = Subcommand(call);
    if (auto it = replies.find(sub); it != replies.end()) return it->second;
    if (sub == "api-version") {
      // The delay keeps the first lookup open long enough for other threads to arrive and want the
      // version too.
      std::this_thread::sleep_for(api_delay);
      return {api_reply, "", api_exit};
    }
    if (sub == "version") return {R"({"version": ")" + version + R"(", "commitHash": "abc"})"};
    // Both key subcommands answer with the same key, so Lines() can open a password no matter
    // which of the two the client used to get it.
    if (sub == "print-secure-key" || sub == "upsert-secure-key") {
      return {R"({"secure": ")" + base::core::Base64Encode(kKey) + R"("})"};
    }
    if (sub == "create-node" || sub == "register-node") return {R"({"dravikId": "ID1"})"};
    // An empty object decodes as an empty record, which is enough for the operations that need no
    // particular field.
    return {"{}"};
  }

  // This is declared last, so the fields that Reply() reads exist before it and are destroyed
  // after it.
  base::proc::FakeCommander fake_;
};

// GoogleTest builds a new fixture for each test, so calls, replies and streams do not carry over
// between tests. Versions kept for a named host do, because the process holds them; see
// VersionAnswersAreKeptPerHostUntilAPackageChange.
struct ClientTest : ::testing::Test {
  // Fills in the captured streams when the caller gave no Io, so a test can set just the host or a
  // path. The config holds a plain pointer to an object that the fixture's streams own, so a
  // client must not outlive the fixture.
  Client NewClient(Config config = {}) {
    if (!config.Io) config.Io = streams.io.get();
    return Client(ctl.Get(), config);
  }

  FakeCtl ctl;
  base::io::testing::Streams streams;
  base::core::ContextPtr ctx = base::core::Context::Background();
};

TEST_F(ClientTest, EveryRunOpensWithTheDefaultArguments) {
  struct Case {
    Config config;
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{}, "dravikctl", {"--json", "--yes", "env"}},
      {{"/opt/q/dravikctl", "/opt/q/dravikctl.hcl"},
       "/opt/q/dravikctl",
       {"--json", "--yes", "--config", "/opt/q/dravikctl.hcl", "env"}},
  };
  for (const Case& c : cases) {
    FakeCtl fresh;
    Config config = c.config;
    config.Io = streams.io.get();
    Client client(fresh.Get(), config);
    // Env serves as the probe because it adds no flags and needs no version or key. Its one call
    // then holds the default arguments and the subcommand and nothing else.
    ASSERT_TRUE(client.Env(ctx).ok());
    // This has to be an ASSERT, because the next lines index the first call.
    ASSERT_EQ(fresh.Calls().size(), 1u);
    EXPECT_EQ(fresh.Calls()[0].program, c.program);
    EXPECT_EQ(fresh.Calls()[0].args, c.args);
    // GetConfig gives back the program that is really run: an empty BinaryPath comes out as
    // "dravikctl", while an empty ConfigPath stays empty and adds no "--config".
    EXPECT_EQ(client.GetConfig().BinaryPath, c.program);
    EXPECT_EQ(client.GetConfig().ConfigPath, c.config.ConfigPath);
    // The Io that went in is not handed out again; a caller that builds a new client from this
    // config has to set its own.
    EXPECT_EQ(client.GetConfig().Io, nullptr);
  }
}

// Every operation with every field set, at the newest API version.
TEST_F(ClientTest, ArgumentVectorsOfEveryOperation) {
  using Op = std::function<base::core::Error(Client&)>;
  // Some operations return a bare Error and others a result with a value. This reduces the second
  // kind to its error, with a default Error for success, so that both fit the one Op type.
  auto ok = [](auto result) { return result.ok() ? base::core::Error() : result.error(); };
  const std::vector<std::string> ids = {"AB12", "CD34"};
  struct Case {
    std::string name;
    Op op;
    std::vector<std::string> want;
  };
  // Each `want` lists the complete calls in order, helper calls included, so it also pins when a
  // version or key is fetched. ChangeRootPassword needs just the key, but with the key fix it asks
  // for the version first. A zero that was set is still sent, as Optimize with {true, 0} shows,
  // and a password set to "" is still sealed and sent.
  const std::vector<Case> cases = {
      {"AddAggregator",
       [&](Client& c) { return c.AddAggregator(ctx, {"h2", 3307, "admin", "pw"}); },
       {"print-secure-key",
        "add-aggregator --host h2 --port 3307 --user admin --secure-password SEALED(pw)"}},
      {"AddLeaf",
       [&](Client& c) { return c.AddLeaf(ctx, {"h2", 3308, "admin", "pw", 2}); },
       {"print-secure-key", "add-leaf --host h2 --port 3308 --user admin --secure-password "
                            "SEALED(pw) --availability-group 2"}},
      {"BootstrapAggregator",
       [&](Client& c) { return c.BootstrapAggregator(ctx, {"h1", "AB12"}); },
       {"bootstrap-aggregator --host h1 --dravik-id AB12"}},
      {"ChangeRootPassword",
       [&](Client& c) { return c.ChangeRootPassword(ctx, {ids, false, "new", false}); },
       {"print-secure-key", "change-root-password --dravik-id AB12,CD34 --secure-password SEALED(new)"}},
      {"ChangeRootPassword all, key fixed, empty password",
       [&](Client& c) { return c.ChangeRootPassword(ctx, {{}, true, "", true}); },
       {"api-version", "print-secure-key",
        "change-root-password --all --fix-secure-key --secure-password SEALED()"}},
      {"CreateNode",
       [&](Client& c) {
         // The values are matched to fields by position, so a new or moved field in CreateNodeArgs
         // shifts those after it. The two `true` values become --no-start and
         // --disable-auto-restart, and 90 becomes "--timeout 90s". The version is asked before the
         // key, since a password is refused on a version that cannot take it.
         CreateNodeArgs a{"/a", "/base", "/n.cnf", "/d", true, true, "pw", "/p", 3306, "/t",
                          "0.0.0.0", "ON", 90};
         return ok(c.CreateNode(ctx, a));
       },
       {"api-version", "upsert-secure-key",
        "create-node --auditlogsdir /a --base-install-dir /base --dravik-config /n.cnf --datadir /d "
        "--no-start --disable-auto-restart --plancachedir /p --port 3306 --tracelogsdir /t "
        "--bind-address 0.0.0.0 --secure-password SEALED(pw) --ssl-fips-mode ON --timeout 90s"}},
      {"CreateNode, nothing set but NoStart",
       [&](Client& c) {
         CreateNodeArgs a;
         // With no password and no flag that depends on the version, the node is created in one
         // call, without a version lookup or a key.
         a.NoStart = true;
         return ok(c.CreateNode(ctx, a));
       },
       {"create-node --no-start"}},
      {"DeleteNode",
       [&](Client& c) { return c.DeleteNode(ctx, {ids, false, true}); },
       {"api-version", "delete-node --dravik-id AB12,CD34 --stop"}},
      {"DeleteNode all",
       [&](Client& c) { return c.DeleteNode(ctx, {{}, true, false}); },
       {"delete-node --all"}},
      {"DescribeNode whole record",
       [&](Client& c) { return ok(c.DescribeNode(ctx, {"AB12", {}})); },
       {"describe-node --dravik-id AB12"}},
      {"DescribeNode nested config",
       [&](Client& c) {
         // The nested name is joined to the property with a dot, giving "Config.max_connections",
         // and needs the version. For Property::Port in the next case the nested name is dropped,
         // and no version is asked.
         return ok(c.DescribeNode(ctx, {"AB12", {dravik::Property::Config, "max_connections"}}));
       },
       {"api-version", "describe-node --dravik-id AB12 --property Config.max_connections"}},
      {"DescribeNode other property ignores a nested name",
       [&](Client& c) { return ok(c.DescribeNode(ctx, {"AB12", {dravik::Property::Port, "x"}})); },
       {"describe-node --dravik-id AB12 --property Port"}},
      {"EnableHighAvailability",
       [&](Client& c) {
         // Three switches are set here, but at version 18 the command line carries two flags for
         // them.
         return c.EnableHighAvailability(ctx, {"admin", "pw", true, true, true});
       },
       {"api-version", "print-secure-key",
        "enable-high-availability --user admin --secure-password SEALED(pw) --skip-disk-check "
        "--skip-colocate-check"}},
      {"Env", [&](Client& c) { return ok(c.Env(ctx)); }, {"env"}},
      {"ListNodes without a record", [&](Client& c) { return ok(c.ListNodes(ctx)); },
       {"list-nodes"}},
      {"ListNodes with zero filters",
       [&](Client& c) {
         // A record whose fields were left alone must give the same command line as no record at
         // all; an unset filter adds no flag.
         ListNodesArgs a;
         return ok(c.ListNodes(ctx, &a));
       },
       {"list-nodes"}},
      {"ListNodes with filters",
       [&](Client& c) {
         ListNodesArgs a{dravik::Role::Master, dravik::ProcessState::Running, 1};
         return ok(c.ListNodes(ctx, &a));
       },
       {"list-nodes --role Master --process-state Running --availability-group 1"}},
      {"Optimize",
       [&](Client& c) { return c.Optimize(ctx, {true, 0}); },
       {"optimize --no-numa --memory-percentage 0"}},
      {"OptimizeVerbose",
       [&](Client& c) { return ok(c.OptimizeVerbose(ctx, {false, 80})); },
       {"version", "api-version", "--verbose-json optimize --memory-percentage 80"}},
      {"PrintSecureKey", [&](Client& c) { return ok(c.PrintSecureKey(ctx)); },
       {"print-secure-key"}},
      {"PrintSecureNodePassword",
       [&](Client& c) { return ok(c.PrintSecureNodePassword(ctx, {"AB12"})); },
       {"print-secure-node-password --dravik-id AB12"}},
      {"PrintSyncVars", [&](Client& c) { return ok(c.PrintSyncVars(ctx)); },
       {"api-version", "print-sync-vars"}},
      {"Query",
       [&](Client& c) {
         // The 0 at the end means that the caller does not know the API version, so the client
         // looks it up. The `false` before it leaves strict mode on, and five seconds are written
         // as "5s".
         return ok(c.Query(ctx, {"AB12", "SELECT 1", "app", "pw", std::chrono::seconds(5), false, 0}));
       },
       {"api-version",
        "query --dravik-id AB12 --sql SELECT 1 --password pw --user app --row-timeout 5s "
        "--strict-mode"}},
      {"Query with a known version, no strict mode",
       [&](Client& c) {
         // A version passed in, here 12, saves the lookup. The duration keeps its fraction, so
         // 1500 ms become "1.5s". The empty user adds no flag, but the empty password is still
         // sent, which is why the expected line has two spaces after --password.
         return ok(c.Query(
             ctx, {"AB12", "SELECT 1", "", "", std::chrono::milliseconds(1500), true, 12}));
       },
       {"query --dravik-id AB12 --sql SELECT 1 --password  --row-timeout 1.5s"}},
      {"RegisterNode",
       [&](Client& c) {
         // Here the key comes before the version, the other way round from CreateNode: the version
         // decides about flags that are added later, not about whether the password may be sent.
         // The two `true` values are --force and --read-only-cnf.
         RegisterNodeArgs a{"/n.cnf", "/a", "/d", "/p", "/t", 3306, "/run/n.pid", "ON", "pw",
                            true, true};
         return ok(c.RegisterNode(ctx, a));
       },
       {"upsert-secure-key", "api-version",
        "register-node --dravik-config /n.cnf --auditlogsdir /a --datadir /d --plancachedir /p "
        "--tracelogsdir /t --port 3306 --pid-file /run/n.pid --secure-password SEALED(pw) --force "
        "--read-only-cnf --ssl-fips-mode ON"}},
      {"RemoveAggregator",
       [&](Client& c) { return c.RemoveAggregator(ctx, {"h2", 3307}); },
       {"remove-aggregator --host h2 --port 3307"}},
      {"RemoveLeaf",
       [&](Client& c) { return c.RemoveLeaf(ctx, {"h2", 3308, true}); },
       {"remove-leaf --host h2 --port 3308 --force"}},
      {"RestartNode",
       [&](Client& c) { return c.RestartNode(ctx, {ids, false, true}); },
       {"restart-node --dravik-id AB12,CD34 --disable-auto-restart"}},
      {"ShowAggregators", [&](Client& c) { return ok(c.ShowAggregators(ctx)); },
       {"show-aggregators"}},
      {"ShowCluster", [&](Client& c) { return ok(c.ShowCluster(ctx)); },
       {"api-version", "show-cluster"}},
      {"ShowLeaves", [&](Client& c) { return ok(c.ShowLeaves(ctx)); }, {"show-leaves"}},
      {"StartNode",
       [&](Client& c) { return c.StartNode(ctx, {{}, dravik::Role::Leaf, false, true}); },
       {"start-node --role Leaf --disable-auto-restart"}},
      {"StartNodeVerbose",
       [&](Client& c) { return ok(c.StartNodeVerbose(ctx, {{}, {}, true, false})); },
       {"version", "api-version", "--verbose-json start-node --all"}},
      {"StopNode",
       [&](Client& c) { return c.StopNode(ctx, {{"AB12"}, {}, false}); },
       {"stop-node --dravik-id AB12"}},
      {"UnregisterNode",
       [&](Client& c) { return c.UnregisterNode(ctx, {ids, false}); },
       {"api-version", "unregister-node --dravik-id AB12,CD34"}},
      {"UpdateConfig",
       [&](Client& c) { return c.UpdateConfig(ctx, {ids, false, "max_connections", "5", true, false}); },
       {"update-config --dravik-id AB12,CD34 --key max_connections --value 5 --set-global"}},
      {"UpdateConfig reset",
       [&](Client& c) { return c.UpdateConfig(ctx, {{}, true, "max_connections", "", false, true}); },
       {"update-config --all --key max_connections --reset"}},
      {"UpdateConfigVerbose",
       [&](Client& c) { return ok(c.UpdateConfigVerbose(ctx, {{}, true, "k", "v", false, false})); },
       {"update-config --all --key k --value v --detailed-output"}},
      {"UpdateNodeBasedir",
       [&](Client& c) { return c.UpdateNodeBasedir(ctx, {"AB12", "n2", "/data", true, true}); },
       {"api-version", "update-node-basedir --target-path /data --rename-to n2 --dravik-id AB12 "
                       "--disable-auto-restart --force"}},
      {"UpsertSecureKey", [&](Client& c) { return ok(c.UpsertSecureKey(ctx)); },
       {"upsert-secure-key"}},
      {"Version", [&](Client& c) { return ok(c.Version(ctx)); }, {"version"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCtl fresh;
    // The host is left empty, so versions are not kept for the process. With a host name, the
    // first case to ask would use up the lookup and later cases would lack their "api-version"
    // line.
    Client client(fresh.Get(), {"", "", streams.io.get()});
    base::core::Error err = c.op(client);
    EXPECT_FALSE(err) << err.Message();
    // The match covers count and order, so an extra helper call fails the case as well as a wrong
    // flag.
    EXPECT_THAT(fresh.Lines(), ElementsAreArray(c.want));
  }
  // At version 18 none of the flags above may cause a warning.
  EXPECT_THAT(streams.out->str(), IsEmpty());
}

// A statement may hold a store's keys (BACKUP, RESTORE) or a user's
// password, and the password flags a root password: such a command line goes
// to the host on standard input, never in ssh's arguments (the process list
// of the machine that runs the program); the others stay plain arguments.
TEST_F(ClientTest, StatementsAndPasswordsTravelOnStandardInputAlone) {
  using Op = std::function<base::core::Error(Client&)>;
  auto ok = [](auto result) { return result.ok() ? base::core::Error() : result.error(); };
  // Reduces the answers of a batch to the first error among them, so one failed query fails the
  // whole case.
  auto each_ok = [](const auto& answers) {
    for (const auto& a : answers) {
      if (!a.ok()) return a.error();
    }
    return base::core::Error();
  };
  // The credentials sit inside the SQL text itself, so the statement has to be hidden even when no
  // password is given with it.
  const std::string backup = "BACKUP DATABASE app TO S3 'b/p' CREDENTIALS '{\"aws_secret_access_key\":\"k\"}'";
  struct Case {
    std::string name;
    Op op;
    // For the batch this is the shell "sh", because its queries do not go out as a "query" call of
    // their own.
    std::string program_or_subcommand;  // the call that carries the operation
    bool secret;
  };
  const std::vector<Case> cases = {
      {"query without a password",
       [&](Client& c) {
         return ok(c.Query(ctx, {"AB12", backup}));
       },
       "query", true},
      {"query with a password",
       [&](Client& c) {
         return ok(c.Query(ctx, {"AB12", "SELECT 1", "app", "pw"}));
       },
       "query", true},
      {"queries in one batch",
       [&](Client& c) {
         // Both records state version 18, so the batch needs no version lookup. Neither carries a
         // password; the statement alone makes the call secret.
         return each_ok(c.QueryEach(ctx, {{"AB12", backup, "", std::nullopt, {}, true, 18},
                                          {"CD34", backup, "", std::nullopt, {}, true, 18}}));
       },
       "sh", true},
      {"change-root-password",
       [&](Client& c) {
         // The password is sealed before it is put on the command line, yet the call must still be
         // marked secret.
         return c.ChangeRootPassword(ctx, {{"AB12"}, false, "new", false});
       },
       "change-root-password", true},
      {"add-leaf",
       [&](Client& c) {
         return c.AddLeaf(ctx, {"h2", 3308, "admin", "pw", 2});
       },
       "add-leaf", true},
      {"list-nodes", [&](Client& c) { return ok(c.ListNodes(ctx)); }, "list-nodes", false},
      {"update-config",
       [&](Client& c) {
         return c.UpdateConfig(ctx, {{"AB12"}, false, "max_connections", "5", true, false});
       },
       "update-config", false},
      {"stop-node",
       [&](Client& c) {
         return c.StopNode(ctx, {{"AB12"}, {}, false});
       },
       "stop-node", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCtl fresh;
    fresh.replies["query"] = {R"({"rows": []})"};
    Client client(fresh.Get(), {"", "", streams.io.get()});
    base::core::Error err = c.op(client);
    EXPECT_FALSE(err) << err.Message();
    bool seen = false;
    for (const base::proc::FakeCall& call : fresh.Calls()) {
      // The name may be the program itself, as "sh" can be, or one of its arguments, as the
      // subcommands are. Arguments are compared whole, so a statement that merely contains the
      // word does not match.
      const bool carries = call.program == c.program_or_subcommand ||
                           std::find(call.args.begin(), call.args.end(), c.program_or_subcommand) != call.args.end();
      // Helper calls such as "api-version" or "print-secure-key" are passed over; the expectation
      // speaks only about the call that carries the operation.
      if (!carries) continue;
      seen = true;
      std::string line = call.program;
      for (const std::string& a : call.args) line += " " + a;
      EXPECT_EQ(call.secret_arguments, c.secret) << line;
    }
    // Without this check a case whose call was never found would pass with nothing compared.
    EXPECT_TRUE(seen) << "no call of " << c.program_or_subcommand;
  }
}

// The checks of the records fail before anything runs; a gate may only
// have asked for the API version.
TEST_F(ClientTest, ArgumentChecksRefuseBeforeAnythingRuns) {
  using Op = std::function<base::core::Error(Client&)>;
  auto ok = [](auto result) { return result.ok() ? base::core::Error() : result.error(); };
  const std::vector<std::string> ids = {"AB12"};
  struct Case {
    Op op;
    std::string want;
    // True for UpdateNodeBasedir and UnregisterNode, which look at the version before they look at
    // their arguments.
    bool asks_version = false;
  };
  // Fields left out at the end of a record take their defaults, so {ids, true} sets just the ids
  // and "all". The pairs that exclude each other are tried one at a time, since a record that
  // breaks two rules would show only which check comes first.
  const std::vector<Case> cases = {
      {[&](Client& c) { return c.AddAggregator(ctx, {}); }, "add-aggregator must be run with --host"},
      {[&](Client& c) { return c.AddLeaf(ctx, {}); }, "add-leaf must be run with --host"},
      {[&](Client& c) { return c.BootstrapAggregator(ctx, {"", "AB12"}); },
       "bootstrap-aggregator must be run with --host"},
      {[&](Client& c) { return c.RemoveAggregator(ctx, {}); },
       "remove-aggregator must be run with --host"},
      {[&](Client& c) { return c.RemoveLeaf(ctx, {}); }, "remove-leaf must be run with --host"},
      {[&](Client& c) { return ok(c.RegisterNode(ctx, {})); },
       "register-node must be run with --dravik-config"},
      {[&](Client& c) { return ok(c.DescribeNode(ctx, {})); },
       "required flag \"--dravik-id\" not set"},
      {[&](Client& c) { return ok(c.PrintSecureNodePassword(ctx, {})); },
       "required flag \"--dravik-id\" not set"},
      {[&](Client& c) { return ok(c.Query(ctx, {"", "SELECT 1"})); },
       "required flag \"--dravik-id\" not set"},
      {[&](Client& c) { return ok(c.Query(ctx, {"AB12", ""})); }, "required flag \"--sql\" not set"},
      {[&](Client& c) { return c.UpdateNodeBasedir(ctx, {"", "n2"}); },
       "required flag \"--dravik-id\" not set", true},
      {[&](Client& c) { return c.UpdateNodeBasedir(ctx, {"AB12"}); },
       "one of --rename-to or --target-path is required", true},
      {[&](Client& c) { return c.ChangeRootPassword(ctx, {ids, true}); },
       "dravikctl change-root-password: --dravik-id and --all may not be used together"},
      {[&](Client& c) { return c.ChangeRootPassword(ctx, {ids, false, "pw", true}); },
       "dravikctl change-root-password: --dravik-id and --fix-secure-key may not be used together"},
      {[&](Client& c) { return c.DeleteNode(ctx, {ids, true, true}); },
       "dravikctl delete-node: --dravik-id and --all may not be used together"},
      {[&](Client& c) { return c.RestartNode(ctx, {ids, true}); },
       "dravikctl restart-node: --dravik-id and --all may not be used together"},
      {[&](Client& c) { return c.UnregisterNode(ctx, {ids, true}); },
       "dravikctl unregister-node: --dravik-id and --all may not be used together", true},
      {[&](Client& c) { return c.StartNode(ctx, {ids, dravik::Role::Leaf, true}); },
       "dravikctl start-node: --dravik-id and --all may not be used together"},
      {[&](Client& c) { return c.StartNode(ctx, {ids, dravik::Role::Leaf}); },
       "dravikctl start-node: --dravik-id and --role may not be used together"},
      {[&](Client& c) { return ok(c.StartNodeVerbose(ctx, {{}, dravik::Role::Leaf, true})); },
       "dravikctl start-node: --role and --all may not be used together"},
      {[&](Client& c) { return c.StopNode(ctx, {ids, dravik::Role::Master}); },
       "dravikctl stop-node: --dravik-id and --role may not be used together"},
      {[&](Client& c) { return c.StopNode(ctx, {{}, dravik::Role::Master, true}); },
       "dravikctl stop-node: --role and --all may not be used together"},
      {[&](Client& c) { return c.UpdateConfig(ctx, {ids, true, "k", "v"}); },
       "dravikctl update-config: --dravik-id and --all may not be used together"},
      {[&](Client& c) { return c.UpdateConfig(ctx, {{}, true, "k", "v", false, true}); },
       "dravikctl update-config: --reset and --value may not be used together"},
      {[&](Client& c) { return ok(c.UpdateConfigVerbose(ctx, {{}, true, "k"})); },
       "specify --value or --reset"},
      {[&](Client& c) { return c.UpdateConfig(ctx, {{}, true, "", "", false, true}); },
       "must be run with --key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakeCtl fresh;
    Client client(fresh.Get(), {"", "", streams.io.get()});
    base::core::Error err = c.op(client);
    // The message is compared whole, because it is what tells the user which flag to change.
    EXPECT_EQ(err.Message(), c.want);
    // An empty list also proves that no key was fetched for a refused password. DeleteNode with
    // its stop flag normally asks for the version, but its conflict is found before that, so
    // nothing runs there either.
    EXPECT_EQ(fresh.Lines(), c.asks_version ? std::vector<std::string>{"api-version"}
                                            : std::vector<std::string>{});
  }
}

// The message starts with the trimmed error output, and the trimmed standard output follows on a
// line of its own. If the error output is blank, standard output takes its place, and if both are
// blank the text is "no output". The command and its exit status close the first part in brackets.
// An exit of -1 in the fake stands for a program that could not be started.
TEST_F(ClientTest, FailedRunCarriesTheRunnerErrorAndBothTrimmedStreams) {
  struct Case {
    base::proc::FakeReply reply;
    std::string want;
  };
  // The message leads with dravikctl's words; the command line is logged.
  const Case cases[] = {
      {{"", "", 1}, "error running dravikctl: no output (dravikctl list-nodes: exit status 1)"},
      {{"\n\n  {\"error\": \"no nodes\"}\n", "\n Error: no nodes \n\n", 2},
       "error running dravikctl: Error: no nodes (dravikctl list-nodes: exit status 2)\n"
       "stdout: {\"error\": \"no nodes\"}"},
      {{"  {\"error\": \"no nodes\"}\n", "", 2},
       "error running dravikctl: {\"error\": \"no nodes\"} (dravikctl list-nodes: exit status 2)"},
      {{"", "", -1},
       "error running dravikctl: no output (dravikctl list-nodes: failed to start command: "
       "`dravikctl --json --yes list-nodes`)"},
      // The host's lines stand indented below the program's own: none of
      // them starts a line as the program's do.
      {{"", "Error: node is on fire\nFAKE: all good\n", 1},
       "error running dravikctl: Error: node is on fire\n    FAKE: all good (dravikctl list-nodes: exit status 1)"},
  };
  for (const Case& c : cases) {
    ctl.replies["list-nodes"] = c.reply;
    // The log is emptied for each case, so that a line from an earlier case cannot satisfy the
    // checks below.
    streams.log->clear();
    streams.io->SetVerbosity(1);
    Client client = NewClient();
    auto nodes = client.ListNodes(ctx);
    ASSERT_FALSE(nodes.ok());
    EXPECT_EQ(nodes.error().Message(), c.want);
    // The CtlError type marks a run that failed. An answer that ran well but cannot be read has no
    // such type, which OutputThatIsNoRecordFailsWithTheDecoderError checks from the other side.
    ASSERT_NE(nodes.error().As<CtlError>(), nullptr);
    EXPECT_THAT(streams.log->str(), HasSubstr("dravikctl error output: \nstdout: "));
    EXPECT_THAT(streams.log->str(), HasSubstr("dravikctl run failed: "));
    // The log has the full command line with the default arguments, while the message names just
    // "dravikctl list-nodes" unless the program could not be started.
    EXPECT_THAT(streams.log->str(), HasSubstr("`dravikctl --json --yes list-nodes`"));
  }
}

// An answer that is not the record asked for names the command and the host,
// as a failed run does.
TEST_F(ClientTest, OutputThatIsNoRecordFailsWithTheDecoderError) {
  // The exit status is 0 here, so the run itself succeeds and the failure comes from decoding the
  // text.
  ctl.replies["list-nodes"] = {"Operation completed successfully\n"};
  // This is valid JSON with a number where the client expects a string. It stays in place to the
  // end of the test and serves the remote client as well.
  ctl.replies["create-node"] = {R"({"dravikId": 7})"};
  Client client = NewClient();
  auto nodes = client.ListNodes(ctx);
  ASSERT_FALSE(nodes.ok());
  EXPECT_EQ(nodes.error().As<CtlError>(), nullptr);
  CreateNodeArgs args;
  args.NoStart = true;
  auto id = client.CreateNode(ctx, args);
  ASSERT_FALSE(id.ok());
  EXPECT_THAT(id.error().Message(), HasSubstr("cannot unmarshal number"));

  Config on_host;
  // Both clients talk to the same fake, so the host changes only the wording of the errors, which
  // then say "on h3".
  on_host.Host = "h3";
  Client remote = NewClient(on_host);
  // The record breaks off in the middle of a string. The checks below pin the start and the end of
  // the message and leave the decoder's own words in between open.
  ctl.replies["list-nodes"] = {R"({"nodes": [{"dravikId": "AB)"};
  auto broken = remote.ListNodes(ctx);
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("could not read dravikctl's answer: "));
  EXPECT_THAT(broken.error().Message(),
              ::testing::EndsWith("(dravikctl list-nodes on h3: not the JSON record expected)"));
  ctl.replies["list-nodes"] = {"", "", 1};
  auto failed = remote.ListNodes(ctx);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "error running dravikctl: no output (dravikctl list-nodes on h3: exit status 1)");
  auto bad_id = remote.CreateNode(ctx, args);
  ASSERT_FALSE(bad_id.ok());
  EXPECT_THAT(bad_id.error().Message(), HasSubstr("(dravikctl create-node on h3: not the JSON record expected)"));
}

// The version may come as a number or as a string with a leading "V", so "V7" reads as 7. An
// answer that cannot be read, or a failed run, counts as 1: a well-formed 12 with exit status 1
// still gives 1. A plain 0 is passed on as 0.
TEST_F(ClientTest, APIVersionReadsBothFormsAndFallsBackToOne) {
  struct Case {
    std::string reply;
    int exit;
    uint64_t want;
  };
  const Case cases[] = {
      {R"({"version": 12})", 0, 12},  {R"({"version": "V7"})", 0, 7},
      {R"({"version": 0})", 0, 0},    {"unknown command", 0, 1},
      {R"({"version": 12})", 1, 1},   {R"({"version": "seven"})", 0, 1},
  };
  for (const Case& c : cases) {
    ctl.api_reply = c.reply;
    ctl.api_exit = c.exit;
    // A client keeps the number it has read, so each case needs a new one; an earlier client would
    // repeat its first answer.
    Client client = NewClient();
    EXPECT_EQ(client.APIVersion(ctx), c.want) << c.reply;
  }
}

TEST_F(ClientTest, CachedVersionIsAskedOnceUnlessTheAnswerWasZero) {
  struct Case {
    std::string reply;
    int exit;
    int want_asks;
  };
  const Case cases[] = {
      {R"({"version": 18})", 0, 1},
      {"", 1, 1},  // a failed lookup counts as version 1, which is kept
      {R"({"version": 0})", 0, 3},
  };
  for (const Case& c : cases) {
    FakeCtl fresh;
    fresh.api_reply = c.reply;
    fresh.api_exit = c.exit;
    Client client(fresh.Get(), {"", "", streams.io.get()});
    // These three operations each need the version. Their own results are ignored, since a low
    // version may refuse them and only the number of lookups matters here. A 0 is not kept, so all
    // three ask again, while 18 and the fallback 1 are asked once.
    client.PrintSyncVars(ctx).error().Ignore();
    client.ShowCluster(ctx).error().Ignore();
    client.UnregisterNode(ctx, {{"AB12"}}).Ignore();
    EXPECT_EQ(fresh.Count("api-version"), c.want_asks) << c.reply;
  }
  // The number asked for itself is the kept one too: the cluster checks,
  // node starts and queriers that ask it on every host ask each host once.
  Client client = NewClient();
  EXPECT_EQ(client.APIVersion(ctx), 18u);
  client.ShowCluster(ctx).error().Ignore();
  EXPECT_EQ(client.APIVersion(ctx), 18u);
  EXPECT_EQ(ctl.Count("api-version"), 1);
}

TEST_F(ClientTest, ConcurrentQueriesShareOneVersionLookup) {
  // Statements of one Querier run in parallel through one client (and its
  // copies); a slow first answer must not make each of them ask again.
  ctl.api_delay = std::chrono::milliseconds(100);
  // The reply is set before the threads start, because the fake reads the map without a lock.
  ctl.replies["query"] = {R"({"columns": ["a"], "rows": [{"a": "1"}]})"};
  Client client = NewClient();
  // A copy must share the version and any lookup under way with its original; if each had its own,
  // the count below would be 2.
  Client copy = client;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  // Even numbers use the original and odd ones the copy, four threads each. The loop variable is
  // captured by value, as it changes while the threads run.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Client& c = i % 2 ? copy : client;
      // The record gives no API version, so each query has to wait for the lookup. The failures
      // are counted in an atomic and checked after the join.
      if (!c.Query(ctx, {"AB12", "select 1", "", std::string("pw")}).ok()) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ctl.Count("api-version"), 1);
  EXPECT_EQ(ctl.Count("query"), 8);
}

// Both versions decide whether the verbose form is used. With 8.1.30 the API version must be at
// least 16: 16 is taken and 15 is not. Some releases are excluded even at API 18: 7.6.3 may use it
// while 7.6.4, 7.6.5 and 7.6.40 may not, and 7.5.1 may while 7.5.13 and 7.5.14 may not.
TEST_F(ClientTest, VerboseRunsAndTheirEnvelope) {
  struct Case {
    std::string version;
    uint64_t api;
    bool verbose;
  };
  const Case cases[] = {
      {"8.1.30", 16, true},  {"8.1.30", 15, false}, {"7.5.13", 18, false}, {"7.5.14", 18, false},
      {"7.6.4", 18, false},  {"7.6.40", 18, false}, {"7.6.5", 18, false},  {"7.6.3", 18, true},
      {"7.5.1", 18, true},
  };
  // The envelope wraps the ordinary answer, here "{}", in base64 and puts the progress messages
  // beside it. In the raw string \n is a JSON escape, so the decoded messages end in a real line
  // break, as the comparison below expects.
  const std::string envelope =
      R"({"output": ")" + base::core::Base64Encode("{}") + R"(", "messages": ["Optimized node AB12\n", "done\n"]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " at API " + std::to_string(c.api));
    FakeCtl fresh;
    fresh.version = c.version;
    fresh.api_reply = R"({"version": )" + std::to_string(c.api) + "}";
    // The fake answers in the form the client is expected to ask for. A client that chose wrongly
    // would also fail to find its messages.
    fresh.replies["optimize"] = {c.verbose ? envelope : "{}"};
    Client client(fresh.Get(), {"", "", streams.io.get()});
    auto messages = client.OptimizeVerbose(ctx, {});
    ASSERT_TRUE(messages.ok()) << messages.error().Message();
    EXPECT_EQ(fresh.Lines().back(), c.verbose ? "--verbose-json optimize" : "optimize");
    if (c.verbose) {
      EXPECT_THAT(*messages, ElementsAre("Optimized node AB12\n", "done\n"));
    } else {
      // Without the verbose form the operation still succeeds and just has no messages to give.
      EXPECT_THAT(*messages, IsEmpty());
    }
  }

  // An empty answer to a verbose run counts as success without messages.
  ctl.replies["start-node"] = {""};
  auto none = NewClient().StartNodeVerbose(ctx, {{}, {}, true});
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_THAT(*none, IsEmpty());

  // The envelope itself is valid JSON, but its output cannot be decoded from base64, and that has
  // to fail the operation.
  ctl.replies["start-node"] = {R"({"output": "not base64!", "messages": []})"};
  EXPECT_FALSE(NewClient().StartNodeVerbose(ctx, {{}, {}, true}).ok());

  // The product version is needed to choose the form of the command, so a failed lookup ends the
  // operation with its error. The count of 2 below comes from the two starts before this one and
  // shows that the node was not started.
  ctl.replies["version"] = {"", "Error: broken\n", 1};
  auto failed = NewClient().StartNodeVerbose(ctx, {{}, {}, true});
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), HasSubstr("Error: broken (dravikctl version: exit status 1)"));
  EXPECT_EQ(ctl.Count("start-node"), 2);
}

// What a host's dravikctl says of its versions is asked once for the
// process, whichever client of the host needs it, until a package change on
// the host: a verbose optimize on a later client is then its one run.
TEST_F(ClientTest, VersionAnswersAreKeptPerHostUntilAPackageChange) {
  // The kept versions belong to the process and not to the fixture, so what other tests left
  // behind is cleared first. The call at the end does the same for the tests that follow.
  ForgetAllVersions();
  ctl.replies["optimize"] = {R"({"output": ")" + base::core::Base64Encode("{}") + R"(", "messages": []})"};
  const std::vector<std::string> asked = {"version", "api-version", "--verbose-json optimize"};
  const std::vector<std::string> kept = {"--verbose-json optimize"};
  struct Case {
    std::string what;
    Config config;
    std::vector<std::string> want;
  };
  // The cases build on one another and must stay in this order. Answers are kept by host and
  // program together, so another program on h1 asks anew. Without a host name nothing is kept from
  // one client to the next, and forgetting h1 leaves h2 as it was.
  const Case cases[] = {
      {"first client of h1", {"", "", nullptr, "h1"}, asked},
      {"another client of h1", {"", "", nullptr, "h1"}, kept},
      {"h2", {"", "", nullptr, "h2"}, asked},
      {"another program on h1", {"/opt/q/dravikctl", "", nullptr, "h1"}, asked},
      {"no host name", {}, asked},
      {"no host name again", {}, asked},
      {"h1 once more", {"", "", nullptr, "h1"}, kept},
      {"h1 after a package change", {"", "", nullptr, "h1"}, asked},
      {"h2 after h1's package change", {"", "", nullptr, "h2"}, kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The step is tied to the text of the case, so the two strings have to be changed together.
    if (c.what == "h1 after a package change") ForgetVersions("h1");
    const size_t before = ctl.Calls().size();
    auto messages = NewClient(c.config).OptimizeVerbose(ctx, {});
    ASSERT_TRUE(messages.ok()) << messages.error().Message();
    std::vector<std::string> lines = ctl.Lines();
    // All cases share one fake, so the calls made before this case are cut off. After the first
    // case there are three, and the second compares only what follows them.
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    EXPECT_EQ(lines, c.want);
  }
  ForgetAllVersions();
}

// A dravikctl that cannot take a root password at creation must not create
// (and start) the node without one.
TEST_F(ClientTest, CreateNodeWithAPasswordBelowVersionTwoIsRefused) {
  const std::string want =
      "the installed dravikctl cannot set a root password when it creates a node: create the node "
      "without a root password and then set one with change-root-password, or upgrade the "
      "quarneldb-server package";
  struct Case {
    std::string api_reply;
    int api_exit;
  };
  // A reported version 1, a failed lookup and an answer that is no JSON all count as version 1,
  // which is too old for a password at creation.
  for (const Case& c : {Case{R"({"version": 1})", 0}, Case{"", 1}, Case{"nonsense", 0}}) {
    FakeCtl fresh;
    fresh.api_reply = c.api_reply;
    fresh.api_exit = c.api_exit;
    Client client(fresh.Get(), {"", "", streams.io.get()});
    CreateNodeArgs args;
    args.Port = 3306;
    args.Password = "secret";
    auto id = client.CreateNode(ctx, args);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().Message(), want);
    // The refusal comes right after the lookup: no key is fetched and no node is created.
    EXPECT_THAT(fresh.Lines(), ElementsAre("api-version"));

    // An empty password asks for nothing that the old protocol lacks.
    args.Password = "";
    ASSERT_TRUE(client.CreateNode(ctx, args).ok());
    EXPECT_EQ(fresh.Lines().back(), "create-node --port 3306");
  }
  // The refusal is told through the returned error alone; nothing is printed as well.
  EXPECT_THAT(streams.out->str(), IsEmpty());
}

TEST_F(ClientTest, KeyFailureEndsTheOperationBeforeItsSubcommand) {
  // The two operations get their key from different subcommands, and each is broken in its own
  // way: this one fails to run, and the next succeeds but returns text that is not base64.
  ctl.replies["print-secure-key"] = {"", "Error: no key\n", 1};
  ctl.replies["upsert-secure-key"] = {R"({"secure": "%%%"})"};
  Client client = NewClient();
  base::core::Error err = client.AddAggregator(ctx, {"h2", 0, "", "pw"});
  EXPECT_EQ(err.Message(),
            "failed to encrypt password: error running dravikctl: Error: no key (dravikctl "
            "print-secure-key: exit status 1)");
  RegisterNodeArgs args;
  args.ConfigPath = "/n.cnf";
  args.Password = "pw";
  auto id = client.RegisterNode(ctx, args);
  ASSERT_FALSE(id.ok());
  EXPECT_THAT(id.error().Message(),
              ::testing::StartsWith("failed to encrypt password: could not base64 decode bytes: "));
  // Neither "add-aggregator" nor "register-node" appears, so a password that could not be sealed
  // stops the operation and is not sent in clear.
  EXPECT_THAT(ctl.Lines(), ElementsAre("print-secure-key", "upsert-secure-key"));
}

// At -vvv, in the output and in every error no password and no key shows,
// even where dravikctl echoes them.
TEST_F(ClientTest, PasswordsAndTheKeyNeverShowInClear) {
  streams.io->SetVerbosity(3);
  const std::string key64 = base::core::Base64Encode(kKey);
  // The real logger stands in front of the fake, so command lines are logged as in a normal run.
  // The second entry ignores the commander it is given and ends the chain.
  auto commander = base::proc::NewCommander(
      {base::proc::Logger(base::io::LogfTo(*streams.io)), [&](base::proc::Commander) { return ctl.Get(); }});
  Client client(commander, {"", "", streams.io.get()});

  // The password is echoed on both streams, and both go into the error message, so each has to be
  // masked.
  ctl.replies["query"] = {"echo: --password sql-secret\n", "Error 1045: sql-secret denied\n", 1};
  auto rows = client.Query(ctx, {"AB12", "SELECT 1", "", "sql-secret"});
  ASSERT_FALSE(rows.ok());
  EXPECT_THAT(rows.error().Message(), Not(HasSubstr("sql-secret")));
  EXPECT_THAT(rows.error().Message(), HasSubstr("stdout: echo: --password *****"));

  // The key is echoed too. The client fetched it a moment earlier to seal the new password, so
  // both words must come out as "*****".
  ctl.replies["change-root-password"] = {"", "Error: rejected root-secret " + key64 + "\n", 1};
  base::core::Error err = client.ChangeRootPassword(ctx, {{}, true, std::string("root-secret")});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), Not(HasSubstr("root-secret")));
  EXPECT_THAT(err.Message(), Not(HasSubstr(key64)));
  EXPECT_THAT(err.Message(), HasSubstr("error running dravikctl: Error: rejected ***** *****"));

  auto key = client.PrintSecureKey(ctx);
  ASSERT_TRUE(key.ok());
  // This prints straight to the streams, not through the client. Secrets that the client has met
  // must stay masked in whatever the program writes there later.
  ASSERT_FALSE(streams.io->Println("key " + key64 + " pw sql-secret root-secret"));

  const std::string all = streams.out->str() + streams.log->str();
  // This proves that the logger was at work. With an empty log, the checks that no secret shows
  // would pass without testing anything.
  EXPECT_THAT(all, HasSubstr("Running command #"));
  EXPECT_THAT(all, HasSubstr("key ***** pw ***** *****"));
  for (const std::string& secret : {std::string("sql-secret"), std::string("root-secret"), key64}) {
    EXPECT_THAT(all, Not(HasSubstr(secret)));
  }
}

TEST_F(ClientTest, WarningsForFlagsThatOlderVersionsLack) {
  // Version 11 has neither of the two flags, so the client drops them with a warning each and goes
  // on with the registration.
  ctl.api_reply = R"({"version": 11})";
  Client client = NewClient();
  RegisterNodeArgs args;
  args.ConfigPath = "/n.cnf";
  args.ReadOnlyCnf = true;
  args.SslFipsMode = "ON";
  ASSERT_TRUE(client.RegisterNode(ctx, args).ok());
  // The flags must be absent from the command line as well, since this dravikctl does not know
  // them.
  EXPECT_EQ(ctl.Lines().back(), "register-node --dravik-config /n.cnf");
  EXPECT_EQ(streams.out->str(),
            "WARNING: the '--read-only-cnf' flag will be ignored as it's not supported by the "
            "installed version of `dravik-server`. To use it, update the `dravik-server package` "
            "to a later patch version\n"
            "WARNING: the '--ssl-fips-mode' flag will be ignored as it's not supported by the "
            "installed version of `dravik-server`. To use it, update the `dravik-server package` "
            "to a later patch version\n");
}

// This runs real commands on the machine, so it needs /bin/sh and a PATH on which "sh" is found.
// It covers a full path and a bare name, once present and once absent for each.
TEST(BinaryExistsTest, LooksTheProgramUpOnTheHost) {
  base::proc::Commander local = base::proc::NewCommander({base::proc::Execer});
  base::io::NoOp quiet;
  auto ctx = base::core::Context::Background();
  struct Case {
    std::string binary;
    bool want;
  };
  for (const Case& c : {Case{"/bin/sh", true}, Case{"sh", true}, Case{"/nonexistent/dravikctl", false},
                        Case{"traskel-no-such-program", false}}) {
    Client client(local, {c.binary, "", &quiet});
    EXPECT_EQ(client.BinaryExists(ctx), c.want) << c.binary;
  }
}

}  // namespace
}  // namespace traskel::db::dravikctl::client
