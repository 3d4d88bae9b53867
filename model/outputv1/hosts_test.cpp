/*
 * Checks the exact text and JSON of the host records, comparing whole tables so that a change in
 * width, header or order shows up. Each test fills a record by hand, renders it through the Text
 * and JSON helpers and often changes one field before rendering again, so the order of the
 * statements matters. Empty records are covered beside filled ones, because they take separate
 * branches. The last test also runs the Format methods through the base class with a format they
 * must refuse.
 */
#include "model/outputv1/hosts.h"

#include <gtest/gtest.h>

#include "db/dravikctl/outputv1/format_testing.h"

namespace traskel::model::outputv1 {
namespace {

using db::dravikctl::outputv1::testing::JSON;
using db::dravikctl::outputv1::testing::Text;
using db::dravikctl::outputv1::testing::Unsupported;

TEST(HostRecordsTest, SSHAddress) {
  // The braces fill Credentials in member order: port, user, host, identity file. The cases cover
  // every part present, host alone, and a port without a user; the key "/k" must not show in the
  // address.
  struct Case {
    Credentials c;
    std::string want;
  } cases[] = {
      {{22, "ops", "db1", ""}, "ops@db1:22"},
      {{0, "", "db1", ""}, "db1"},
      {{2222, "", "db1", "/k"}, "db1:2222"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.c.GetSSHConnectionString(), c.want);
}

TEST(HostRecordsTest, ListHosts) {
  ListHosts list;
  // One host without credentials and one with them: the first must give blank cells in the table
  // and no "ssh" key in JSON.
  list.Hosts = {{"admin", true, std::nullopt}, {"db1", false, Credentials{22, "ops", "db1", "/id"}}};
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(list),
            "+-------+------------+-------------+---------------+\n"
            "| Host  | Local Host | SSH address | Identity File |\n"
            "+-------+------------+-------------+---------------+\n"
            "| admin | Yes        |             |               |\n"
            "| db1   | No         | ops@db1:22  | /id           |\n"
            "+-------+------------+-------------+---------------+\n");
  // Quiet stays set for the JSON check that follows, which shows that it shortens the text but
  // leaves the JSON complete.
  list.Quiet = true;
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(list), "admin\ndb1\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(list), R"({
  "hosts": [
    {
      "host": "admin",
      "localhost": true
    },
    {
      "host": "db1",
      "localhost": false,
      "ssh": {
        "port": 22,
        "username": "ops",
        "host": "db1",
        "identityFile": "/id"
      }
    }
  ]
}
)");
  ListHosts none;
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(none), "No hosts registered\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(none), "{\n  \"hosts\": []\n}\n");
  // A quiet empty list gives no text at all, so a script that reads names line by line gets no
  // sentence in their place.
  none.Quiet = true;
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(none), "");
}

TEST(HostRecordsTest, DescribeHostAndVersions) {
  DescribeHost local;
  local.Hostname = "admin";
  // Credentials and three of the four path and state members stay unset: the table must show them
  // as blank rows and the JSON must leave them out.
  local.Localhost = true;
  local.DravikctlPath = "/usr/bin/dravikctl";
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(local),
            "+-----------------------+--------------------+\n"
            "| Host                  | admin              |\n"
            "| Local Host            | Yes                |\n"
            "| SSH Address           |                    |\n"
            "| Identity File         |                    |\n"
            "| Dravikctl Path        | /usr/bin/dravikctl |\n"
            "| Dravikctl Config Path |                    |\n"
            "| Tar Install Directory |                    |\n"
            "| Tar Install State     |                    |\n"
            "+-----------------------+--------------------+\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(local),
            "{\n  \"host\": \"admin\",\n  \"localhost\": true,\n"
            "  \"dravikctlPath\": \"/usr/bin/dravikctl\"\n}\n");

  ListVersions versions;
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(versions), "No versions found\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(versions), "{\n  \"versions\": []\n}\n");
  // Same host and package twice, newer version first: rows are neither merged nor reordered.
  versions.Packages = {{"h1", "quarneldb-server", "8.1.2", true}, {"h1", "quarneldb-server", "8.0.1", false}};
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(versions),
            "+------+------------------+---------+--------+\n"
            "| Host |     Package      | Version | Active |\n"
            "+------+------------------+---------+--------+\n"
            "| h1   | quarneldb-server | 8.1.2   | Yes    |\n"
            "| h1   | quarneldb-server | 8.0.1   | No     |\n"
            "+------+------------------+---------+--------+\n");
  // A false flag must still be written, unlike the empty members that other records drop.
  EXPECT_NE(db::dravikctl::outputv1::testing::JSON(versions).find("\"active\": false"), std::string::npos);
}

TEST(HostRecordsTest, CollectAndHighAvailability) {
  Collect collect;
  // Rendered before Path is set, to pin the empty object.
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(collect), "{}\n");
  collect.Path = "/tmp/report.tar.gz";
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(collect), "Report written to /tmp/report.tar.gz\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(collect), "{\n  \"path\": \"/tmp/report.tar.gz\"\n}\n");

  CheckHighAvailability ha;
  ha.Status = "FAIL";
  // The line feed makes one row two lines high in the table, with a blank Status cell on the
  // second; in JSON it stays inside the string as an escape.
  ha.DetailedInfo = "not enough leaves\nleaf h2 is offline";
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(ha),
            "+--------+--------------------+\n"
            "| Status |   Detailed info    |\n"
            "+--------+--------------------+\n"
            "| FAIL   | not enough leaves  |\n"
            "|        | leaf h2 is offline |\n"
            "+--------+--------------------+\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(ha),
            "{\n  \"status\": \"FAIL\",\n  \"detailedInfo\": \"not enough leaves\\nleaf "
            "h2 is offline\"\n}\n");

  const ListHosts hosts;
  const DescribeHost host;
  const ListVersions none;
  // The list type is written out because the addresses have five different types and would not
  // deduce to a common one. QuietFormat is refused even by ListHosts, whose Quiet flag works
  // within the text format instead.
  for (const base::io::output::Formatter* r :
       std::initializer_list<const base::io::output::Formatter*>{&collect, &ha, &hosts, &host, &none}) {
    EXPECT_TRUE(r->Format(base::io::output::QuietFormat).error().Is(base::io::output::ErrUnsupportedFormat));
  }
}

}  // namespace
}  // namespace traskel::model::outputv1
