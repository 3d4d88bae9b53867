/*
 * Table-driven checks of the masking functions for command lines, statements, single settings and
 * configuration files. Each test lists inputs with the exact text it expects back, so a change to
 * a quote, a blank or a line end fails just as a secret left in place does. The cases that come
 * back unchanged matter as much as the masked ones: they hold the line against masking words that
 * merely mention a password. The tests share no state, and a new form of secret needs one more row
 * in the matching table.
 */
#include "ops/report/collectors/helpers/secrets.h"

#include <gtest/gtest.h>

namespace traskel::ops::report::collectors::helpers {
namespace {

using namespace std::string_literals;

// Process listings (words apart by blanks, one process a line) and
// /proc/<pid>/cmdline (words apart by NUL bytes).
TEST(MaskCommandLineSecretsTest, EveryFormOfASecretInACommandLine) {
  struct Case {
    std::string name, in, want;
  };
  // Inputs with NUL bytes are built with an explicit length or the `s` suffix, since a plain
  // literal would end at its first NUL. The length must follow the text: 7 + 1 + 10 + 1 + 3 + 1 =
  // 23 bytes go in, and 25 come out because "pw4" grows to five asterisks. The separator also
  // decides where a value ends: "Two -Words" between NUL bytes is one value, while in a listing a
  // word starting with "-" would end it. A flag that ends its line takes nothing from the next
  // process's line.
  const Case cases[] = {
      {"password flag", "u 1 dravikctl query --password pw1 --sql x", "u 1 dravikctl query --password ***** --sql x"},
      {"password assignment", "app --password=pw2 --secure-password=c2",
       "app --password=***** --secure-password=*****"},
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
      {"attached short flag", "mysql -uroot -pPw7 -h h", "mysql -uroot -p***** -h h"},
      {"the programs' own flags", "plenk-admin sync-ldap --bind-credentials b1 --exporter-password e1 --yes",
       "plenk-admin sync-ldap --bind-credentials ***** --exporter-password ***** --yes"},
      {"the programs' own flags assigned", "plenk-admin create-node --user-password=u1 --bind-credentials=b2 -v",
       "plenk-admin create-node --user-password=***** --bind-credentials=***** -v"},
      {"a value of several words in a listing", "a --password Two Words x --sql q\nb --password=Three Words here",
       "a --password ***** --sql q\nb --password=*****"},
      {"a value of several words in a cmdline", "a\0--password\0Two -Words\0--sql\0q\0"s,
       "a\0--password\0*****\0--sql\0q\0"s},
      {"exporter password", "query --sql SET GLOBAL exporter_password = 'Exp1' --strict-mode",
       "query --sql SET GLOBAL exporter_password = '*****' --strict-mode"},
      {"password function", "SET PASSWORD FOR 'u'@'%' = PASSWORD('Fn1')",
       "SET PASSWORD FOR 'u'@'%' = PASSWORD('*****')"},
      {"password for an account", "set password for \"u\"@'%'=\"Acc1\";", "set password for \"u\"@'%'=\"*****\";"},
      {"authentication plugin", "ALTER USER u IDENTIFIED WITH mysql_native_password AS '*AB12' x",
       "ALTER USER u IDENTIFIED WITH mysql_native_password AS '*****' x"},
      {"authentication plugin by", "CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('Pl1')",
       "CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('*****')"},
      {"secret variables", "env AWS_SECRET_ACCESS_KEY=Key1 DRAVIK_PASSWORD=Pw8 HOME=/root x",
       "env AWS_SECRET_ACCESS_KEY=***** DRAVIK_PASSWORD=***** HOME=/root x"},
      {"token, credentials and passwd variables", "env AWS_SESSION_TOKEN=Tk1 gcp_credentials=Cr2 LDAP_PASSWD=Pd3 x",
       "env AWS_SESSION_TOKEN=***** gcp_credentials=***** LDAP_PASSWD=***** x"},
      {"password in a URL", "cli mysql://user:Url1@db:3306/x http://h/p@q",
       "cli mysql://user:*****@db:3306/x http://h/p@q"},
      {"passwords named but not given", "grep -i password /etc/x exporter_password_file=a",
       "grep -i password /etc/x exporter_password_file=a"},
  };
  // EXPECT_EQ lets the remaining cases run after a failure, and the case name tells which form
  // broke.
  for (const Case& c : cases) EXPECT_EQ(MaskCommandLineSecrets(c.in), c.want) << c.name;
}

// The running statements that the process list and the plan cache hold.
TEST(MaskStatementPasswordsTest, PasswordsOfStatementsAndTheirStoreKeys) {
  struct Case {
    std::string in, want;
  };
  // A masked JSON member gains a blank after its colon, so {"k":"K1"} is expected as {"k":
  // "*****"}. The literal left open after "SET PASSWORD =" is masked to the end and gets no
  // closing quote. In the SELECT, "password" is a column and 'y' belongs to x, so nothing changes.
  const Case cases[] = {
      {"SET GLOBAL exporter_password = \"E2\"", "SET GLOBAL exporter_password = \"*****\""},
      {"SET @@global.exporter_password='E3'", "SET @@global.exporter_password='*****'"},
      {"CREATE USER 'u'@'%' IDENTIFIED BY 'I1'", "CREATE USER 'u'@'%' IDENTIFIED BY '*****'"},
      {"SET PASSWORD = PASSWORD('P1'), x = 1", "SET PASSWORD = PASSWORD('*****'), x = 1"},
      {"BACKUP DATABASE d TO S3 'b' CREDENTIALS '{\"k\":\"K1\"}'",
       "BACKUP DATABASE d TO S3 'b' CREDENTIALS '{\"k\": \"*****\"}'"},
      {"SET PASSWORD = 'open", "SET PASSWORD = '*****"},
      {"SELECT password, user FROM t WHERE x = 'y'", "SELECT password, user FROM t WHERE x = 'y'"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskStatementSecrets(c.in), c.want) << c.in;
}

// Server variables and node settings: the secret ones by their names.
TEST(MaskSettingValueTest, OnlyTheValuesOfSecretSettings) {
  struct Case {
    std::string name, value, want;
  };
  // Only the last word of a name counts: "password_min_length" ends in "length" and
  // "strict_passwords" in a plural that is not on the list, so both keep their values. "ssl_key"
  // keeps its value too, here the path of a key file.
  const Case cases[] = {
      {"exporter_password", "E1", "*****"},
      {"EXPORTER_PASSWORD", "a b", "*****"},
      {"exporter-password", "E2", "*****"},
      {"ssl_key_passphrase", "E3", "*****"},
      {"client_secret", "E4", "*****"},
      {"password", "E5", "*****"},
      {"exporter_password", "", ""},  // unset: nothing to hide
      {"expire_root_password", "OFF", "OFF"},
      {"strict_passwords", "ON", "ON"},
      {"password_min_length", "8", "8"},
      {"exporter_user", "root", "root"},
      {"ssl_key", "/etc/dravik/key.pem", "/etc/dravik/key.pem"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSettingValue(c.name, c.value), c.want) << c.name;
}

TEST(MaskConfigFileSecretsTest, SecretSettingsOfAConfigurationFile) {
  // The lines cover a value with a blank inside, a CRLF end whose "\r" must survive, a secret
  // setting with no value, both comment signs, tabs around "=" and a last line without a newline.
  const std::string in =
      "[server]\n"
      "port = 3306\n"
      "exporter_password = Cnf 1\n"
      "  ssl_key_passphrase=Cnf2\r\n"
      "exporter_password =\n"
      "# exporter_password = commented\n"
      "; client_secret = commented\n"
      "expire_root_password = on\n"
      "exporter_password\t=\tCnf3";
  const std::string want =
      "[server]\n"
      "port = 3306\n"
      "exporter_password = *****\n"
      "  ssl_key_passphrase=*****\r\n"
      "exporter_password =\n"
      "# exporter_password = commented\n"
      "; client_secret = commented\n"
      "expire_root_password = on\n"
      "exporter_password\t=\t*****";
  // Comparing the whole text also proves that headers, comments and line ends are untouched.
  EXPECT_EQ(MaskConfigFileSecrets(in), want);
  // Empty input must give empty output, with no line end added.
  EXPECT_EQ(MaskConfigFileSecrets(""), "");
}

}  // namespace
}  // namespace traskel::ops::report::collectors::helpers
