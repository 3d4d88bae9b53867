/*
 * Checks the reading, writing and locating of both files at two levels. The first tests work on
 * literal text and an in-memory file system, so they pin exact output, path joining and the order
 * of candidates. The fixture at the end runs a separate simulator program in a temporary
 * directory, and files pass back and forth: the simulator writes, this library reads and rewrites,
 * and the simulator must still accept the result. Passwords are sealed and opened with the key
 * stored in the node metadata file, which shows that the key survives the exchange as well.
 */
#include "db/dravikctl/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/stream.h"
#include "base/fs/userinfo.h"
#include "base/proc/exec.h"
#include "tests/support/temp_dir.h"

namespace traskel::db::dravikctl::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each row is parsed as if it had been read from "/opt/x/dravikctl.hcl"; that file need not exist,
// because the path serves just to supply the directory.
TEST(LoadConfigFileTest, RelativePathsAreTakenFromTheFilesDirectory) {
  struct Case {
    std::string text;
    std::string node_metadata, install_dir, ssl_ca, user;
    bool stderr_logging = false;
  };
  // Joined to "/opt/x", "../data" climbs to "/opt/data" and "./a//b/../nodes.hcl" shrinks to
  // "/opt/x/a/nodes.hcl", while the absolute "/etc/ssl/ca.pem" passes unchanged. The last two rows
  // show that a file without keys, and even an empty text with no version line, parse to empty
  // fields rather than to "/opt/x".
  const Case cases[] = {
      {"version = 1\n\nnodeMetadataFile = \"nodes/nodes.hcl\"\ndefaultInstallDir = \"../data\"\n"
       "sslCaFile = \"/etc/ssl/ca.pem\"\nuser = \"dravik\"\ndravikStderrLogging = true\n",
       "/opt/x/nodes/nodes.hcl", "/opt/data", "/etc/ssl/ca.pem", "dravik", true},
      {"version = 1\n\nnodeMetadataFile = \"./a//b/../nodes.hcl\"\nsslCaFile = \"ca.pem\"\n",
       "/opt/x/a/nodes.hcl", "", "/opt/x/ca.pem", ""},
      {"version = 1\n", "", "", "", ""},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto config = LoadConfigFileFromBytes(c.text, "/opt/x/dravikctl.hcl");
    ASSERT_TRUE(config.ok()) << c.text << config.error().Message();
    EXPECT_EQ(config->NodeMetadataFile, c.node_metadata) << c.text;
    EXPECT_EQ(config->DefaultInstallDir, c.install_dir) << c.text;
    EXPECT_EQ(config->SslCaFile, c.ssl_ca) << c.text;
    EXPECT_EQ(config->User, c.user) << c.text;
    EXPECT_EQ(config->StderrLogging, c.stderr_logging) << c.text;
  }
  // The block opened here is never closed, so the parser's error has to come back instead of a
  // partly filled configuration.
  EXPECT_FALSE(LoadConfigFileFromBytes("version = 1\nuser = {\n", "/opt/x/dravikctl.hcl").ok());
}

TEST(ConfigFileTest, WrittenFilesLeaveOutWhatIsEmptyAndReadBack) {
  ConfigFileV1 config;
  config.NodeMetadataFile = "/var/lib/dravik/nodes.hcl";
  config.User = "dravik";
  auto text = ConfigFile().Marshal(config);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // The whole text is compared, which fixes the version header, the blank line after it, the key
  // order given by HclFields and the absence of the three unset keys.
  EXPECT_EQ(*text,
            "version = 1\n\nnodeMetadataFile = \"/var/lib/dravik/nodes.hcl\"\nuser = \"dravik\"\n");
  config.DefaultInstallDir = "/var/lib/dravik";
  config.SslCaFile = "/etc/ssl/ca.pem";
  config.StderrLogging = true;
  text = ConfigFile().Marshal(config);
  ASSERT_TRUE(text.ok());
  // The paths written above are absolute, so reading them as if from "/etc/dravik" must not alter
  // them.
  auto back = LoadConfigFileFromBytes(*text, "/etc/dravik/dravikctl.hcl");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->NodeMetadataFile, config.NodeMetadataFile);
  EXPECT_EQ(back->DefaultInstallDir, config.DefaultInstallDir);
  EXPECT_EQ(back->SslCaFile, config.SslCaFile);
  EXPECT_EQ(back->User, config.User);
  EXPECT_TRUE(back->StderrLogging);
}

TEST(StateFileTest, NodesWithAndWithoutPasswordsReadBack) {
  StateFileV1 state;
  state.Secure = base::core::Base64Encode(std::string(32, 'k'));
  // The two nodes cover opposite cases: a password with no marker, then a marker with no password.
  // The blob is stored text here; nothing in this test decrypts it.
  state.Nodes.push_back({"/var/lib/dravik/a/dravik.cnf", base::crypto::EncryptedBlob{"c2VhbGVk"}, ""});
  state.Nodes.push_back({"/var/lib/dravik/b/dravik.cnf", std::nullopt, "Creating"});
  auto text = StateFile().Marshal(state);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_THAT(*text, HasSubstr("cipherText = \"c2VhbGVk\""));
  EXPECT_THAT(*text, HasSubstr("transactionMarker = \"Creating\""));
  // Looks for the key with an empty value, since the key itself does appear once, for the second
  // node.
  EXPECT_EQ(text->find("transactionMarker = \"\""), std::string::npos);
  auto back = StateFile().UnmarshalAs<StateFileV1>(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ((*back)->Secure, state.Secure);
  ASSERT_EQ((*back)->Nodes.size(), 2u);
  EXPECT_EQ((*back)->Nodes[0].DravikConfigPath, state.Nodes[0].DravikConfigPath);
  EXPECT_EQ((*back)->Nodes[0].Password, state.Nodes[0].Password);
  EXPECT_EQ((*back)->Nodes[0].TransactionMarker, "");
  // An absent password must come back as absent, not as a blob with empty text.
  EXPECT_EQ((*back)->Nodes[1].Password, std::nullopt);
  EXPECT_EQ((*back)->Nodes[1].TransactionMarker, "Creating");
}

TEST(PathsTest, DefaultCandidates) {
  Paths paths;
  // The trailing slash is deliberate: the candidates must neither double it nor let it disturb the
  // step up to "/opt/quarneldb".
  paths.RootPath = "/opt/quarneldb/server-8.1/";
  EXPECT_THAT(paths.GetDefaultConfigPaths(),
              ElementsAre("/etc/dravik/dravikctl.hcl", "/opt/quarneldb/server-8.1/dravikctl.hcl",
                          "/opt/quarneldb/dravikctl.hcl"));
  EXPECT_THAT(paths.GetDefaultNodeMetadataPaths(),
              ElementsAre("/var/lib/dravik/nodes.hcl", "/opt/quarneldb/server-8.1/nodes/nodes.hcl",
                          "/opt/quarneldb/nodes/nodes.hcl"));
  EXPECT_THAT(paths.GetDefaultInstallDirPaths(),
              ElementsAre("/var/lib/dravik", "/opt/quarneldb/server-8.1/nodes", "/opt/quarneldb/nodes"));
  // Without a root the two package candidates become relative paths and do not turn into
  // "/dravikctl.hcl".
  paths.RootPath = "";
  EXPECT_THAT(paths.GetDefaultConfigPaths(),
              ElementsAre("/etc/dravik/dravikctl.hcl", "dravikctl.hcl", "../dravikctl.hcl"));
  EXPECT_THAT(paths.GetDefaultNodeMetadataPaths(),
              ElementsAre("/var/lib/dravik/nodes.hcl", "nodes/nodes.hcl", "../nodes/nodes.hcl"));
  EXPECT_THAT(paths.GetDefaultInstallDirPaths(),
              ElementsAre("/var/lib/dravik", "nodes", "../nodes"));
}

TEST(PathsTest, ResolutionTakesTheFirstOverrideAloneElseTheFirstExistingDefault) {
  const std::vector<std::string> defaults = {"/d1", "/d2"};
  EXPECT_THAT(GetResolutionPaths({}, defaults), ElementsAre("/d1", "/d2"));
  // The blanks are skipped and "/o3" wins; "/o4" is dropped too, so a later override is no
  // fallback for an earlier one.
  EXPECT_THAT(GetResolutionPaths({"", "", "/o3", "/o4"}, defaults), ElementsAre("/o3"));
  EXPECT_THAT(GetResolutionPaths({"", ""}, defaults), ElementsAre("/d1", "/d2"));

  std::unique_ptr<base::fs::Fs> fs = base::fs::NewMemFs();
  // An Error tests true when it holds a failure, hence ASSERT_FALSE for success. This layout makes
  // the configuration match at its third candidate, above the root, and the install directory at
  // its second, inside it.
  ASSERT_FALSE(fs->MkdirAll("/opt/q/bin/nodes", 0755));
  ASSERT_FALSE(base::fs::WriteFile(*fs, "/opt/q/dravikctl.hcl", "version = 1\n", 0644));
  Paths paths;
  paths.RootPath = "/opt/q/bin";
  ASSERT_FALSE(paths.ResolveConfigPath(*fs));
  EXPECT_EQ(paths.ConfigPath, "/opt/q/dravikctl.hcl");
  ASSERT_FALSE(paths.ResolveDefaultInstallDirPath(*fs));  // a directory qualifies
  EXPECT_EQ(paths.DefaultInstallDir, "/opt/q/bin/nodes");

  // The default file still exists, yet the message names the override alone, and the path resolved
  // earlier stays in ConfigPath.
  base::core::Error err = paths.ResolveConfigPath(*fs, {"", "/etc/other.hcl"});
  EXPECT_EQ(err.Message(),
            "Failed to locate the following files: /etc/other.hcl. Please make sure that at least "
            "one of these files exists and is accessible to the current user.");
  EXPECT_EQ(paths.ConfigPath, "/opt/q/dravikctl.hcl");
  // The directory "/opt/q/bin/nodes" exists but holds no "nodes.hcl", so all three candidates fail
  // and each is named in the message.
  err = paths.ResolveNodeMetadataPath(*fs);
  EXPECT_THAT(err.Message(), HasSubstr("/var/lib/dravik/nodes.hcl"));
  EXPECT_THAT(err.Message(), HasSubstr("/opt/q/bin/nodes/nodes.hcl"));
  EXPECT_THAT(err.Message(), HasSubstr("/opt/q/nodes/nodes.hcl"));
  EXPECT_THAT(paths.NodeMetadataFile, IsEmpty());
}

// The files as the simulated dravikctl writes and reads them: written
// independently, it catches a misreading of either layout.
class SimulatedFilesTest : public ::testing::Test {
 protected:
  // Output and outcome of one finished program; `out` holds standard output followed by standard
  // error, so a failed assertion can print both.
  struct Ran {
    std::string out;
    base::core::Error error;
  };
  Ran Run(const std::string& program, std::vector<std::string> args) {
    base::proc::CmdPtr cmd = comm_(base::core::Context::Background(), program, args);
    auto out = std::make_shared<base::core::StringWriter>();
    auto err = std::make_shared<base::core::StringWriter>();
    cmd->SetStdout(out);
    cmd->SetStderr(err);
    base::proc::RunResult result = cmd->Run();
    return {out->str() + err->str(), result.err};
  }
  Ran Ctl(std::vector<std::string> args) {
    // These options go in front of the subcommand: Ctl({"env"}) runs dravikctl with --json --yes
    // --config, the path, then env. The JSON output is what the tests parse.
    args.insert(args.begin(), {"--json", "--yes", "--config", config_});
    return Run(dir_ / "dravikctl", args);
  }

  // Prepares the host first and then installs the dravikctl that Ctl runs. A failed assertion here
  // makes the framework skip the test body, though TearDown still runs.
  void SetUp() override {
    // getpwuid returns null when the user id has no account entry, as can happen in a container;
    // "root" then stands in.
    struct passwd* pw = getpwuid(geteuid());
    Ran init = Run(sim_, {"init-host", "--settings", dir_ / "settings.json", "--config", config_,
                          "--user", pw ? pw->pw_name : "root"});
    ASSERT_FALSE(init.error) << init.out;
    Ran install = Run(sim_, {"install", "--bin", dir_ / "dravikctl", "--settings", dir_ / "settings.json"});
    ASSERT_FALSE(install.error) << install.out;
  }
  // The outcome is dropped so that a failed cleanup does not fail a test that passed.
  void TearDown() override { Run(sim_, {"stop-all", "--settings", dir_ / "settings.json"}).error.Ignore(); }

  // Must stay ahead of config_, whose initializer uses it: members are initialized in the order of
  // their declaration.
  tests::support::TempDir dir_;
  const std::string config_ = dir_ / "etc/dravikctl.hcl";
  const std::string sim_ = tests::support::SourceDir() + "/tests/world/dravikctl/dravik-sim";
  base::proc::Commander comm_ = base::proc::NewCommander({base::proc::Execer});
  std::unique_ptr<base::fs::Fs> fs_ = base::fs::NewOsFs();
  base::fs::UserInfo user_ = base::fs::GetCurrentUserInfo();
};

TEST_F(SimulatedFilesTest, BothFilesReadAndWrittenLikeTheNodeControlProgram) {
  auto text = base::fs::ReadFile(*fs_, config_);
  ASSERT_TRUE(text.ok());
  auto config = LoadConfigFileFromBytes(*text, config_);
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->NodeMetadataFile, dir_ / "lib/nodes.hcl");
  // Byte equality needs the simulator's paths to be absolute already, because loading would
  // rewrite relative ones and the marshalled text would then differ.
  EXPECT_EQ(*ConfigFile().Marshal(*config), *text);

  // The key of a fresh host seals a password that dravikctl accepts.
  const std::string nodes_path = config->NodeMetadataFile;
  auto state = StateFile().LoadFromDiskAs<StateFileV1>(*fs_, nodes_path);
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_THAT((*state)->Nodes, IsEmpty());
  auto key = base::core::Base64Decode((*state)->Secure);
  ASSERT_TRUE(key.ok());
  // The file holds the key as base64; decoded, it must be the 32 bytes that AES-256 takes.
  ASSERT_EQ(key->size(), 32u);
  auto sealed = base::crypto::Encrypt("node-Pw-3", *key, base::crypto::Cipher::AES256);
  ASSERT_TRUE(sealed.ok());
  // The password is handed over already sealed, so this succeeds when the simulator accepts what
  // Encrypt produced under the host's key.
  Ran created = Ctl({"create-node", "--no-start", "--port", "3306", "--secure-password", sealed->CipherText});
  ASSERT_FALSE(created.error) << created.out;
  auto id = base::core::ParseJson(created.out);
  ASSERT_TRUE(id.ok());

  // Read again because create-node changed the file on disk; the earlier object still has no
  // nodes.
  state = StateFile().LoadFromDiskAs<StateFileV1>(*fs_, nodes_path);
  ASSERT_TRUE(state.ok()) << state.error().Message();
  ASSERT_EQ((*state)->Nodes.size(), 1u);
  // Refers into `state`, so `state` must not be reassigned while `node` is in use.
  const StateFileNodeV1& node = (*state)->Nodes[0];
  EXPECT_TRUE(base::fs::Exists(*fs_, node.DravikConfigPath)) << node.DravikConfigPath;
  EXPECT_EQ(node.TransactionMarker, "");
  ASSERT_TRUE(node.Password.has_value());
  EXPECT_EQ(*base::crypto::Decrypt(*node.Password, *key, base::crypto::Cipher::AES256), "node-Pw-3");

  // Written back by this side, the node and its password stay dravikctl's.
  base::core::Error saved = StateFile().SaveToDisk(*fs_, nodes_path, &user_, **state);
  ASSERT_FALSE(saved) << saved.Message();
  Ran listed = Ctl({"list-nodes"});
  ASSERT_FALSE(listed.error) << listed.out;
  // The id came from create-node, before the file was rewritten here; finding it in the list shows
  // the node is still known.
  EXPECT_THAT(listed.out, HasSubstr((*id)["dravikId"].get<std::string>()));
  Ran printed = Ctl({"print-secure-node-password", "--dravik-id", (*id)["dravikId"].get<std::string>()});
  ASSERT_FALSE(printed.error) << printed.out;
  auto blob = base::core::ParseJson(printed.out);
  ASSERT_TRUE(blob.ok());
  // Opens the simulator's printed blob with the key read before the rewrite, so a changed key or a
  // damaged password would show up here.
  auto plain = base::crypto::Decrypt(base::crypto::EncryptedBlob{(*blob)["cipherText"].get<std::string>()}, *key,
                                     base::crypto::Cipher::AES256);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(*plain, "node-Pw-3");

  // A configuration file with relative paths reads as dravikctl reads it.
  ConfigFileV1 relative;
  // The configuration sits in "etc" under the temporary directory, so "../lib/nodes.hcl" leads to
  // "lib/nodes.hcl" beside it, the metadata file already in use.
  relative.NodeMetadataFile = "../lib/nodes.hcl";
  relative.DefaultInstallDir = "../lib";
  relative.User = config->User;
  ASSERT_FALSE(ConfigFile().SaveToDisk(*fs_, config_, &user_, relative));
  Ran env = Ctl({"env"});
  ASSERT_FALSE(env.error) << env.out;
  auto env_json = base::core::ParseJson(env.out);
  ASSERT_TRUE(env_json.ok());
  auto reread = LoadConfigFileFromBytes(*base::fs::ReadFile(*fs_, config_), config_);
  ASSERT_TRUE(reread.ok());
  // Both sides resolve the same relative text on their own and must agree.
  EXPECT_EQ((*env_json)["nodeMetadataFile"].get<std::string>(), reread->NodeMetadataFile);
  EXPECT_EQ((*env_json)["defaultInstallDir"].get<std::string>(), reread->DefaultInstallDir);
  // Agreement alone could hide a shared mistake, so the result is also held against the absolute
  // path known from the start.
  EXPECT_EQ(reread->NodeMetadataFile, nodes_path);
}

}  // namespace
}  // namespace traskel::db::dravikctl::config
