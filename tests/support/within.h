// A bound on a test's own wait for a call that must end by itself (at its
// deadline, its context's end, a lock's bound): past it, the test program
// fails at once with a line saying which call did not end, instead of
// hanging until the test runner's timeout.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace traskel::tests::support {

// Runs `fn` on a thread of its own and returns what it returns, once it has
// returned within `bound`. A call still running then cannot be stopped from
// outside: the line names the test and `what`, and the program ends (status
// 1).
template <class Fn>
auto Within(std::chrono::milliseconds bound, const std::string& what, Fn fn) -> decltype(fn()) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  std::thread runner(std::move(task));
  if (result.wait_for(bound) != std::future_status::ready) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "[  FAILED  ] %s.%s: %s did not end within %lld ms\n", test ? test->test_suite_name() : "?",
                 test ? test->name() : "?", what.c_str(), static_cast<long long>(bound.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  return result.get();
}

}  // namespace traskel::tests::support
