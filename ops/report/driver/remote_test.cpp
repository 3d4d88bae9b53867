// The copy of a host's report archive to this machine, a local shell
// standing in for the host: an archive comes whole and the host's
// directories go; a host that sends without end, one that goes silent and
// one that trickles are each stopped at their bound, which the error names.
#include "ops/report/driver/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/proc/exec.h"
#include "host/connection/connection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/within.h"

namespace traskel::ops::report::driver {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The host: a local shell that runs the fetch's own command, or `script` in
// its place (a host whose `cat` misbehaves).
base::proc::Commander Host(const std::string& script = "") {
  base::proc::Commander exec = base::proc::NewCommander({base::proc::Execer});
  return [exec, script](const base::core::ContextPtr& ctx, const std::string& program,
                        const std::vector<std::string>& args) {
    return script.empty() ? exec(ctx, program, args) : exec(ctx, "sh", {"-c", script});
  };
}

TEST(FetchArchive, AnArchiveComesWholeAndEachHostThatMisbehavesStopsAtItsBound) {
  tests::support::TempDir dir;
  auto fs = base::fs::NewOsFs();
  const std::string archive = dir / "report-local.tar.gz";
  const std::string scratch = dir / "scratch";
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
  ASSERT_FALSE(base::fs::WriteFile(*fs, archive, bytes, 0600));
  ASSERT_FALSE(fs->MkdirAll(scratch, 0700));

  struct Case {
    std::string name;
    std::string host_script;
    FetchBounds bounds;
    std::string said;  // empty: the archive comes whole
  } cases[] = {
      {"whole", "", {}, ""},
      {"endless", "exec cat /dev/zero", {.Bytes = 1 << 20}, "the host's report archive passed 1 MiB, more than"},
      {"silent", "exec sleep 30", {.Stall = 300ms}, "the host sent no byte of its report archive for 300ms"},
      {"trickle",
       "while :; do printf x; sleep 0.02; done",
       {.Stall = 10s, .Within = 300ms, .MinRate = 1 << 20},
       "the host's report archive did not come within 300ms and the time its "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = dir / (c.name + ".copy");
    base::core::Error err = tests::support::Within(20s, "the fetch", [&] {
      return FetchAndRemove(base::core::Context::Background(), *fs, Host(c.host_script), archive, copy, {scratch},
                            c.bounds);
    });
    if (c.said.empty()) {
      EXPECT_FALSE(err) << err.Message();
      auto got = base::fs::ReadFile(*fs, copy);
      EXPECT_TRUE(got.ok() && *got == bytes) << "the copy differs";
      EXPECT_FALSE(base::fs::Exists(*fs, scratch)) << "the host's directory stays";
      continue;
    }
    EXPECT_TRUE(err.Is(ErrPastFetchBound)) << err.Message();
    EXPECT_THAT(err.Message(), HasSubstr(c.said));
    auto info = fs->Stat(copy);
    EXPECT_TRUE(info.ok() && info->size <= c.bounds.Bytes) << "more than the bound was written";
  }

  // A host's file operations stream the archive just as well, within the
  // same bounds.
  auto local = std::make_shared<host::connection::LocalFs>(std::shared_ptr<base::fs::Fs>(base::fs::NewOsFs()));
  auto open = [&](const base::core::ContextPtr& ctx) { return local->ReadFileStream(ctx, archive); };
  EXPECT_FALSE(FetchStream(base::core::Context::Background(), *fs, open, dir / "streamed"));
  base::core::Error past = FetchStream(base::core::Context::Background(), *fs, open, dir / "cut", {.Bytes = 1 << 20});
  EXPECT_THAT(past.Message(), HasSubstr("the host's report archive passed 1 MiB"));
}

}  // namespace
}  // namespace traskel::ops::report::driver
