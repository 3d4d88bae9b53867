/*
 * Checks the root command twice over: in this process, with an environment built from fakes, and
 * as built programs started through `env`. The in-process tests fill `extra_` and `commands_`,
 * hand a command line to the fixture's `Run`, and then read the output, the environment and the
 * count of initialisations it left in the fixture. `Run` builds a new environment and root for
 * each line, while the filesystem and the variables carry over, so one line can see files that an
 * earlier one wrote. The process tests give the program a small environment rooted in a temporary
 * directory and judge it by exit status, standard output and standard error. Smaller groups check
 * the escaping of zsh descriptions and the in-process session that other tests use.
 */
#include "cli/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "base/core/interrupt.h"
#include "base/core/stream.h"
#include "base/flags/text.h"
#include "base/flags/value.h"
#include "base/io/manager.h"
#include "base/proc/exec.h"
#include "base/proc/fake_commander_testing.h"
#include "base/proc/look_path.h"
#include "base/proc/xdg/xdg_testing.h"
#include "cli/completion.h"
#include "cli/shape.h"
#include "tests/support/bash_completion.h"
#include "tests/support/program_session.h"
#include "tests/support/temp_dir.h"

namespace traskel::cli {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// What the bash completion script of "plenk-test" offers for `line`.
std::string BashCompletes(const std::string& script, const std::string& line) {
  return tests::support::BashCompletes(script, "plenk-test", line);
}

// A program "plenk-test" over a filesystem in memory (or the real one) whose
// XDG variables are answered by a fake `printenv`.
class RootTest : public ::testing::Test {
 protected:
  // The fake is given the address of `vars_`, so a test sets other variables by assigning to the
  // map before it calls `Run`. Members are built in the order they are declared, so `vars_` must
  // stay declared above `fake_`.
  RootTest() : fake_(base::proc::xdg::testing::FakePrintenv(&vars_)) {}

  // Runs one command line; the environment is closed afterwards.
  base::core::Error Run(const std::vector<std::string>& args) {
    // The writers live as long as the fixture and are shared with each run's output manager.
    // Emptying them here makes `out_->str()` show the last command line alone.
    out_->clear();
    log_->clear();
    // Replacing the environment destroys that of the run before. The new one stays in the fixture
    // after it is closed, so a test can still read its paths, format and verbosity until the next
    // `Run`.
    env_ = std::make_unique<model::env::Env>();
    env_->Fs = fs_;
    env_->Io = std::shared_ptr<base::io::Manager>(
        base::io::NewManager(std::make_shared<base::core::StringReader>(""), out_, log_));
    env_->State = std::make_shared<model::config::StateManager>();
    env_->Exec = fake_.Get();
    env_->Version = "1.13.2";
    env_->CommitHash = "abc123";
    // Counts the initialisations of this run alone. `last_cmd_` is not reset: after a run that
    // initialises nothing it still holds the command of an earlier one.
    inits_ = 0;
    // The initialiser given to the root notes the call and then does the real work. It counts
    // before it delegates, so an initialisation that fails is counted too.
    Root root = MakeRootCmd({"plenk-test", "plenk-test tests the root", ""})(
        *env_, [this](model::env::Env& env, model::env::EnvOptions& options, const model::env::CmdID& cmd) {
          ++inits_;
          last_cmd_ = cmd;
          return model::env::InitEnvFromOptions(env, options, cmd);
        });
    // The order matters to the tests: shared commands first, then `extra_`, then `commands_`. An
    // extra command named "version" therefore meets a name already taken, and the exception leaves
    // `Run` before anything is executed.
    AddCommonCommands(*env_, root);
    for (const CommandSpec& spec : extra_) root.AddCommand(root.App(), spec);
    // `commands_` holds functions that make commands, not commands, so a test that calls `Run`
    // several times gets a newly made one each time.
    for (const auto& make : commands_) AddCommand(root, make());
    return ExecuteAndClose(*env_, root, args);
  }

  // Kept across the runs of one test: a state file written by the first line is there for the
  // second. Tests whose results a real shell has to read replace it with the operating system's
  // filesystem.
  std::shared_ptr<base::fs::Fs> fs_ = base::fs::NewMemFs();
  std::shared_ptr<base::core::StringWriter> out_ = std::make_shared<base::core::StringWriter>();
  std::shared_ptr<base::core::StringWriter> log_ = std::make_shared<base::core::StringWriter>();
  std::map<std::string, std::string> vars_ = {{"HOME", "/home/t"},
                                              {"XDG_CONFIG_HOME", "/x/config"},
                                              {"XDG_DATA_HOME", "/x/data"},
                                              {"XDG_CACHE_HOME", "/x/cache"},
                                              {"XDG_RUNTIME_DIR", "/x/run"}};
  base::proc::FakeCommander fake_;
  std::unique_ptr<model::env::Env> env_;
  int inits_ = 0;
  std::string last_cmd_;
  std::vector<CommandSpec> extra_;  // added after the common commands
  std::vector<std::function<Command()>> commands_;  // made and added after those
};

// No words at all is not the same as `--help`: the bare root initialises the environment, under
// the program's name as command ID, and then prints its help. A line with `--help` leaves `inits_`
// at 0.
TEST_F(RootTest, BareRootInitialisesAndPrintsHelp) {
  base::core::Error err = Run({});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(inits_, 1);
  EXPECT_EQ(last_cmd_, "plenk-test");
  EXPECT_THAT(out_->str(), AllOf(HasSubstr("plenk-test tests the root"), HasSubstr("env"),
                                 HasSubstr("--state-file"), Not(HasSubstr("completion"))));
  // Closing removes the directory but leaves its path in the environment, which is what lets the
  // next line look for it.
  EXPECT_FALSE(env_->Paths.SessionDir.empty());
  EXPECT_FALSE(base::fs::Exists(*fs_, env_->Paths.SessionDir)) << "removed on close";
}

// "zeta" is added before "alpha", and both after the shared commands, so a listing in the order of
// adding would fail the check for sorted names.
TEST_F(RootTest, HelpListsSubcommandsByName) {
  for (const char* name : {"zeta", "alpha", "hidden"}) {
    CommandSpec spec;
    spec.Use = name;
    spec.ShortHelp = std::string("Does ") + name;
    spec.Hidden = std::string(name) == "hidden";
    extra_.push_back(spec);
  }
  ASSERT_FALSE(Run({"--help"}));
  const std::string help = out_->str();
  std::vector<size_t> at;
  for (const char* line : {"  alpha ", "  env ", "  state ", "  version ", "  zeta "}) {
    // The blanks around each name tie the match to the listing's own column. "Does alpha" in the
    // help text has one blank before the word, not two, and so is not taken for the entry.
    at.push_back(help.find(line));
    ASSERT_NE(at.back(), std::string::npos) << line << " in\n" << help;
  }
  // The offsets were gathered in alphabetical order of the names, so they rise only if the help
  // lists the names in that order.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << help;
  EXPECT_THAT(help, Not(HasSubstr("hidden")));
}

// A use line that names the command's arguments ("copy SOURCE... TARGET")
// is its usage, word for word; the command is called by its first word.
TEST_F(RootTest, AUseLineWithArgumentsIsTheUsage) {
  std::vector<std::string> got;
  // The values follow the order of the fields of `CommandSpec`: use, short help, long help,
  // action, hidden, arguments allowed, flags. A field put in between there would shift them here.
  CommandSpec copy{"copy SOURCE... TARGET",
                   "Copies",
                   "",
                   [] { return base::core::Error(); },
                   false,
                   true,
                   [&got](CLI::App& cmd) {
                     cmd.add_option("--deep", "Deeply");
                     cmd.add_option("names", got, "")->type_name("");
                   }};
  // With a single word in its use line, the command leaves the rest of the usage to the framework,
  // which then shows the positional "names" itself as `[names...]`.
  CommandSpec plain{"plain",
                    "Plain",
                    "",
                    [] { return base::core::Error(); },
                    false,
                    false,
                    [&got](CLI::App& cmd) { cmd.add_option("names", got, "")->type_name(""); }};
  extra_ = {copy, plain};
  ASSERT_FALSE(Run({"copy", "--help"}));
  EXPECT_THAT(out_->str(), AllOf(HasSubstr("Usage: plenk-test copy SOURCE... TARGET [OPTIONS]\n"),
                                 Not(HasSubstr("Positionals:")), Not(HasSubstr("names"))));
  ASSERT_FALSE(Run({"plain", "--help"}));
  EXPECT_THAT(out_->str(), HasSubstr("Usage: plenk-test plain [OPTIONS] [names...]\n"));
  ASSERT_FALSE(Run({"copy", "a", "b"}));
  EXPECT_THAT(got, ::testing::ElementsAre("a", "b"));
}

// Two commands of one name under one parent are a mistake of the program,
// refused when the second is added.
TEST_F(RootTest, ANameTakenTwiceUnderOneParentIsRefused) {
  struct Case {
    std::vector<std::string> names;  // added after the common commands
    bool refused;
  };
  // The cases cover a clash with a shared command as well as one between two extras, and "alpha",
  // "beta", "alpha" shows that the two need not be neighbours.
  for (const Case& c : std::vector<Case>{{{"alpha", "beta"}, false},
                                         {{"alpha", "alpha"}, true},
                                         {{"version"}, true},
                                         {{"alpha", "beta", "alpha"}, true}}) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    extra_.clear();
    for (const std::string& name : c.names) {
      CommandSpec spec;
      spec.Use = name;
      extra_.push_back(spec);
    }
    if (c.refused) {
      // The refusal is an exception thrown while the tree is built, not an error returned by the
      // execution, so it has to be caught around the whole of `Run`.
      EXPECT_THROW(Run({"--help"}), CLI::OptionAlreadyAdded);
    } else {
      EXPECT_FALSE(Run({"--help"}));
    }
  }
}

TEST_F(RootTest, HelpOnEveryCommand) {
  // The empty string stands for the root, whose line is the flag alone. "completion" belongs here
  // although no listing shows it: being hidden does not take its own help away.
  for (const std::string cmd : {"", "env", "state", "version", "completion"}) {
    SCOPED_TRACE(cmd);
    for (const char* flag : {"--help", "-h"}) {
      std::vector<std::string> args;
      if (!cmd.empty()) args.push_back(cmd);
      args.push_back(flag);
      ASSERT_FALSE(Run(args));
      EXPECT_THAT(out_->str(), HasSubstr("Help for " + (cmd.empty() ? "plenk-test" : cmd)));
      EXPECT_EQ(inits_, 0) << "help initialises nothing";
    }
  }
}

// A start adds the flags of the commands its words name only; the others
// are listed by name and help text.
TEST_F(RootTest, OnlyNamedCommandsGetTheirFlags) {
  // Lives across the runs and adds up. Had running `draw` also built `paint`, the count for
  // `paint` would be 2 by the time both have run.
  std::map<std::string, int> built;
  for (const char* name : {"paint", "draw"}) {
    extra_.push_back({name, std::string("Does ") + name, "", [] { return base::core::Error(); }, false, false,
                      [&built, name](CLI::App& cmd) {
                        ++built[name];
                        cmd.add_option("--" + std::string(name) + "-size", "The size");
                      }});
  }
  // paint's long help is made when its help is shown.
  int long_helps = 0;
  // `front()` is `paint`, the first name of the loop. This has to follow the loop, since it
  // changes the spec already stored in `extra_`.
  extra_.front().MakeLongHelp = [&long_helps] {
    ++long_helps;
    return std::string("How to paint");
  };
  ASSERT_FALSE(Run({"--help"}));
  EXPECT_THAT(out_->str(), AllOf(HasSubstr("Does paint"), HasSubstr("Does draw")));
  EXPECT_THAT(built, IsEmpty());

  ASSERT_FALSE(Run({"draw", "--draw-size", "3"}));
  ASSERT_FALSE(Run({"paint", "--paint-size", "3"}));
  EXPECT_EQ(built, (std::map<std::string, int>{{"draw", 1}, {"paint", 1}}));
  // Both commands have run by now, so this shows that an ordinary run does not pay for the long
  // help; only the `-h` below raises the count to 1.
  EXPECT_EQ(long_helps, 0);

  ASSERT_FALSE(Run({"paint", "-h"}));
  EXPECT_THAT(out_->str(), AllOf(HasSubstr("--paint-size"), HasSubstr("Help for paint"),
                                 HasSubstr("How to paint"), Not(HasSubstr("--draw-size"))));
  EXPECT_EQ(long_helps, 1);
  // A misspelt flag still belongs to a command that was named, so that command's flags have been
  // added and can be searched for a near match.
  base::core::Error err = Run({"paint", "--paint-sise"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("Did you mean --paint-size?"));
}

// An options record (and what its constructor builds) is made for the
// command that runs only.
struct CountedOptions {
  // Counts constructions over the whole process, since a command's record is out of the test's
  // reach. The test sets it to 0 just before the line it measures.
  static inline int made = 0;
  CountedOptions() { ++made; }
  bool Flag = false;
};

// Both commands use the same record type, so a count of 1 means that the command not chosen made
// none. The action fails unless `Flag` is set, so success also shows that parsing and action share
// one record.
TEST_F(RootTest, OnlyTheChosenCommandMakesItsOptionsRecord) {
  for (const char* name : {"one", "two"}) {
    commands_.push_back([name] {
      return MakeCommand<CountedOptions>(
          name, name, "", [](CLI::App& cmd, CountedOptions& o) { cmd.add_flag("--flag", o.Flag, "A flag"); }, nullptr,
          [](CountedOptions& o) { return o.Flag ? base::core::Error() : base::core::MakeError("not set"); });
    });
  }
  CountedOptions::made = 0;
  ASSERT_FALSE(Run({"two", "--flag"}));
  EXPECT_EQ(CountedOptions::made, 1);
}

TEST_F(RootTest, EnvStateVersion) {
  ASSERT_FALSE(Run({"env"}));
  EXPECT_THAT(out_->str(), AllOf(HasSubstr("configFile"),
                                 HasSubstr("/x/config/quarneldb-traskel/traskel.hcl"),
                                 HasSubstr("sessionDir"), HasSubstr("/x/run/quarneldb-traskel")));
  EXPECT_TRUE(env_->Io->GetFormat() == base::io::output::TextFormat);

  ASSERT_FALSE(Run({"env", "--json"}));
  // The matcher must fit the whole output, so a key added, dropped or moved fails here. The
  // session directory is the runtime directory's path with nine digits after it, and `sshBinary`
  // may hold anything.
  EXPECT_THAT(out_->str(), MatchesRegex(R"(\{
  "configFile": "/x/config/quarneldb-traskel/traskel.hcl",
  "stateFile": "/x/data/quarneldb-traskel/traskel-state.hcl",
  "cacheFile": "/x/data/quarneldb-traskel/traskel-cache.hcl",
  "backupCacheFile": "/x/data/quarneldb-traskel/backup-cache.hcl",
  "sessionDir": "/x/run/quarneldb-traskel[0-9]{9}",
  "sshBinary": ".*"
\}
)"));

  // A freshly created state file prints as an empty line.
  ASSERT_FALSE(Run({"state"}));
  EXPECT_EQ(out_->str(), "\n");
  // Overwrites the file in the filesystem that the next `Run` uses again. The command prints the
  // content and one more newline, so "version = 1\n" comes out with two newlines and an empty file
  // as one.
  ASSERT_FALSE(base::fs::WriteFile(*fs_, "/x/data/quarneldb-traskel/traskel-state.hcl", "version = 1\n", 0600));
  ASSERT_FALSE(Run({"state"}));
  EXPECT_EQ(out_->str(), "version = 1\n\n");
  ASSERT_FALSE(Run({"state", "--json"}));
  EXPECT_EQ(out_->str(), "");

  ASSERT_FALSE(Run({"version"}));
  EXPECT_EQ(out_->str(), "Version: 1.13.2\nCommit: abc123\n");
  // The flag stands before the command here and after it in the lines above: global flags are
  // taken on either side of the command's name.
  ASSERT_FALSE(Run({"-j", "version"}));
  EXPECT_EQ(out_->str(), "{\n  \"version\": \"1.13.2\",\n  \"commitHash\": \"abc123\"\n}\n");
}

TEST_F(RootTest, VersionRunsNoCommand) {
  // The calls of the fake are compared as a difference, since it lives as long as the fixture.
  // With `vars_` emptied as well, the line also shows that `version` needs none of the XDG
  // variables.
  size_t before = fake_.Calls().size();
  vars_.clear();
  ASSERT_FALSE(Run({"version"}));
  EXPECT_EQ(fake_.Calls().size(), before);
}

TEST_F(RootTest, GlobalFlags) {
  ASSERT_FALSE(fs_->MkdirAll("/a/dir", 0755));
  ASSERT_FALSE(base::fs::WriteFile(*fs_, "/a/cfg.hcl", "", 0644));
  struct Case {
    std::vector<std::string> args;
    int verbosity;     // -1: not checked
    std::string err;   // "" accepted; else the start of the error
  };
  // Verbosity can be counted or given: `-v -v` is 2 and `-vvv` is 3, while `-v=2` and `-v 2` both
  // set 2, so a number after `-v` is its value and not a command. The path flags check the kind of
  // path: `--config` refuses a directory and `--runtime-dir` refuses a plain file.
  const std::vector<Case> cases = {
      {{"-v", "-v", "env"}, 2, ""},
      {{"-vvv", "env"}, 3, ""},
      {{"-v=2", "env"}, 2, ""},
      {{"-v", "2", "env"}, 2, ""},
      {{"env", "--verbosity", "3"}, 3, ""},
      {{"env", "--verbosity=2"}, 2, ""},
      {{"env", "-c", "/a/cfg.hcl", "-y"}, 0, ""},
      {{"env", "--parallelism", "0"}, -1,
       "invalid argument \"0\" for \"--parallelism\" flag: "},
      {{"env", "--ssh-max-sessions=-1"}, -1,
       "invalid argument \"-1\" for \"--ssh-max-sessions\" flag: "},
      {{"env", "--config", "/a/dir"}, -1, "invalid argument \"/a/dir\" for \"-c, --config\" flag: "},
      {{"env", "--runtime-dir", "/a/cfg.hcl"}, -1,
       "invalid argument \"/a/cfg.hcl\" for \"--runtime-dir\" flag: "},
      {{"bogus"}, -1, "unknown command \"bogus\" for \"plenk-test\""},
      {{"env", "extra"}, -1, "unknown command \"extra\" for \"plenk-test env\""},
      {{"version", "--bogus"}, -1, "unknown flag: --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    base::core::Error err = Run(c.args);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.Message();
      if (c.verbosity >= 0) {
        EXPECT_EQ(env_->Io->GetVerbosity(), c.verbosity);
      }
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), StartsWith(c.err));
      // Bad values and unknown words are found while the line is parsed, before the initialiser
      // has been called.
      EXPECT_EQ(inits_, 0);
    }
  }
  // Needs a run of its own, since the environment left by the loop belongs to its last case, a
  // refused one.
  ASSERT_FALSE(Run({"env", "-c", "/a/cfg.hcl"}));
  EXPECT_EQ(env_->Paths.ConfigPath, "/a/cfg.hcl");
}

// A mistyped command or flag: the error, the names it may have meant, and
// where the usage is.
TEST_F(RootTest, UnknownWordsSuggestNamesAndPointToTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A message has up to three lines: the error, a suggestion if a name is near enough, and where
  // the usage is. "frobnicate" resembles no command, so its middle line is left out. The usage
  // line names the deepest command recognised: `env` for a bad flag of `env`, the root for a bad
  // command.
  const std::vector<Case> cases = {
      {{"verison"},
       "unknown command \"verison\" for \"plenk-test\"\nDid you mean version?\n"
       "Run 'plenk-test --help' for usage."},
      {{"stat"},
       "unknown command \"stat\" for \"plenk-test\"\nDid you mean state?\n"
       "Run 'plenk-test --help' for usage."},
      {{"frobnicate"},
       "unknown command \"frobnicate\" for \"plenk-test\"\n"
       "Run 'plenk-test --help' for usage."},
      {{"env", "--jsno"},
       "unknown flag: --jsno\nDid you mean --json?\n"
       "Run 'plenk-test env --help' for usage."},
      {{"env", "--paralelism=2"},
       "unknown flag: --paralelism\nDid you mean --parallelism?\n"
       "Run 'plenk-test env --help' for usage."},
      {{"version", "--bogus"}, "unknown flag: --bogus\nRun 'plenk-test version --help' for usage."},
      // The first word it could not place is the one named, whatever follows
      // it: a mistyped flag's value, a mistyped command's flags and words.
      {{"env", "--paralelism", "2"},
       "unknown flag: --paralelism\nDid you mean --parallelism?\n"
       "Run 'plenk-test env --help' for usage."},
      {{"verison", "--json", "now"},
       "unknown command \"verison\" for \"plenk-test\"\nDid you mean version?\n"
       "Run 'plenk-test --help' for usage."},
      {{"stat", "--master-host", "h1", "--leaf-hosts", "h2"},
       "unknown command \"stat\" for \"plenk-test\"\nDid you mean state?\n"
       "Run 'plenk-test --help' for usage."},
      {{"env", "two words", "--jsno"},
       "unknown command \"two words\" for \"plenk-test env\"\n"
       "Run 'plenk-test env --help' for usage."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    base::core::Error err = Run(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(inits_, 0);
  }
}

// The same config file is used for both lines, so only the command differs: `state` is refused for
// the user's sake, and `env` still runs and can show which config file is in use.
TEST_F(RootTest, EnvIsNeverRefusedByTheUserCheck) {
  ASSERT_FALSE(base::fs::WriteFile(*fs_, "/cfg.hcl", "user = \"someone-else\"\n", 0644));
  base::core::Error err = Run({"state", "--config", "/cfg.hcl"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("Traskel is configured to run as user someone-else."));
  EXPECT_FALSE(Run({"env", "--config", "/cfg.hcl"}));
}

// A closed set of flag words, as the enumerations of the programs are.
class Colour final : public base::flags::PflagEnumTarget {
 public:
  std::vector<std::string> FlagValues() const override { return {"red", "green", "blue"}; }
  std::string String() const override { return value; }
  // Takes the word as it is, without comparing it with the closed set. The completion test needs
  // only the set itself and gives `--colour` no value in a line that `Run` parses.
  base::core::Error UnmarshalFlag(std::string_view word) override {
    value = std::string(word);
    return {};
  }
  std::string value;
};

TEST_F(RootTest, Completion) {
  // The flag is made from a bare pointer to `colour`, so `colour` has to stay alive for as long as
  // lines are run. The flag itself is kept alive by the copy inside the lambda.
  auto colour = std::make_shared<Colour>();
  auto flag = std::make_shared<base::flags::PflagEnum>(colour.get());
  extra_.push_back({"paint", "Paint", "", [] { return base::core::Error(); }, false, false,
                    [flag](CLI::App& cmd) { base::flags::AddFlag(cmd, "--colour", *flag, "The colour"); }});
  // The scripts are read by a real bash and by `stat`, so they must be real files. The XDG
  // variables then have to point into the temporary directory, as the program would otherwise work
  // on real paths under /x.
  fs_ = base::fs::NewOsFs();
  tests::support::TempDir dir;
  vars_ = {{"XDG_CONFIG_HOME", dir / "config"}, {"XDG_DATA_HOME", dir / "data"},
           {"XDG_CACHE_HOME", dir / "cache"}, {"XDG_RUNTIME_DIR", dir / "run"}};

  // With one of the two files missing the line is refused as a whole: the bash script that was
  // asked for is not written either.
  base::core::Error refused = Run({"completion", "--bash-file", dir / "b.sh"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "required flag(s) \"zsh-file\" not set");
  EXPECT_FALSE(std::filesystem::exists(dir / "b.sh"));

  ASSERT_FALSE(Run({"completion", "--bash-file", dir / "b.sh", "--zsh-file", dir / "z.zsh"}));
  EXPECT_EQ(out_->str(), "Successfully generated bash and zsh completion files for 'plenk-test'\n");
  for (const char* f : {"b.sh", "z.zsh"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir / f).c_str(), &st), 0);
    // The mask keeps the set-ID and sticky bits along with the permissions, so the mode must be
    // exactly 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
  }

  // The bash script completes commands and flags in a real bash.
  auto complete = [&](const std::string& line) { return BashCompletes(dir / "b.sh", line); };
  // An answer is the offered words on one line with a newline at the end. A newline alone, as for
  // "co", means that nothing was offered.
  EXPECT_EQ(complete("plenk-test ve"), "version\n");
  EXPECT_EQ(complete("plenk-test env --js"), "--json\n");
  EXPECT_EQ(complete("plenk-test co"), "\n") << "completion is hidden";
  // After a flag that takes a value: its closed set, else nothing (bash then
  // offers file names), never the flags.
  EXPECT_EQ(complete("plenk-test paint --colour ''"), "red green blue\n");
  EXPECT_EQ(complete("plenk-test paint --colour g"), "green\n");
  EXPECT_EQ(complete("plenk-test paint --state-file ''"), "\n");
  EXPECT_EQ(complete("plenk-test env -c ''"), "\n");
  EXPECT_EQ(complete("plenk-test paint --js"), "--json\n");

  // Named shells print their scripts on standard output; no files needed.
  ASSERT_FALSE(Run({"completion", "bash"})) << Run({"completion", "bash"}).Message();
  std::ifstream bin(dir / "b.sh");
  std::string bash((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
  // Printing and writing must give the same script, byte for byte. The bash completions tried
  // above therefore hold for the printed form as well.
  EXPECT_EQ(out_->str(), bash);
  ASSERT_FALSE(Run({"completion", "zsh"}));
  EXPECT_THAT(out_->str(), StartsWith("#compdef plenk-test\n"));
  base::core::Error fish = Run({"completion", "fish"});
  ASSERT_TRUE(fish);
  EXPECT_EQ(fish.Message(), "unknown shell \"fish\": use bash or zsh");

  std::ifstream zin(dir / "z.zsh");
  std::string zsh((std::istreambuf_iterator<char>(zin)), std::istreambuf_iterator<char>());
  EXPECT_THAT(zsh, StartsWith("#compdef plenk-test\n"));
  // Three forms of entry are checked: a command as "name:description", a flag with two spellings,
  // where each excludes the other once given, and a flag with a value, which ends in the value's
  // name and the `_files` completer.
  EXPECT_THAT(zsh, HasSubstr("\"env:Display the Traskel runtime environment\""));
  EXPECT_THAT(zsh, HasSubstr("'(--json -j)'{--json,-j}'[Enable JSON output]'"));
  EXPECT_THAT(zsh, HasSubstr("'--state-file[Traskel state file path]:FILE_PATH:_files'"));
  if (base::proc::LookPath("zsh").ok()) {
    // `zsh -n` reads the script without running it, which makes this a check of syntax alone. It
    // is left out where zsh is not installed.
    auto check =
        base::proc::NewCommander({base::proc::Execer})(base::core::Context::Background(), "zsh", {"-n", dir / "z.zsh"});
    EXPECT_TRUE(check->Run().ok());
  }
}

// A command with required flags: "deploy" needs --site and --zone.
struct DeployOptions {
  std::string Site, Zone, Note;
  bool Dry = false;
};

TEST_F(RootTest, RequiredFlagsAreRefusedAfterThePreRunAllInOneError) {
  std::vector<std::string> steps;
  commands_.push_back([&steps] {
    return MakeCommand<DeployOptions>(
        "deploy", "Deploy somewhere", "",
        [](CLI::App& cmd, DeployOptions& o) {
          RequiredFlag(cmd.add_option("--zone", o.Zone, "The zone"));
          RequiredFlag(cmd.add_option("-s,--site", o.Site, "The site"));
          cmd.add_flag("--dry", o.Dry, "Only show");
        },
        [&steps](DeployOptions& o) -> base::core::Error {
          steps.push_back("pre-run");
          // Looks only at `--dry` with `--site`. In the case that trips it `--zone` is missing
          // too, yet this message is the one returned, which shows that the pre-run comes before
          // the check of required flags.
          if (o.Dry && !o.Site.empty()) return base::core::MakeError("--dry and --site may not be used together");
          return {};
        },
        [&steps](DeployOptions& o) {
          steps.push_back("run " + o.Site + " " + o.Zone);
          return base::core::Error();
        });
  });
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
    std::vector<std::string> want_steps;
  };
  // The missing flags are named in alphabetical order, "site" before "zone", although `--zone` is
  // added first. `-s` counts as `--site`, and a refused line stops after "pre-run" without
  // reaching the action.
  for (const Case& c : std::vector<Case>{
           {{"deploy"}, "required flag(s) \"site\", \"zone\" not set", {"pre-run"}},
           {{"deploy", "--zone", "z"}, "required flag(s) \"site\" not set", {"pre-run"}},
           {{"deploy", "-s", "a"}, "required flag(s) \"zone\" not set", {"pre-run"}},
           {{"deploy", "--dry", "-s", "a"}, "--dry and --site may not be used together", {"pre-run"}},
           {{"deploy", "--site=a", "--zone", "z"}, "", {"pre-run", "run a z"}},
       }) {
    steps.clear();
    base::core::Error err = Run(c.args);
    EXPECT_EQ(err ? err.Message() : "", c.want_err) << c.args.size();
    EXPECT_EQ(steps, c.want_steps) << c.args.size();
    // Holds for the refused lines too: a missing required flag is noticed only after the
    // environment is ready, unlike an unknown flag, which leaves the count at 0.
    EXPECT_EQ(inits_, 1) << "the environment is initialised first";
  }
  // Help is no parse error, whatever is missing.
  ASSERT_FALSE(Run({"deploy", "--help"}));
  EXPECT_THAT(out_->str(), HasSubstr("--site"));
}

TEST_F(RootTest, CompletionOffersMissingRequiredFlagsFirst) {
  fs_ = base::fs::NewOsFs();
  tests::support::TempDir dir;
  vars_ = {{"XDG_CONFIG_HOME", dir / "config"}, {"XDG_DATA_HOME", dir / "data"},
           {"XDG_CACHE_HOME", dir / "cache"}, {"XDG_RUNTIME_DIR", dir / "run"}};
  commands_.push_back([] {
    return MakeCommand<DeployOptions>(
        "deploy", "Deploy somewhere", "",
        [](CLI::App& cmd, DeployOptions& o) {
          RequiredFlag(cmd.add_option("--zone", o.Zone, "The zone"));
          RequiredFlag(cmd.add_option("-s,--site", o.Site, "The site"));
          // Offered as required, never refused for its absence.
          CompletionRequiredFlag(cmd.add_option("--note", o.Note, "A note"));
          cmd.add_flag("--dry", o.Dry, "Only show");
        },
        nullptr, [](DeployOptions&) { return base::core::Error(); });
  });
  ASSERT_FALSE(Run({"completion", "--bash-file", dir / "b.sh", "--zsh-file", dir / "z.zsh"}));
  // `--note` is left out and the command still runs, so the completion mark alone does not make a
  // flag obligatory.
  base::core::Error without_note = Run({"deploy", "--zone", "z", "--site", "a"});
  EXPECT_FALSE(without_note) << without_note.Message();

  auto complete = [&](const std::string& line) { return BashCompletes(dir / "b.sh", line); };
  // Offered in the order in which the flags were added, not sorted as in the error message. Each
  // flag already on the line drops out, whether written as `-s a`, `--site a` or `--zone=z`; once
  // none is missing, ordinary completion returns.
  EXPECT_EQ(complete("plenk-test deploy ''"), "--zone --site --note\n");
  EXPECT_EQ(complete("plenk-test deploy --site a ''"), "--zone --note\n");
  EXPECT_EQ(complete("plenk-test deploy -s a --note n ''"), "--zone\n");
  EXPECT_EQ(complete("plenk-test deploy --zone=z --site a --note n --dr"), "--dry\n");
  EXPECT_THAT(complete("plenk-test deploy --zone=z --site a --note n ''"), HasSubstr("--dry"))
      << "all given: every word again";
  EXPECT_THAT(complete("plenk-test ''"), HasSubstr("deploy"));
}

TEST(EscapeTest, EscapeSpecialChars) {
  struct Case {
    std::string in, want;
  };
  // Brackets already escaped are left alone, but a backtick gets a backslash even after one: the
  // two characters \` become three, \\`. Letters of more than one byte pass through unchanged.
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"[x]", "\\[x\\]"},
           {"a[b", "a\\[b"},
           {"\\[kept\\]", "\\[kept\\]"},
           {"`cmd`", "\\`cmd\\`"},
           {"\\`", "\\\\`"},
           {"ünï[cödé]", "ünï\\[cödé\\]"},
       }) {
    EXPECT_EQ(EscapeSpecialChars(c.in), c.want) << c.in;
  }
}

TEST(EscapeTest, ParseDescription) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  };
  // In a double-quoted entry the description starts after the first colon, so "a:b:c" gives "b:c".
  // In a flag entry it runs from the first opening bracket to the last closing one, which keeps
  // nested brackets inside. A line that fits neither form gives nothing, and so do brackets in the
  // wrong order.
  for (const Case& c : std::vector<Case>{
           {"      \"env:Display [the] env\"", "Display [the] env"},
           {"\"a:b:c\"", "b:c"},
           {"    '--json[Enable JSON output]'", "Enable JSON output"},
           {"'--x[a [nested] b]:FILE:_files'", "a [nested] b"},
           {"  _arguments -C \\", std::nullopt},
           {"'1: :->cmds'", std::nullopt},
           {"]reversed[", std::nullopt},
           {"\"only one quote: here", std::nullopt},
       }) {
    EXPECT_EQ(ParseDescription(c.line), c.want) << c.line;
  }
}

// Only the description within a line changes. The outer brackets of the flag entry are zsh's own
// syntax and must stay bare, while the pair inside the text is escaped; lines without a
// description come out as they went in.
TEST(EscapeTest, EscapeZshDescriptions) {
  EXPECT_EQ(EscapeZshDescriptions("#compdef x\n"
                                  "      \"cmd:Use `x` [now]\"\n"
                                  "    '--f[a [b] c]:FILE:_files'\n"
                                  "plain line\n"),
            "#compdef x\n"
            "      \"cmd:Use \\`x\\` \\[now\\]\"\n"
            "    '--f[a \\[b\\] c]:FILE:_files'\n"
            "plain line\n");
}

// The four programs of this build, run as processes.
class ProgramsTest : public ::testing::TestWithParam<std::string> {
 protected:
  struct Outcome {
    int code;
    std::string out, err;
  };
  // `vars` (NAME=value) join the program's small environment.
  Outcome Exec(const std::vector<std::string>& args, const std::vector<std::string>& vars = {}) {
    std::string program = Program();
    // `env -i` starts from an empty environment, so nothing set for the test run reaches the
    // program. The slash binds tighter than the plus: the path is joined first and then appended
    // to "HOME=".
    std::vector<std::string> all = {"-i", "PATH=/usr/bin:/bin", "HOME=" + dir_ / "home",
                                    "XDG_RUNTIME_DIR=" + dir_ / "run",
                                    "XDG_CONFIG_HOME=" + dir_ / "config",
                                    "XDG_DATA_HOME=" + dir_ / "data",
                                    "XDG_CACHE_HOME=" + dir_ / "cache"};
    // The extra variables must come before the program, because `env` takes the first word without
    // an equals sign as the command and passes on the rest. Coming after the fixed ones, they also
    // win where a name is repeated.
    all.insert(all.end(), vars.begin(), vars.end());
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    auto out = std::make_shared<base::core::StringWriter>();
    auto err = std::make_shared<base::core::StringWriter>();
    auto cmd = base::proc::NewCommander({base::proc::Execer})(base::core::Context::Background(), "env", all);
    cmd->SetStdout(out);
    cmd->SetStderr(err);
    base::proc::RunResult r = cmd->Run();
    return {r.code, out->str(), err->str()};
  }
  // The program of this build: the test runs from <build>/traskel/cmd.
  std::string Program() const {
    const char* bin = std::getenv("TRASKEL_BINARY_DIR");
    // Without the variable, the build directory is found from the test's own executable: the first
    // parent is <build>/traskel/cmd, the second <build>/traskel and the third <build>.
    std::filesystem::path build =
        bin ? std::filesystem::path(bin)
            : std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
    return (build / "programs" / GetParam()).string();
  }
  void SetUp() override {
    // Skipping in `SetUp` keeps the test body from running, so a build without the programs
    // reports skipped tests and not failed ones.
    if (!std::filesystem::exists(Program())) GTEST_SKIP() << "program not built: " << Program();
    std::filesystem::create_directories(dir_ / "home");
  }
  tests::support::TempDir dir_;
};

TEST_P(ProgramsTest, CommonCommandsAndExitStatuses) {
  Outcome bare = Exec({});
  EXPECT_EQ(bare.code, 0);
  EXPECT_THAT(bare.out, HasSubstr(GetParam()));

  Outcome version = Exec({"version", "--json"});
  EXPECT_EQ(version.code, 0);
  EXPECT_THAT(version.out, HasSubstr("\"version\": \"1.13.2\""));
  // `rfind` with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(Exec({"version"}).out.rfind("Version: 1.13.2\nCommit: ", 0), 0u);
  EXPECT_THAT(Exec({"version"}).out, MatchesRegex("Version: 1\\.13\\.2\nCommit: [0-9a-f]{40}\n"))
      << "the commit hash of the tree the program was built from";

  Outcome env = Exec({"env", "--json"});
  EXPECT_EQ(env.code, 0) << env.err;
  EXPECT_THAT(env.out, HasSubstr("\"stateFile\": \"" + dir_ / "data/quarneldb-traskel/traskel-state.hcl\""));
  Outcome state = Exec({"state"});
  EXPECT_EQ(state.code, 0);
  EXPECT_EQ(state.out, "\n");

  for (const std::string cmd : {"env", "state", "version", "completion"}) {
    Outcome help = Exec({cmd, "--help"});
    EXPECT_EQ(help.code, 0) << cmd;
    EXPECT_THAT(help.out, HasSubstr("Help for " + cmd));
  }

  Outcome unknown = Exec({"no-such-command"});
  EXPECT_EQ(unknown.code, 1);
  // The program writes the error's message to standard error and ends it with a newline, which the
  // message itself does not have.
  EXPECT_EQ(unknown.err, "unknown command \"no-such-command\" for \"" + GetParam() +
                            "\"\nRun '" + GetParam() + " --help' for usage.\n");
  Outcome bad_flag = Exec({"env", "--parallelism", "0"});
  EXPECT_EQ(bad_flag.code, 1);
  EXPECT_THAT(bad_flag.err, StartsWith("invalid argument \"0\" for \"--parallelism\" flag: "));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "run")) << "every session directory removed";
}

// The client libraries of later work (downloads, object stores, mail and the
// Kubernetes API; direct SQL connections to nodes; package files and report
// archives; digests, ciphers and certificates) are loaded when that work
// starts: commands that do none of it never map them, nor what they bring
// (libarchive's libxml2 and ICU).
TEST_P(ProgramsTest, CommandsWithoutTransfersNeverMapTheirLibraries) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"version"}, {"env"}, {"--help"}}) {
    const std::filesystem::path logs = dir_ / "loader";
    std::filesystem::create_directories(logs);
    // These variables make glibc's loader write its account to a file per process, with the
    // process ID added to the given name. They are set by `env` for the program it starts, so the
    // loading of `env` itself is not recorded.
    Outcome run = Exec(args, {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (logs / "log").string()});
    ASSERT_EQ(run.code, 0) << args[0] << ": " << run.err;
    // One file per process (the program's and its children's), a line
    // "file=<library> [0];  ..." per library loaded.
    std::set<std::string> loaded;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (size_t at = line.find("file="); at != std::string::npos) {
          // The name starts 5 characters after `at`, past "file=", and ends before the next blank.
          // With `at` 10 and "file=libc.so.6 [0]", the blank is at 24 and the length is 24 - 10 -
          // 5 = 9, which is "libc.so.6".
          loaded.insert(line.substr(at + 5, line.find(' ', at) - at - 5));
        }
      }
    }
    // Cleared for each command line, so that libraries loaded by one are not held against the
    // next.
    std::filesystem::remove_all(logs);
    // Guards the checks below: with no log, or one in another format, the set would be empty and
    // each absent library would seem proved.
    ASSERT_THAT(loaded, Contains("libc.so.6")) << "the loader's own account of " << args[0];
    for (const char* library : {"libcurl.so.4", "libmariadb.so.3", "libarchive.so.13", "libxml2.so.2",
                                "libicuuc.so.72", "libexpat.so.1", "libssl.so.3", "libcrypto.so.3"}) {
      // plenk-deploy's ui serves HTTPS itself, with libssl and the libcrypto
      // it needs.
      const std::string_view name(library);
      if (GetParam() == "plenk-deploy" && (name == "libssl.so.3" || name == "libcrypto.so.3")) continue;
      EXPECT_THAT(loaded, Not(Contains(library))) << GetParam() << " " << args[0];
    }
  }
}

// `version` is answered by the program alone: no child process (the
// environment's variables, the sudo user) and so no loader log but the
// program's own. The completion script starts as every command but `version`
// and `collect-local` does: where the config names another user it is refused
// as `state` is.
TEST_P(ProgramsTest, VersionRunsNoChildAndCompletionIsRefusedAsStateIs) {
  const std::filesystem::path logs = dir_ / "loader";
  std::filesystem::create_directories(logs);
  Outcome version = Exec({"version"}, {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (logs / "log").string()});
  ASSERT_EQ(version.code, 0) << version.err;
  // The loader leaves one file for each dynamically linked process it starts with these variables,
  // so counting the files counts the program and its children.
  size_t processes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) processes += entry.is_regular_file();
  std::filesystem::remove_all(logs);
  EXPECT_EQ(processes, 1u) << GetParam();

  Outcome script = Exec({"completion", "bash"});
  ASSERT_EQ(script.code, 0) << script.err;
  EXPECT_THAT(script.out, HasSubstr("complete -o default -F "));

  const std::filesystem::path config = dir_ / "config/quarneldb-traskel/traskel.hcl";
  std::filesystem::create_directories(config.parent_path());
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before the next program reads it.
  std::ofstream(config) << "user = \"someone-else\"\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"state"}, {"completion", "bash"}}) {
    Outcome refused = Exec(args);
    EXPECT_EQ(refused.code, 1) << args[0];
    EXPECT_THAT(refused.err, HasSubstr("Traskel is configured to run as user someone-else. ")) << args[0];
    // A refused completion must leave standard output empty, since a shell may be evaluating
    // whatever is printed there.
    EXPECT_TRUE(refused.out.empty()) << args[0] << ": printed " << refused.out.size() << " bytes";
  }
  EXPECT_EQ(Exec({"version"}).code, 0);
  // Removed so that the refusals below can come only from the sudo check and not from the
  // configured user.
  std::filesystem::remove(config);
  // Run by root through sudo: refused as state is, from the one read of the
  // start-up's variables.
  if (geteuid() == 0) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"state"}, {"completion", "bash"}}) {
      Outcome refused = Exec(args, {"SUDO_UID=1000"});
      EXPECT_EQ(refused.code, 1) << args[0];
      EXPECT_THAT(refused.err, HasSubstr("Traskel does not support running with sudo.")) << args[0];
    }
    // `version` succeeds under the same variable that has the two commands above refused, as it
    // did with the other user in the config.
    EXPECT_EQ(Exec({"version"}, {"SUDO_UID=1000"}).code, 0);
  }
}

// A program started under a low soft limit of open files works with its hard
// limit (a master, sessions and pipes per host) and says so at -v.
TEST_P(ProgramsTest, RaisesTheSoftLimitOfOpenFilesToTheHardOne) {
  struct rlimit mine {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  struct rlimit low = mine;
  // Only the soft limit is lowered. A process may raise it again up to the hard limit without
  // privileges, which both the restoring below and the program itself depend on. The child
  // inherits the limits of this process.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Outcome run = Exec({"-v", "env"});
  // Restored before the result is checked: a failed assertion leaves the test at once, and the low
  // limit would then stay on the whole test process.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Open files: soft limit raised from 256 to " + std::to_string(mine.rlim_max) +
                                 ", the hard limit\n"));
  Outcome quiet = Exec({"env"});
  EXPECT_THAT(quiet.err, Not(HasSubstr("Open files")));
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramsTest,
                         ::testing::Values("plenk-admin", "plenk-deploy", "plenk-report",
                                           "plenk-traskel-config"),
                         [](const auto& info) {
                           // Names of parameterised tests may hold only letters, digits and
                           // underscores, so "plenk-admin" becomes "plenk_admin".
                           std::string name = info.param;
                           for (char& c : name) if (c == '-') c = '_';
                           return name;
                         });

// The in-process runner of the tests gives a program the shared commands and
// its own, each command line a root and an output of its own.
TEST(ProgramSession, RunsTheSharedAndTheProgramsOwnCommands) {
  struct Options {
    std::string Name;
  };
  int runs = 0;
  tests::support::ProgramSession session(
      "plenk-test",
      [&runs](model::env::Env& env, const Root& root) {
        // The command has no pre-run, and its required flag is still enforced, as the line without
        // `--name` shows. The action takes the environment by reference and prints through its
        // output manager, which is how the session gets to see the text.
        AddCommand(root, MakeCommand<Options>(
                             "greet", "Greets someone", "",
                             [](CLI::App& c, Options& o) { RequiredFlag(c.add_option("--name", o.Name, "who")); },
                             nullptr, [&env, &runs](Options& o) {
                               ++runs;
                               return env.Io->Println("hello " + o.Name + " from " + env.Version);
                             }));
      },
      {});
  EXPECT_EQ(session.Run({"version"}).out, std::string("Version: ") + tests::support::kProgramVersion +
                                              "\nCommit: " + tests::support::kProgramCommitHash + "\n");
  // The line before compares with the session's constants; this one checks the constants' own form
  // against the pattern that the built programs must match.
  EXPECT_THAT(session.Run({"version"}).out, MatchesRegex("Version: 1\\.13\\.2\nCommit: [0-9a-f]{40}\n"))
      << "what a built program shows";
  EXPECT_EQ(session.Run({"greet", "--name", "ann"}).out, "hello ann from 1.13.2\n");
  tests::support::Ran missing = session.Run({"greet"});
  EXPECT_EQ(missing.err.Message(), "required flag(s) \"name\" not set");
  EXPECT_EQ(missing.out, "") << "nothing left over from the line before";
  // Two lines named `greet` but the action ran once: the one without `--name` was refused before
  // it.
  EXPECT_EQ(runs, 1);
  EXPECT_THAT(session.Run({"--help"}).out, AllOf(HasSubstr("greet"), HasSubstr("plenk-test")));
  EXPECT_TRUE(session.world().env.Downloader);
}

}  // namespace
}  // namespace traskel::cli
