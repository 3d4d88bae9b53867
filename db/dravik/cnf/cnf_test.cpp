/*
 * Checks the configuration model that sits above the raw option file: known, managed keys with
 * defaults and path rules, and unmanaged keys carried along as text. Unmarshal fills in defaults
 * and makes paths absolute, LoadCnf keeps just what the text says, and Marshal turns a model back
 * into text with paths shortened again. GetCnfBytes adds the warning header to that text. The last
 * test also hands written files to MariaDB's own reader and expects the same variables from it.
 */
#include "db/dravik/cnf/cnf.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "db/dravik/cnf/cnf_file.h"
#include "tests/support/temp_dir.h"

namespace traskel::db::dravik::cnf {
namespace {

// On a parse failure the test is marked failed, and an empty ConfigFile for the same path is
// returned so that the remaining checks can still run.
ConfigFile MustUnmarshal(const std::string& path, std::string_view text) {
  base::core::Result<ConfigFile> got = Unmarshal(path, text);
  EXPECT_TRUE(got) << got.error().Message();
  return got ? *got : ConfigFile(path);
}

std::string MustMarshal(const Config& config) {
  base::core::Result<std::string> got = Marshal(config);
  EXPECT_TRUE(got) << got.error().Message();
  return got ? *got : "";
}

TEST(CnfModelTest, EmptyFileGetsDefaultsWithAbsolutePaths) {
  ConfigFile c = MustUnmarshal("/var/lib/node1/dravik.cnf", "");
  // Relative defaults are resolved against the directory of the file's path, /var/lib/node1. The
  // pid file is the exception: it is resolved against datadir, which gives
  // /var/lib/node1/data/dravikd.pid.
  std::map<std::string, std::string> want = {
      {"auditlogsdir", "/var/lib/node1/auditlogs"}, {"plancachedir", "/var/lib/node1/plancache"},
      {"datadir", "/var/lib/node1/data"},           {"port", "3306"},
      {"tracelogsdir", "/var/lib/node1/tracelogs"}, {"pid_file", "/var/lib/node1/data/dravikd.pid"},
      {"bind_address", "0.0.0.0"},                  {"ssl_fips_mode", "OFF"},
  };
  EXPECT_EQ(ExtractCnfVars(c), want);
  EXPECT_EQ(c.ManagedKeys().size(), 8u);
  EXPECT_TRUE(c.UnmanagedKeys().empty());
}

TEST(CnfModelTest, TheWrittenLayout) {
  ConfigFile c = MustUnmarshal("/var/lib/node1/dravik.cnf",
                               "[server]\nport = 3307\nmax_connections = 1000\n");
  base::core::Result<std::string> bytes = GetCnfBytes(c);
  ASSERT_TRUE(bytes);
  // Managed keys come first, in name order, and unmanaged ones follow. Paths are shortened to the
  // form relative to the node directory, or to datadir for pid_file. ssl_fips_mode is missing
  // because its default, OFF, is held in memory but not written.
  EXPECT_EQ(*bytes, std::string(UserWarning) +
                        "[server]\n"
                        "auditlogsdir    = auditlogs\n"
                        "bind_address    = 0.0.0.0\n"
                        "datadir         = data\n"
                        "pid_file        = dravikd.pid\n"
                        "plancachedir    = plancache\n"
                        "port            = 3307\n"
                        "tracelogsdir    = tracelogs\n"
                        "max_connections = 1000\n"
                        "\n");
  std::string_view warning = UserWarning;
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 6);
  // The first line is 2 characters of comment mark and blank, 72 dashes and a line feed, 75 in
  // all.
  EXPECT_EQ(warning.substr(0, 75), "; " + std::string(72, '-') + "\n");
}

TEST(CnfModelTest, PathsOutsideTheNodeDirectoryStayAbsolute) {
  // Each row gives datadir as typed, as held in memory and as written. "../data" resolves to
  // /var/lib/data, which is outside /var/lib/node1 and so stays absolute. "/var/lib/node1/x/../d"
  // is first cleaned to /var/lib/node1/d and then shortened to "d".
  struct Case {
    std::string datadir, in_memory, written;
  } cases[] = {
      {"/srv/node1/data", "/srv/node1/data", "/srv/node1/data"},
      {"../data", "/var/lib/data", "/var/lib/data"},
      {"store", "/var/lib/node1/store", "store"},
      {"/var/lib/node1/x/../d", "/var/lib/node1/d", "d"},
  };
  for (const Case& c : cases) {
    ConfigFile config =
        MustUnmarshal("/var/lib/node1/dravik.cnf", "[server]\ndatadir = " + c.datadir + "\n");
    EXPECT_EQ(config.GetManaged(DataDir), c.in_memory);
    EXPECT_EQ(config.GetManaged(PidFile), c.in_memory + "/dravikd.pid");
    std::string text = MustMarshal(config);
    EXPECT_NE(text.find("datadir      = " + c.written + "\n"), std::string::npos) << text;
    // The pid file is written relative to datadir, so its line is the same in all rows even when
    // datadir itself is written in full.
    EXPECT_NE(text.find("pid_file     = dravikd.pid\n"), std::string::npos) << text;
  }
}

TEST(CnfModelTest, KeysAndValues) {
  // Names are normalized on reading, so "Max-Connections" and "max_connections" are one key and
  // the later value, 2000, wins. The key above the header and the one under [mysqld] do not reach
  // the model, and asking for them gives the empty string.
  ConfigFile c = MustUnmarshal("/n/dravik.cnf",
                               "top = 1\n"
                               "[server]\n"
                               "Max-Connections = 1000\n"
                               "skip-name-resolve\n"
                               "max_connections = 2000\n"
                               "DATADIR = d\n"
                               "plain = a#b\n"
                               "quoted = `a#b`\n"
                               "ssl_fips_mode = OFF\n"
                               "[mysqld]\n"
                               "ignored = 1\n");
  EXPECT_EQ(c.GetUnmanaged("max_connections"), "2000");
  EXPECT_EQ(c.GetUnmanaged("skip_name_resolve"), "true");
  EXPECT_EQ(c.GetUnmanaged("plain"), "a");
  EXPECT_EQ(c.GetUnmanaged("quoted"), "a#b");
  EXPECT_EQ(c.GetUnmanaged("ignored"), "");
  EXPECT_EQ(c.GetUnmanaged("top"), "");
  EXPECT_EQ(c.GetManaged(DataDir), "/n/d");
  // The normalized names are what gets written. The bare skip-name-resolve becomes an explicit "=
  // true", the value with "#" gets its backquotes back, and ssl_fips_mode is left out although the
  // input named it, because it holds the default.
  std::string text = MustMarshal(c);
  EXPECT_EQ(text,
            "[server]\n"
            "auditlogsdir      = auditlogs\n"
            "bind_address      = 0.0.0.0\n"
            "datadir           = d\n"
            "pid_file          = dravikd.pid\n"
            "plancachedir      = plancache\n"
            "port              = 3306\n"
            "tracelogsdir      = tracelogs\n"
            "max_connections   = 2000\n"
            "plain             = a\n"
            "quoted            = `a#b`\n"
            "skip_name_resolve = true\n"
            "\n");

  c.SetManaged(SslFipsMode, "ON");
  EXPECT_NE(MustMarshal(c).find("ssl_fips_mode     = ON\n"), std::string::npos);
  // Deleting the managed key does not leave it empty: the next read gives its default again.
  // Deleting an unmanaged key that is not there has no effect.
  c.DeleteManaged(SslFipsMode);
  EXPECT_EQ(c.GetManaged(SslFipsMode), "OFF");
  c.DeleteUnmanaged("plain");
  c.DeleteUnmanaged("missing");
  EXPECT_EQ(c.GetUnmanaged("plain"), "");
  // An unmanaged entry under a managed name is never written twice.
  c.SetUnmanaged("port", "1");
  std::string again = MustMarshal(c);
  EXPECT_EQ(again.find("port"), again.rfind("port"));
  // When both maps hold the same name, the unmanaged value is the one ExtractCnfVars reports.
  EXPECT_EQ(ExtractCnfVars(c)["port"], "1");
}

TEST(CnfModelTest, LoadCnfFillsNothingIn) {
  // Paths stay as typed and absent keys stay absent, so marshalling gives the two lines back with
  // nothing added. Code that needs absolute paths or defaults has to use Unmarshal instead.
  base::core::Result<ConfigFile> c = LoadCnf("/n/dravik.cnf", "[server]\ndatadir = d\nport = 1\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetManaged(DataDir), "d");
  EXPECT_EQ(c->GetManaged(PidFile), "");
  EXPECT_EQ(c->ManagedKeys().size(), 2u);
  EXPECT_EQ(MustMarshal(*c), "[server]\ndatadir = d\nport    = 1\n\n");
  EXPECT_EQ(LoadCnf("/n/dravik.cnf", "[server\n").error().Message(), "unclosed section: [server");
}

TEST(CnfModelTest, UnwritableValueIsRefusedByName) {
  // The model accepts the value. The error appears when the text is made, and GetCnfBytes passes
  // it on with the key's name.
  ConfigFile c("/n/dravik.cnf");
  c.SetUnmanaged("init_connect", "a`\"\"\"\nb");
  base::core::Result<std::string> text = GetCnfBytes(c);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(),
            "cannot write the value of key \"init_connect\": no quoting form carries it");
}

TEST(CnfModelTest, Helpers) {
  EXPECT_EQ(NormalizeKey("Max-Connections"), "max_connections");
  // Numbers are compared by amount: "1G" is 1073741824, while "12k" is 12288 and not 12. Words
  // such as ON and true match by meaning, yet "1" and "on" do not match, although AsBool reads
  // both as true. Other text must be equal letter for letter.
  struct Sync {
    std::string sync, cnf;
    bool want;
  } syncs[] = {
      {"1073741824", "1G", true}, {"ON", "true", true}, {"abc", "abc", true},
      {"1", "on", false},         {"off", "0", true},   {"12", "12k", false},
      {"abc", "ABC", false},
  };
  for (const Sync& s : syncs) EXPECT_EQ(CheckSyncVarsEqual(s.sync, s.cnf), s.want) << s.sync;
  EXPECT_TRUE(DoesRequireAll("SSL-FIPS-MODE", "ON"));
  // The key name may come in any spelling, but the value must be exactly "ON".
  EXPECT_FALSE(DoesRequireAll("ssl_fips_mode", "on"));
  EXPECT_FALSE(DoesRequireAll("port", "ON"));
  // Normalizing would make AS_LEAF and as-leaf the same name, so the different answers show that
  // this lookup takes the spelling as given.
  EXPECT_FALSE(CanBeSetOnStartup("AS_LEAF"));
  EXPECT_TRUE(CanBeSetOnStartup("as-leaf"));
  EXPECT_TRUE(CanBeSetOnStartup("max_connections"));
  EXPECT_EQ(ManagedKeyTable().size(), 8u);
  EXPECT_EQ(ManagedKeyTable()[0].Name, "auditlogsdir");
  EXPECT_TRUE(PidFile.Tags.Has(KeyTagRelativeToDatadir));
  EXPECT_FALSE(Port.Tags.Has(KeyTagNodeDir));
  // The result is the address of the key object itself, and the name must already be normalized:
  // the spelling with a hyphen finds nothing.
  EXPECT_EQ(LookupManagedKey("bind_address"), &BindAddress);
  EXPECT_EQ(LookupManagedKey("bind-address"), nullptr);
}

// What MariaDB's option-file reader makes of the server section of `path`.
std::map<std::string, std::string> MyPrintDefaults(const std::string& path) {
  std::map<std::string, std::string> out;
  // Error output is discarded. If the tool cannot run, popen can still succeed through the shell
  // and the map simply stays empty, which then shows up as a difference in the caller's
  // comparison.
  std::string command = "my_print_defaults --defaults-file=" + path + " server 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  EXPECT_TRUE(pipe);
  if (!pipe) return out;
  std::array<char, 4096> buf;
  while (fgets(buf.data(), buf.size(), pipe.get())) {
    std::string line(buf.data());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    EXPECT_EQ(line.substr(0, 2), "--") << line;
    size_t eq = line.find('=');
    // For "--port=3307" the equals sign is at index 6, so the name is the 4 characters from index
    // 2 and the value starts at index 7. A line without the sign is stored whole with an empty
    // value.
    out[line.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
        eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return out;
}

TEST(CnfModelTest, WrittenFilesReadBackHereAndInMariaDB) {
  tests::support::TempDir dir;
  const std::string path = dir / "dravik.cnf";
  ConfigFile base = MustUnmarshal(path, "[server]\nport = 3307\nmax_connections = 1000\n");
  // The second configuration covers what the first does not: a blank inside a path, a pid file in
  // a subdirectory of datadir, commas, slashes and a size with a suffix.
  ConfigFile plain = MustUnmarshal(path, "");
  plain.SetManaged(SslFipsMode, "ON");
  plain.SetManaged(BindAddress, "127.0.0.1");
  plain.SetManaged(DataDir, "/srv/data dir");
  plain.SetManaged(PidFile, "/srv/data dir/run/x.pid");
  plain.SetUnmanaged("default_partitions_per_leaf", "8");
  plain.SetUnmanaged("maximum_memory", "1G");
  plain.SetUnmanaged("sql_mode", "STRICT_ALL_TABLES,ONLY_FULL_GROUP_BY");
  plain.SetUnmanaged("skip_name_resolve", "true");
  plain.SetUnmanaged("ssl_ca", "/etc/dravik/ca-cert.pem");
  plain.SetUnmanaged("ratio", "0.75");

  for (const ConfigFile* config : {&base, &plain}) {
    base::core::Result<std::string> bytes = GetCnfBytes(*config);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the external reader opens it.
    std::ofstream(path) << *bytes;

    base::core::Result<ConfigFile> ours = LoadCnf(path, *bytes);
    ASSERT_TRUE(ours) << ours.error().Message();
    // The unresolved reading is kept for the comparison with MariaDB, which sees the relative
    // paths as text. The full reading is compared with the model instead, since it restores
    // defaults and absolute paths.
    std::map<std::string, std::string> read = ExtractCnfVars(*ours);
    base::core::Result<ConfigFile> full = Unmarshal(path, *bytes);
    ASSERT_TRUE(full);
    EXPECT_EQ(ExtractCnfVars(*full), ExtractCnfVars(*config)) << *bytes;

    EXPECT_EQ(MyPrintDefaults(path), read) << *bytes;
  }
}

}  // namespace
}  // namespace traskel::db::dravik::cnf
