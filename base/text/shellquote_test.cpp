/*
 * Quoting is checked against the system shell as well as against fixed strings, and ParseShellCmd
 * is checked as its inverse. The printing tests then build nested command lines with Shellquote
 * and compare the rendered text, including the numbering of references and the masking of
 * passwords. The expected strings depend on exact blanks, tabs and backticks, so a change of
 * layout has to be made in both places.
 */
#include "base/text/shellquote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace traskel::base::text {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The empty text must stay first: the read-back test skips it by position and adds an empty
// argument at the end instead.
const std::vector<std::string> kHostile = {
    "",           "plain",      "two words",   "it's",        "''",       "'\\''",
    "$(id)",      "`id`",       "${HOME}",     "a\\b\\\\c",    "line\nfeed", "tab\there",
    "\"quoted\"", "; rm -rf x", "*?[a]{b,c}",  "trailing \\", "-n",       "!event",
    "end'",       "'start",     "ünïcödé ✓",   "  spaces  ",  "#comment", "a|b&c>d<e",
};

// What /bin/sh makes of one word.
std::string ThroughShell(const std::string& word) {
  // The format '%s' prints the word unchanged and adds no line feed. Were a text with blanks split
  // into several words, printf would reuse the format for each and join them without blanks, so
  // the result would differ from the input.
  std::string cmd = "printf '%s' " + word;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

TEST(ShellquoteTest, EveryTextIsOneWordForARealShell) {
  for (const std::string& text : kHostile) {
    EXPECT_EQ(ThroughShell(Shellquote(text)), text) << Shellquote(text);
  }
  EXPECT_EQ(Shellquote("it's"), "'it'\\''s'");
  EXPECT_EQ(Shellquote(""), "''");
}

TEST(ShellquoteTest, ParseShellCmdReadsBackQuotedArguments) {
  // An empty argument reads back only at the end: blanks never make an empty
  // argument.
  std::vector<std::string> args(kHostile.begin() + 1, kHostile.end());
  // The last argument is appended unconditionally, so '' survives here; followed by a blank, it
  // would leave nothing collected and be dropped.
  args.push_back("");
  std::string line;
  for (const std::string& word : ShellquoteMany(args)) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  EXPECT_THAT(ParseShellCmd(line), ElementsAreArray(args));
  // The second quote closes "it", the backslash is dropped and makes the third quote literal, and
  // the fourth opens the piece that holds "s".
  EXPECT_THAT(ParseShellCmd("'it'\\''s'"), ElementsAre("it's"));
}

TEST(ShellquoteTest, ParseShellCmdSplitsAtBlanksOnly) {
  struct Case {
    std::string cmd;
    std::vector<std::string> want;
  };
  // A trailing blank gives a final empty argument, while a double blank between words gives none.
  // Backslashes vanish outside quotes and stay inside them.
  for (const Case& c : std::vector<Case>{
           {"a b 'c d'", {"a", "b", "c d"}},
           {"a  b", {"a", "b"}},
           {"", {""}},
           {"a ", {"a", ""}},
           {"a\tb \"c d\"", {"a\tb", "\"c", "d\""}},
           {"x\\y 'in\\side'", {"xy", "in\\side"}},
       }) {
    EXPECT_THAT(ParseShellCmd(c.cmd), ElementsAreArray(c.want)) << c.cmd;
  }
}

TEST(CheckIsArgSimpleTest, Cases) {
  struct Case {
    std::string arg, display;
    bool simple;
  };
  // "'" is simple only because it is shorter than two characters. "''" and "'=v'" keep their
  // quotes, since an empty text and one starting with "=" do not qualify as display words.
  for (const Case& c : std::vector<Case>{{"'abc'", "abc", true},
                                         {"'a b'", "'a b'", true},
                                         {"a'b", "a'b", false},
                                         {"plain", "plain", true},
                                         {"'", "'", true},
                                         {"''", "''", true},
                                         {"'k=v'", "k=v", true},
                                         {"'=v'", "'=v'", true},
                                         {"'user@h:/a/b.c_d-e'", "user@h:/a/b.c_d-e", true},
                                         {"'a$b'", "'a$b'", true},
                                         {"'sh -c '\\''x'\\'''", "'sh -c '\\''x'\\'''", false}}) {
    auto [display, simple] = CheckIsArgSimple(c.arg);
    EXPECT_EQ(display, c.display) << c.arg;
    EXPECT_EQ(simple, c.simple) << c.arg;
  }
}

std::string Print(const std::vector<std::string>& args) {
  int counter = 1;
  return PrintCmdGen(args, &counter);
}

TEST(PrintCmdGenTest, NumbersNestedCommandsInOrderOfAppearance) {
  EXPECT_EQ(Print({}), "");
  EXPECT_EQ(Print({"ls", "-l", "'/tmp'"}), "ls -l /tmp");

  // sudo -n sh -c <script>, where the script itself runs sh -c with quoting.
  std::string inner = "sh -c " + Shellquote("echo " + Shellquote("hi there"));
  // Only the last argument holds quotes around part of itself, so it becomes $1. Parsing it yields
  // sh, -c and a text that still holds quotes, which becomes $2; parsing that one removes the last
  // quotes, hence "echo hi there" without them.
  std::vector<std::string> args = {"-n", "sh", "-c", inner};
  const std::string want =
      "-n sh -c $1`\n\t\t\t\t  where $1 = `sh -c $2`\n\t\t\t\t  where $2 = `echo hi there";
  EXPECT_EQ(Print(args), want);
  EXPECT_EQ(PrettyPrintCmd("/usr/bin/sudo", args), "/usr/bin/sudo " + want);

  // Two nested commands on one level take $1 and $2 before either is
  // rendered; each placeholder is followed directly by the next piece.
  int counter = 1;
  std::string two = PrintCmdGen({"a", "cat 'x y'", "ls '/z'"}, &counter);
  EXPECT_EQ(two, "a $1`\n\t\t\t\t  where $1 = `cat x y$2`\n\t\t\t\t  where $2 = `ls /z");
  EXPECT_EQ(counter, 3);

  counter = 5;
  // With no simple argument at this level, each command is parsed and joined with blanks, which
  // drops its quotes. The two numbers were already taken during the scan, so the counter goes from
  // 5 to 7.
  EXPECT_EQ(PrintCmdGen({"cat 'a'", "ls 'b'"}, &counter), "cat a ls b")
      << "only nested commands: flattened, without references";
  EXPECT_EQ(counter, 7) << "the counter still advances";
}

TEST(PrintCmdGenTest, HidesBothPasswordForms) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // A separate value is hidden because the piece before it ends in "password " once its joining
  // blank is added; a lone "--password" gets no such blank. In the quoted case the mask also
  // replaces the closing quote. "passwordpassword=x" matches because the search resumes one
  // character after a failed hit.
  for (const Case& c : std::vector<Case>{
           {{"--password", "s3cret"}, "--password *****"},
           {{"--db-password", "s3cret", "--user", "root"}, "--db-password ***** --user root"},
           {{"--password=s3cret"}, "--password=*****"},
           {{"'--password= s3cret'"}, "'--password= *****"},
           {{"-u", "root", "--password=s3cret", "--host", "h"}, "-u root --password=***** --host h"},
           {{"--password"}, "--password"},
           // At most one blank on either side of "=", a tab among them;
           // the first assignment decides.
           {{"password\t=\tx"}, "password\t=\t*****"},
           {{"password  =x"}, "password  =x"},
           {{"passwordpassword=x"}, "passwordpassword=*****"},
           {{"PASSWORD=x"}, "PASSWORD=x"},
       }) {
    EXPECT_EQ(Print(c.args), c.want);
  }
  // A nested script with two password lines, and two on one line.
  std::string script = "mysql --password=first -e 'select 1'\nmysql --password=second";
  // Masking runs on the whole quoted script before it is parsed and cuts everything after the
  // first assignment, so the second line disappears along with its password.
  std::string printed = Print({"sh", "-c", Shellquote(script)});
  EXPECT_EQ(printed.find("first"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("second"), std::string::npos) << printed;
  EXPECT_NE(printed.find("--password=*****"), std::string::npos) << printed;

  // The inner quotes make this argument a nested command, so the mask is applied on that path and
  // not on the one for simple arguments.
  printed = Print({"sh", "-c", Shellquote("a password=one b password = two 'x'")});
  EXPECT_EQ(printed.find("one"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("two"), std::string::npos) << printed;
}

}  // namespace
}  // namespace traskel::base::text
