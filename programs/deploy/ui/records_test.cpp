// The record's direct encoder writes what the JSON tree gives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/io/manager.h"
#include "programs/deploy/ui/records.h"
#include "programs/deploy/ui/registry.h"

namespace traskel::programs::deploy::ui {
namespace {

TEST(Records, TheDirectEncoderMatchesTheTree) {
  DeployRecord empty;
  empty.Status.State = ClusterState::Running;
  DeployRecord full;
  full.LogChunks = {{"plan <b> & \"x\"\n", OutputSource::Stdout, 1700000000},
                    {std::string("bad \xff byte\t\u2028"), OutputSource::Stderr, 1700000001},
                    {"", OutputSource::Undefined, 0}};
  full.Status = {"failed: <why>", ClusterState::Error, true, StdinBlockedType::Password};
  for (const DeployRecord& rec : {empty, full}) {
    auto direct = MarshalRecord(rec);
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(*direct, *base::core::Marshal(ToJson(rec)));
  }
  EXPECT_EQ(*MarshalRecord(empty), R"({"status":{"state":"running","stdinBlocked":false,"stdinBlockedType":"text"}})");
}

// A run's record is answered from chunks encoded as they were written: the
// same text as encoding the record afresh, at every point of the run.
TEST(Records, ARunsEncodedChunksMatchItsRecord) {
  RecordManager run;
  auto same = [&run] { EXPECT_EQ(run.EncodedRecord(), *MarshalRecord(run.GetRecord())); };
  same();
  run.Io()->Writef("plan <b> & \"x\"\n").Ignore();
  same();
  run.Io()->Warn("bad \xff byte").Ignore();
  run.Io()->Writef("✓ done\n").Ignore();
  run.FinalizeStatus(base::core::Errorf("failed: <why>"));
  same();
  EXPECT_EQ(run.GetRecord().LogChunks.size(), 3u);
  // An error text that is not UTF-8 still encodes: the record stays readable.
  run.FinalizeStatus(base::core::MakeError("failed on \xff"));
  same();
  EXPECT_NE(run.EncodedRecord().find("failed on \\ufffd"), std::string::npos) << run.EncodedRecord();
}

}  // namespace
}  // namespace traskel::programs::deploy::ui
