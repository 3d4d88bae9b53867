/*
 * Runs a table of keys, texts and expected results through StringMatcher::Replace, with a new
 * matcher for each row.
 */
#include "base/io/string_matcher.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace traskel::base::io {
namespace {

TEST(StringMatcherTest, ReplacesLeftmostLongestInOnePass) {
  // In "db100" the longer key db10 is taken and the last 0 copied, giving host_20; in "abcd" ab
  // starts first, so bcd is passed over and cd stays.
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> with;
    std::string text, want;
  } cases[] = {
      {"a prefix of a longer key", {{"db1", "host_1"}, {"db10", "host_2"}}, "db10 db1 db100", "host_2 host_1 host_20"},
      {"the longer key listed first", {{"db10", "host_2"}, {"db1", "host_1"}}, "db1,db10", "host_1,host_2"},
      {"a value holding another key is not rescanned", {{"a", "b"}, {"b", "c"}}, "ab", "bc"},
      {"leftmost wins over a longer later one", {{"ab", "X"}, {"bcd", "Y"}}, "abcd", "Xcd"},
      {"a key inside a word", {{"h1", "host_1"}}, "ssh-h1.log", "ssh-host_1.log"},
      {"nothing to replace", {{"zz", "y"}}, "abc", "abc"},
      {"empty text", {{"a", "b"}}, "", ""},
  };
  for (const Case& c : cases) {
    std::set<std::string> keys;
    // Keys come from the same map, so each occurrence has its value.
    for (const auto& [k, v] : c.with) keys.insert(k);
    EXPECT_EQ(StringMatcher(keys).Replace(c.text, c.with), c.want) << c.name;
  }
}

}  // namespace
}  // namespace traskel::base::io
