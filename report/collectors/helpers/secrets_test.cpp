/*
 * Runs MaskCommandLineSecrets over a table of command lines and compares whole results, so a case
 * fails when an ordinary word changes just as when a secret stays readable.
 */
#include "report/collectors/helpers/secrets.h"

#include <gtest/gtest.h>

namespace report::collectors::helpers {
namespace {

// Process listings (words apart by blanks, one process a line) and
// /proc/<pid>/cmdline (words apart by NUL bytes).
TEST(MaskCommandLineSecretsTest, EveryFormOfASecretInACommandLine) {
  struct Case {
    std::string name, in, want;
  };
  // The "cmdline words" case gives its lengths because a std::string built from a bare literal
  // would stop at the first NUL. They count 8 + 11 + 4 = 23 bytes before masking and 8 + 11 + 6 =
  // 25 after. In "flag ending a line" the newline ends the command, so "root" is not taken for the
  // password.
  const Case cases[] = {
      {"password flag", "u 1 dravikctl query --password pw1 --sql x", "u 1 dravikctl query --password ***** --sql x"},
      {"password assignment", "app --password=pw2 --secure-password=c2", "app --password=***** --secure-password=*****"},
      {"sealed password", "dravikctl create-node --secure-password AbC== --port 1",
       "dravikctl create-node --secure-password ***** --port 1"},
      {"short flag", "mysql -u root -p pw3 -h h", "mysql -u root -p ***** -h h"},
      {"cmdline words", std::string("dravikd\0--password\0pw4\0", 23), std::string("dravikd\0--password\0*****\0", 25)},
      {"flag ending a line", "a --password\nroot 2 sleep", "a --password\nroot 2 sleep"},
      {"store keys", "q --sql BACKUP DATABASE d TO S3 \"b\" CONFIG '{\"region\":\"r\"}' CREDENTIALS '{\"k\":\"sk\"}'",
       "q --sql BACKUP DATABASE d TO S3 \"b\" CONFIG '{\"region\": \"*****\"}' CREDENTIALS '{\"k\": \"*****\"}'"},
      {"user password", "q --sql CREATE USER 'u'@'%' IDENTIFIED BY 'pw5' x",
       "q --sql CREATE USER 'u'@'%' IDENTIFIED BY '*****' x"},
      {"user password in any case", "identified  by  password \"pw6\"", "identified  by  password \"*****\""},
      {"nothing secret", "root 1 /sbin/init splash -- x", "root 1 /sbin/init splash -- x"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskCommandLineSecrets(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace report::collectors::helpers
