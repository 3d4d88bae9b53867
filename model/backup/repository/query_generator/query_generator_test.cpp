/*
 * Pins the exact text of the generated statements, because their quoting and the order of their
 * parts are what the server parses. One table runs backups and restores through backends built
 * from file, S3 and Azure URLs, and a second test checks that an incremental ID that is not plain
 * digits is refused. The backends get stub credentials and environment values, so the expected
 * strings depend on nothing set on the machine.
 */
#include "model/backup/repository/query_generator/query_generator.h"

#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "host/connection/connection.h"
#include "tests/support/temp_dir.h"

namespace traskel::model::backup::repository::query_generator {
namespace {

using backup_type::BackupType;

// Without a `secret` no AWS credentials are supplied, which is why the S3 cases that leave it
// empty expect CONFIG but no CREDENTIALS.
BackendPtr Make(const std::string& url, const std::string& secret = "") {
  BackendDeps deps;
  deps.getFs = [] {
    return base::core::Result<std::shared_ptr<host::connection::Fs>>(
        std::make_shared<host::connection::LocalFs>(std::shared_ptr<base::fs::Fs>(base::fs::NewOsFs())));
  };
  if (!secret.empty()) {
    deps.getAWSCreds = [secret] { return base::core::Result<AWSCreds>(AWSCreds{"AK", secret, "", "env"}); };
  }
  // The Azure key holds a quote and a backslash on purpose. JSON doubles the backslash, then the
  // SQL string escapes the quote and both backslashes, so k'e\y is expected as k\'e\\\\y.
  deps.environ = {{"AZURE_STORAGE_ACCOUNT", "acc"}, {"AZURE_STORAGE_KEY", "k'e\\y"}};
  auto b = NewBackend(base::core::Context::Background(), url, deps);
  EXPECT_TRUE(b.ok()) << url << ": " << b.error().Message();
  return *b;
}

TEST(Statements, BackupAndRestoreShapes) {
  struct Case {
    std::string url;
    std::string secret;
    std::string db, name;
    int type;           // -1: a restore
    std::string incr;   // of a restore
    std::string want;
  };
  // The S3 locations cover a prefix with and without a trailing slash, both giving bkt/p/b1, and a
  // bare bucket, giving bkt/b1.
  const Case cases[] = {
      {"file:///data/backups", "", "db1", "b1", BackupType::Full, "", R"(BACKUP DATABASE `db1` TO "/data/backups/b1")"},
      {"file:///data/backups", "", "db1", "b1", -1, "7", R"(RESTORE DATABASE `db1` FROM "/data/backups/b1" WITH FILE=7)"},
      {"file:///data/backups", "", "db2", "b1/db1.backup", -1, "", R"(RESTORE DATABASE `db2` FROM "/data/backups/b1/db1.backup")"},
      {"s3://bkt/p?region=r", "", "db1", "b1", BackupType::Split, "",
       R"(BACKUP DATABASE `db1` WITH SPLIT PARTITIONS TO S3 "bkt/p/b1" CONFIG '{"region":"r"}')"},
      {"s3://bkt/p/?region=r", "", "db1", "b1", BackupType::Init, "", R"(BACKUP DATABASE `db1` WITH INIT TO S3 "bkt/p/b1" CONFIG '{"region":"r"}')"},
      {"s3://bkt?region=r", "", "db1", "b1", BackupType::Differential, "", R"(BACKUP DATABASE `db1` WITH DIFFERENTIAL TO S3 "bkt/b1" CONFIG '{"region":"r"}')"},
      // Hostile names stay inside their quotes.
      {"file:///data/a\"b\\c", "", "x`; DROP DATABASE y; --", "b1", BackupType::Full, "",
       R"(BACKUP DATABASE `x``; DROP DATABASE y; --` TO "/data/a\"b\\c/b1")"},
      // Secrets with quotes and backslashes reach the server as they are:
      // the JSON escapes the backslash, the SQL string both.
      {"s3://bkt?region=r", "se'c\\r\"et", "db1", "b1", BackupType::Full, "",
       R"(BACKUP DATABASE `db1` TO S3 "bkt/b1" CONFIG '{"region":"r"}' CREDENTIALS '{"aws_access_key_id":"AK","aws_secret_access_key":"se\'c\\\\r\\"et"}')"},
      {"azure://cont/pre", "", "db1", "b1", -1, "", R"(RESTORE DATABASE `db1` FROM AZURE "cont/pre/b1" CREDENTIALS '{"account_name":"acc","account_key":"k\'e\\\\y"}')"},
  };
  for (const Case& c : cases) {
    BackendPtr b = Make(c.url, c.secret);
    // The inner braces fill the QueryOptions base, whose order is backup name and then database,
    // the reverse of the order in Case.
    base::core::Result<std::string> q = c.type >= 0 ? BackupQuery{{c.name, c.db}, BackupType(c.type)}.GenQuery(*b)
                                                    : RestoreQuery{{c.name, c.db}, c.incr}.GenQuery(*b);
    ASSERT_TRUE(q.ok()) << q.error().Message();
    EXPECT_EQ(*q, c.want);
  }
}

// The incremental ID is written without quotes: only digits pass.
TEST(Statements, RestoreRefusesAnIncrementalIDThatIsNotANumber) {
  BackendPtr b = Make("file:///data");
  // Three of the IDs start with a digit, so a parser that stops at the first character it does not
  // know would let them through.
  for (const std::string id : {"1; DROP DATABASE x", "-1", "1 ", "0x1"}) {
    base::core::Result<std::string> q = RestoreQuery{{"b1", "db"}, id}.GenQuery(*b);
    EXPECT_FALSE(q.ok()) << id;
  }
}

}  // namespace
}  // namespace traskel::model::backup::repository::query_generator
