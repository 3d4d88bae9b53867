/*
 * Checks the masking filter from the outside: fixed cases for the merging rules, random inputs
 * compared with a slow search written independently, and then the growing set of secrets, the
 * number of automaton builds and masking during additions. Each test makes its own filter, because
 * members cannot be taken out again.
 */
#include "base/io/sensitive_data_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace traskel::base::io {
namespace {

// Occurrences merge only when they share a byte. "aa" in "aaa" occurs at [0, 2) and [1, 3), which
// share byte 1 and give one mask; "abc" in "abcabc" gives [0, 3) and [3, 6), hence two masks and
// ten asterisks.
TEST(SensitiveDataFilter, MasksEveryStretchOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string text, want;
  } cases[] = {
      {"no secrets", {}, "abc", "abc"},
      {"empty secret masks nothing", {""}, "abc", "abc"},
      {"blank secrets mask nothing", {"\n", " ", "\t\r\n"}, "a b\tc\r\n", "a b\tc\r\n"},
      {"blank around a secret is kept", {" pw\n"}, "x pw\ny pw", "x*****y pw"},
      {"twice, apart", {"pw"}, "pw and pw", "***** and *****"},
      {"touching occurrences stay separate", {"abc"}, "abcabc", "**********"},
      {"self-overlap is one stretch", {"aa"}, "aaa", "*****"},
      {"short one inside the long one", {"abc", "abcdef"}, "xabcdefy", "x*****y"},
      {"long one applied where short one starts it", {"abcdef", "abc"}, "abcdef abc", "***** *****"},
      {"short one at the end of the long one", {"def", "abcdef"}, "abcdef", "*****"},
      {"partial overlap", {"abc", "cde"}, "abcde", "*****"},
      {"chain of overlaps", {"ab", "bc", "cd"}, "abcd-ab", "*****-*****"},
      {"later match reaching back over the stretch", {"bc", "abcd"}, "abcd", "*****"},
      {"at both ends", {"s3cr3t"}, "s3cr3t middle s3cr3t", "***** middle *****"},
      {"longer than the text", {"secret"}, "sec", "sec"},
      {"almost a match", {"secret"}, "secre secrex", "secre secrex"},
      {"non-ASCII bytes", {"pässwörd"}, "[pässwörd]", "[*****]"},
      {"line feeds inside", {"a\nb"}, "xa\nby", "x*****y"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a failure, so the trace tells which case failed.
    SCOPED_TRACE(c.name);
    SensitiveDataFilter filter;
    filter.Add(c.secrets);
    EXPECT_EQ(filter.Hide(c.text), c.want);
  }
}

// The same result as finding every occurrence of every secret one by one
// and merging the ones that share a byte.
std::string BruteForceHide(const std::vector<std::string>& secrets, const std::string& text) {
  std::vector<std::pair<size_t, size_t>> found;
  for (const auto& s : secrets) {
    // The filter ignores empty strings, while `find` would report one at every position.
    if (s.empty()) continue;
    // Resuming one byte further, not after the match, finds occurrences that overlap themselves.
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 1)) {
      found.emplace_back(pos, pos + s.size());
    }
  }
  // Once sorted by begin, an occurrence can only overlap the last merged stretch.
  std::sort(found.begin(), found.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (auto f : found) {
    if (!merged.empty() && f.first < merged.back().second) {
      // The maximum matters for a contained occurrence: [2, 4) after [0, 6) must leave the end at
      // 6.
      merged.back().second = std::max(merged.back().second, f.second);
    } else {
      merged.push_back(f);
    }
  }
  std::string out;
  size_t pos = 0;
  for (auto [b, e] : merged) {
    out += text.substr(pos, b - pos) + "*****";
    pos = e;
  }
  return out + text.substr(pos);
}

TEST(SensitiveDataFilter, AgreesWithBruteForceOnRandomOverlaps) {
  // The fixed seed makes a failure repeatable with the same standard library; the distribution's
  // results may differ between libraries.
  std::mt19937 rng(12345);
  // Secrets of a, b and c; the text also has d, which occurs in no secret.
  auto random_text = [&](size_t max_len, std::string_view alphabet) {
    // Both bounds are inclusive, so empty secrets and empty texts occur too.
    std::string s(std::uniform_int_distribution<size_t>(0, max_len)(rng), 'a');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> secrets;
    // One to four secrets of at most four letters from a three-letter alphabet make overlaps,
    // nesting and duplicates frequent.
    for (int i = 0, n = int(rng() % 4) + 1; i < n; ++i) secrets.push_back(random_text(4, "abc"));
    // Even rounds mix in d, which breaks off every partial match; odd rounds use only letters that
    // secrets can contain.
    std::string text = random_text(40, round % 2 ? "abc" : "abcd");
    SensitiveDataFilter filter;
    filter.Add(secrets);
    ASSERT_EQ(filter.Hide(text), BruteForceHide(secrets, text))
        << "text " << text << " secrets " << ::testing::PrintToString(secrets);
  }
}

TEST(SensitiveDataFilter, SecretsAccumulate) {
  SensitiveDataFilter filter;
  EXPECT_TRUE(filter.Empty());
  filter.Add({"one", "", "one"});
  filter.Add("two");
  // The empty string and the second "one" left no trace, and the members come out sorted.
  EXPECT_EQ(filter.Members(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(filter.Hide("one two three"), "***** ***** three");

  std::string out = "untouched";
  EXPECT_FALSE(filter.Mask("nothing here", &out));
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(filter.Mask("two", &out));
  EXPECT_EQ(out, "*****");
}

TEST(SensitiveDataFilter, SecretsAddedOneByOneCostOneBuildAtTheNextMask) {
  SensitiveDataFilter filter;
  for (int i = 0; i < 300; ++i) filter.Add("secret-" + std::to_string(i) + "-x");
  // Additions alone build nothing; the first Hide below pays for all 300.
  EXPECT_EQ(filter.Builds(), 0u);
  EXPECT_EQ(filter.Hide("a secret-0-x b secret-299-x c"), "a ***** b ***** c");
  EXPECT_EQ(filter.Hide("secret-150-x"), "*****");
  EXPECT_EQ(filter.Builds(), 1u);
  // A secret added after a mask is found by the next one.
  filter.Add("late");
  EXPECT_EQ(filter.Hide("late secret-7-x"), "***** *****");
  EXPECT_EQ(filter.Builds(), 2u);
  // The set does not change, so the automaton stays current and the count stays at 2.
  filter.Add("late");  // already a member
  EXPECT_EQ(filter.Hide("late"), "*****");
  EXPECT_EQ(filter.Builds(), 2u);
}

TEST(SensitiveDataFilter, AddWhileOtherThreadsMask) {
  SensitiveDataFilter filter;
  // Added before the threads start, so every automaton they can get knows it, whichever additions
  // have happened by then.
  filter.Add("first");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) ASSERT_EQ(filter.Hide("first"), "*****");
    });
  }
  for (int i = 0; i < 200; ++i) filter.Add("secret" + std::to_string(i));
  // The threads use the filter by reference and must end before it is destroyed.
  for (auto& t : threads) t.join();
  // "secret1" and "secret19" are members too; masking only one of these would leave digits behind.
  EXPECT_EQ(filter.Hide("secret199"), "*****");
}

}  // namespace
}  // namespace traskel::base::io
