// Linked into every test program (tests/CMakeLists.txt): each skipped test
// is written to the skip log of the test command (a line in a file of the
// folder TRASKEL_SKIP_LOG names), and under CI=true a skipped test fails its
// program unless tests/ci_skips.txt names it with the reason why it cannot
// run on a CI machine. A skip that a machine of CI could avoid (a program not
// built, a server that did not start, a missing package) is a fault there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#ifndef TRASKEL_CI_SKIPS
#define TRASKEL_CI_SKIPS "tests/ci_skips.txt"
#endif

namespace traskel::tests::support {
namespace {

struct Skip {
  std::string name;
  std::string why;
};

std::vector<Skip>& Skipped() {
  static std::vector<Skip> skipped;
  return skipped;
}

// GoogleTest's own wildcards: '*' any text, '?' one character.
bool Matches(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') return Matches(pattern + 1, name) || (*name != '\0' && Matches(pattern, name + 1));
  if (*name == '\0') return false;
  return (*pattern == '?' || *pattern == *name) && Matches(pattern + 1, name + 1);
}

std::string Trim(const std::string& text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The entries of tests/ci_skips.txt: "PATTERN: why", comments after '#'.
// An entry without its reason allows nothing.
std::vector<std::string> AllowedPatterns() {
  std::vector<std::string> patterns;
  std::ifstream in(TRASKEL_CI_SKIPS);
  for (std::string line; std::getline(in, line);) {
    line = Trim(line.substr(0, line.find('#')));
    auto colon = line.find(':');
    if (colon == std::string::npos || Trim(line.substr(colon + 1)).empty()) continue;
    patterns.push_back(Trim(line.substr(0, colon)));
  }
  return patterns;
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return Trim(text);
}

class SkipRecorder : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult& result = *info.result();
    if (!result.Skipped()) return;
    Skip skip{std::string(info.test_suite_name()) + "." + info.name(), ""};
    for (int i = 0; i < result.total_part_count(); ++i) {
      if (result.GetTestPartResult(i).skipped()) skip.why = OneLine(result.GetTestPartResult(i).message());
    }
    Skipped().push_back(skip);
    const char* log = std::getenv("TRASKEL_SKIP_LOG");
    if (log == nullptr || *log == '\0') return;
    // One file per process: the folder is shared by every program of the run,
    // some of them running as other users.
    std::string path = std::string(log) + "/" + std::to_string(::getpid());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line = skip.name + "\t" + skip.why + "\n";
    [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
  }
};

class CiSkipPolicy : public testing::Environment {
  void TearDown() override {
    const char* ci = std::getenv("CI");
    if (ci == nullptr || std::string(ci) != "true") return;
    auto allowed = AllowedPatterns();
    for (const Skip& skip : Skipped()) {
      bool listed = false;
      for (const auto& pattern : allowed) listed = listed || Matches(pattern.c_str(), skip.name.c_str());
      if (!listed) {
        ADD_FAILURE() << skip.name << " was skipped under CI=true (" << skip.why
                      << "): on a CI machine it must run; only the tests of " << TRASKEL_CI_SKIPS
                      << " may skip there, each with the reason why it cannot run";
      }
    }
  }
};

const bool kRegistered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new SkipRecorder);
  testing::AddGlobalTestEnvironment(new CiSkipPolicy);
  return true;
}();

}  // namespace
}  // namespace traskel::tests::support
