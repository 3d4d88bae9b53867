// The test world itself, seen as the programs see it: over SSH, as the hosts'
// login users. Each host has its own nodes and private views of what root
// writes, all share one simulated cluster, the host variants answer as
// chosen, and a node unit started through plenk-systemd-client starts the
// node through the systemctl double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/https_double.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace traskel::tests::world::check {
namespace {

using support::SshHosts;
using ::testing::HasSubstr;
using ::testing::Not;

// Each entry is a host name, optionally followed by a colon and comma-separated settings. The
// expected values in HostVariantsAnswerAsChosen follow from these: nproc=3 must make `nproc --all`
// print 3, and memkb=2048000 must show up in vmstat. Change both together.
const std::vector<std::string> kHosts = {
    "h1",
    "h2",
    "h3:dravikctl=tar,systemctl=no,nproc=3,memkb=2048000,lsb=CentOS/7.9,os=centos7,api=10,version=7.6.5",
    "h4:dravikctl=none,os=none,lsb=none",
};

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so each
// one closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file that cannot be opened reads as an empty string, so callers that must tell the two apart
// check separately.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a shell command line on this machine, with `input` on its stdin.
Ran Sh(const std::string& command, const std::string& input = "") {
  // Input and output go through files in a directory of this call's own, removed on return, so
  // large output cannot block on a full pipe.
  support::TempDir dir;
  std::string in = dir.path() + "/in", out = dir.path() + "/out", err = dir.path() + "/err";
  std::ofstream(in) << input;
  // The parentheses make the redirections cover a whole compound command such as `cp a b && chmod
  // 0644 b`. With no input given, the command reads end of file at once instead of waiting on the
  // terminal.
  int status = std::system(("(" + command + ") <" + in + " >" + out + " 2>" + err).c_str());
  Ran ran;
  // A shell ended by a signal is reported the way shells do it: signal 9 gives 137.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ran.out = ReadFile(out);
  ran.err = ReadFile(err);
  return ran;
}

// Runs a command on a host as one of its login users, over one shared SSH
// master per host and user (the runner ends the masters with the program).
Ran Ssh(const std::string& host, const std::string& user, const std::string& command,
        const std::string& input = "") {
  SshHosts* hosts = SshHosts::Get();
  // Allocated on the first call and never deleted, so the sockets' directory stays in place for
  // the masters that later calls reuse.
  static support::TempDir* sockets = new support::TempDir();
  // ssh expands %C to a hash that includes the remote host and user, which gives each pair its own
  // socket and keeps the path short. Quote protects the command from the local shell; the remote
  // shell then parses it, so pipes and redirections in it happen on the host. The remote exit
  // status comes back as ssh's own, while 255 is ssh's own failure.
  return Sh("ssh -F /dev/null -i " + hosts->PrivateKey() +
                " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                " -o LogLevel=ERROR -o ControlMaster=auto -o ControlPersist=60 -o ControlPath=" +
                sockets->path() + "/%C " +
                user + "@" + hosts->Host(host).ipv4 + " " + Quote(command),
            input);
}

// Parses without throwing: output that is not JSON fails the test but returns a discarded value,
// with both streams shown in the message.
nlohmann::json Json(const Ran& ran) {
  auto j = nlohmann::json::parse(ran.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << ran.out << ran.err;
  return j;
}

// The logs hold one JSON document per line. Unlike Json, a malformed line throws here.
std::vector<nlohmann::json> Log(const std::string& path) {
  std::vector<nlohmann::json> entries;
  for (const std::string& line : SshHosts::ReadLines(path)) entries.push_back(nlohmann::json::parse(line));
  return entries;
}

// Commands use this path instead of relying on PATH, since on h3 dravikctl is installed but not
// found there. It is empty for h4, which has none.
std::string Dravikctl(const std::string& host) { return SshHosts::Get()->Host(host).dravikctl; }

// A password sealed with a host's secure key, as the programs send it.
std::string Seal(const std::string& host, const std::string& password) {
  // The key belongs to the host that will run the command carrying the password, which need not be
  // the host of the node itself.
  Ran key = Ssh(host, support::kDravikGroupUser, Dravikctl(host) + " --json --yes print-secure-key");
  EXPECT_EQ(key.status, 0) << key.err;
  std::string secure = Json(key)["secure"];
  // Encrypts on this machine with the simulator's own crypto module. After -c, sys.argv[1] is the
  // directory to import from, [2] the password and [3] the key. Base64 has no characters that
  // split a shell word, so the key goes unquoted.
  Ran sealed = Sh("/usr/bin/python3 -c " +
                  Quote("import base64, sys; sys.path.insert(0, sys.argv[1]); "
                        "from dravik_sim import crypto; "
                        "print(crypto.encrypt(sys.argv[2], base64.b64decode(sys.argv[3])))") +
                  " " + SshHosts::Get()->Dir() + "/tools/dravikctl " + Quote(password) + " " +
                  secure);
  EXPECT_EQ(sealed.status, 0) << sealed.err;
  // Drops the newline that print added, which would otherwise end up inside a later command line.
  return sealed.out.substr(0, sealed.out.find('\n'));
}

// Runs dravikctl on a host as the dravik user (through sudo).
Ran AsDravik(const std::string& host, const std::string& args) {
  // With -n, sudo fails instead of waiting for a password. The arguments reach the remote shell as
  // they are, so callers quote what needs it.
  return Ssh(host, support::kSudoUser, "sudo -n -u dravik " + Dravikctl(host) + " --json --yes " + args);
}

std::map<std::string, nlohmann::json> Nodes(const std::string& host) {
  Ran list = Ssh(host, support::kDravikGroupUser, Dravikctl(host) + " --json --yes list-nodes");
  EXPECT_EQ(list.status, 0) << list.err;
  std::map<std::string, nlohmann::json> nodes;
  // Kept in a variable of its own: before C++23, looping over Json(list)["nodes"] would leave the
  // loop reading a destroyed temporary.
  nlohmann::json records = Json(list);
  for (const auto& n : records["nodes"]) nodes[n["dravikId"].get<std::string>()] = n;
  return nodes;
}

class WorldTest : public ::testing::Test {
 protected:
  // A skip or fatal failure in SetUp keeps the test's body from running.
  void SetUp() override { REQUIRE_SSH_HOSTS(); }
};

// The group member must call before the outsider, because the log checks below rely on the order
// of the last two entries.
TEST_F(WorldTest, ListingNodesNeedsTheDravikGroup) {
  for (const char* host : {"h1", "h2", "h3"}) {
    SCOPED_TRACE(host);
    std::string list = Dravikctl(host) + " --json --yes list-nodes";
    Ran member = Ssh(host, support::kDravikGroupUser, list);
    ASSERT_EQ(member.status, 0) << member.err;
    EXPECT_TRUE(Json(member)["nodes"].is_array()) << member.out;
    Ran outsider = Ssh(host, support::kLoginUser, list);
    EXPECT_EQ(outsider.status, 1);
    EXPECT_THAT(outsider.err, HasSubstr("insufficient privileges"));

    std::vector<nlohmann::json> calls = Log(SshHosts::Get()->DravikctlCallLog(host));
    // Has to be an ASSERT: with fewer than two entries, the index size() - 2 would wrap around.
    ASSERT_GE(calls.size(), 2u);
    const auto& last = calls.back();
    const auto& before = calls[calls.size() - 2];
    EXPECT_EQ(before["user"], support::kDravikGroupUser);
    EXPECT_EQ(before["exitStatus"], 0);
    EXPECT_EQ(last["user"], support::kLoginUser);
    EXPECT_EQ(last["exitStatus"], 1);
    EXPECT_EQ(last["host"], host);
    EXPECT_EQ(last["argv"].back(), "list-nodes");
  }
  Ran none = Ssh("h4", support::kDravikGroupUser, "command -v dravikctl");
  EXPECT_NE(none.status, 0) << none.out;
}

// Creates one node on each of two hosts, checks that each host lists its own alone, then joins
// them into one cluster from h1 and checks that both hosts see the roles.
TEST_F(WorldTest, HostsKeepTheirOwnNodesAndShareTheCluster) {
  // Group membership is enough to list nodes but not to create them, which is why the real
  // creations below go through AsDravik.
  Ran refused =
      Ssh("h1", support::kDravikGroupUser, Dravikctl("h1") + " --json --yes create-node --port 3306 --no-start");
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("insufficient privileges"));

  Ran master = AsDravik("h1", "create-node --port 3306 --secure-password " + Seal("h1", "ma-Pw1"));
  ASSERT_EQ(master.status, 0) << master.err;
  Ran leaf = AsDravik("h2", "create-node --port 3306 --secure-password " + Seal("h2", "lf-Pw2"));
  ASSERT_EQ(leaf.status, 0) << leaf.err;
  std::string master_id = Json(master)["dravikId"], leaf_id = Json(leaf)["dravikId"];
  auto h1 = Nodes("h1"), h2 = Nodes("h2");
  EXPECT_TRUE(h1.contains(master_id) && !h1.contains(leaf_id));
  EXPECT_TRUE(h2.contains(leaf_id) && !h2.contains(master_id));
  EXPECT_EQ(h2[leaf_id]["processState"], "Running");

  std::string topo = Dravikctl("h1") + " --json --yes ";
  Ran boot = Ssh("h1", support::kDravikGroupUser, topo + "bootstrap-aggregator --host h1 --dravik-id " + master_id);
  ASSERT_EQ(boot.status, 0) << boot.err;
  // The password is that of the node on h2 but is sealed with h1's key, because h1 runs this
  // command and has to open it.
  Ran add = Ssh("h1", support::kDravikGroupUser, topo + "add-leaf --host h2 --secure-password " + Seal("h1", "lf-Pw2"));
  ASSERT_EQ(add.status, 0) << add.err;
  // The leaf's role comes from the shared cluster state.
  EXPECT_EQ(Nodes("h2")[leaf_id]["role"], "Leaf");
  EXPECT_EQ(Nodes("h1")[master_id]["role"], "Master");
}

TEST_F(WorldTest, WhatRootWritesStaysInTheHostsOwnViews) {
  SshHosts* hosts = SshHosts::Get();
  const std::string thp = "/sys/kernel/mm/transparent_hugepage/enabled";
  // Read before h1 writes, so that it can be compared with h2's view and with the machine's own
  // file afterwards.
  const std::string machine_thp = ReadFile(thp);
  // The redirections sit inside `sh -c` so that root opens the files, not the login user's shell.
  // The && chain makes status 0 mean that every write worked.
  Ran wrote = Ssh("h1", support::kSudoUser,
                  "sudo -n sh -c 'echo vm.swappiness=1 > /etc/sysctl.d/90-world-probe.conf &&"
                  " echo never > " +
                      thp +
                      " && echo unit > /lib/systemd/system/world-probe.service &&"
                      " echo tool > /usr/bin/world-probe && mkdir -p /var/lib/world-probe'");
  ASSERT_EQ(wrote.status, 0) << wrote.err;

  struct Case {
    std::string path, content;
  } cases[] = {
      {"/etc/sysctl.d/90-world-probe.conf", "vm.swappiness=1\n"},
      {thp, "never\n"},
      {"/lib/systemd/system/world-probe.service", "unit\n"},
      {"/usr/bin/world-probe", "tool\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // HostFile gives the path on this machine where the host's view of the file can be read.
    EXPECT_EQ(ReadFile(hosts->HostFile("h1", c.path)), c.content);
    // The sysfs file exists on the machine anyway, so its absence proves nothing; its content is
    // compared instead, here for h2 and after the loop for the machine.
    if (c.path != thp) {
      EXPECT_FALSE(Exists(c.path)) << "written on the machine";
    }
    Ran other = Ssh("h2", support::kLoginUser, "cat " + c.path);
    if (c.path == thp) {
      EXPECT_EQ(other.out, machine_thp);
    } else {
      EXPECT_NE(other.status, 0) << other.out;
    }
  }
  // An empty directory has no content to compare, so its existence is checked on both sides.
  EXPECT_TRUE(Exists(hosts->HostFile("h1", "/var/lib/world-probe")));
  EXPECT_FALSE(Exists("/var/lib/world-probe"));
  EXPECT_EQ(ReadFile(thp), machine_thp);
}

TEST_F(WorldTest, HostVariantsAnswerAsChosen) {
  SshHosts* hosts = SshHosts::Get();
  // The status must match exactly, the output in part. Expected text with line breaks around it
  // pins a whole line: "\nID=centos\n" cannot match inside a longer key such as VERSION_ID.
  struct Case {
    std::string host, command;
    int status;
    std::string output;  // a part of standard output
  } cases[] = {
      {"h3", "nproc --all", 0, "3\n"},
      {"h3", "vmstat -s -S K", 0, "2048000 K total memory\n"},
      {"h3", "lsb_release -a", 0, "Distributor ID:\tCentOS\n"},
      {"h3", "lsb_release -a", 0, "Release:\t7.9\n"},
      {"h3", "cat /etc/os-release", 0, "\nID=centos\n"},
      {"h3", "command -v systemctl", 1, ""},
      {"h3", "command -v journalctl", 1, ""},
      {"h3", "cat /var/lib/dravik-tar/packages.hcl", 0,
       "version = 1\n\npackage {\n  path = \"quarneldb-server-7.6.5\"\n  current = true\n}\n"},
      {"h3", "ls /var/lib/dravik-tar", 0, "dravikctl.hcl\n"},
      {"h3", hosts->Host("h3").dravikctl + " --json --yes api-version", 0, "\"version\": 10"},
      {"h3", "command -v dravikctl", 1, ""},
      {"h4", "test -e /etc/os-release", 1, ""},
      {"h4", "command -v lsb_release", 1, ""},
      {"h1", "command -v systemctl", 0, "/usr/bin/systemctl\n"},
      {"h1", "cat /etc/dravik/dravikctl.hcl", 0, "/var/lib/dravik/nodes.hcl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ": " + c.command);
    Ran ran = Ssh(c.host, support::kDravikGroupUser, c.command);
    EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
    // Every string contains the empty one, so for cases that expect "" the status alone decides.
    EXPECT_THAT(ran.out, HasSubstr(c.output));
  }
  EXPECT_EQ(hosts->Host("h3").tar_install_dir, "/var/lib/dravik-tar");
  EXPECT_FALSE(hosts->Host("h3").systemctl);
  EXPECT_TRUE(hosts->Host("h1").tar_install_dir.empty());
  EXPECT_TRUE(hosts->Host("h4").dravikctl.empty());
  // A removed program is a whiteout in the host's view, never a change to the machine.
  struct stat st;
  // overlayfs marks a deleted name with a character device in the upper layer, so the entry must
  // exist here although the host no longer finds the program.
  ASSERT_EQ(lstat(hosts->HostFile("h3", "/usr/bin/systemctl").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // The machine may have no systemctl of its own. Where it has one, stat follows a link to the
  // program, which must still be a regular file.
  if (Exists("/usr/bin/systemctl")) {
    ASSERT_EQ(stat("/usr/bin/systemctl", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

// Installs the client script and a unit template on h1, then follows one node through start, a
// refused second start, stop and a start made to fail, checking the node's state and both call
// logs along the way.
TEST_F(WorldTest, SystemdClientScriptStartsAndStopsANodeThroughTheDouble) {
  SshHosts* hosts = SshHosts::Get();
  // The unit names its user by number, so the account is looked up on this machine for its uid.
  passwd* dravik = getpwnam(support::kDravikUser);
  ASSERT_NE(dravik, nullptr);
  // Created stopped, so that the script is what starts it, and on another port than the node
  // HostsKeepTheirOwnNodesAndShareTheCluster puts on h1.
  Ran created = AsDravik("h1", "create-node --port 3310 --no-start");
  ASSERT_EQ(created.status, 0) << created.err;
  std::string id = Json(created)["dravikId"];

  std::string script = ReadFile(support::SourceDir() + "/resources/systemd_client/systemd_client.sh");
  ASSERT_FALSE(script.empty());
  // The script travels as ssh's standard input, which install reads through /dev/stdin, so no copy
  // has to be placed on the host first.
  Ran installed =
      Ssh("h1", support::kSudoUser, "sudo -n install -m 0755 /dev/stdin /usr/bin/plenk-systemd-client", script);
  ASSERT_EQ(installed.status, 0) << installed.err;
  // In a template unit %i is the part after the @, here the node's id. RemainAfterExit keeps a
  // oneshot unit active once its start command has ended, which the later is-active, second start
  // and stop depend on.
  const std::string unit =
      "[Unit]\nDescription=Quarnel Node %I\nAfter=network.target\n\n[Service]\nType=oneshot\n"
      "RemainAfterExit=yes\n"
      "ExecStart=/usr/bin/dravikctl start-node --config /etc/dravik/dravikctl.hcl --yes --dravik-id %i\n"
      "ExecStop=/usr/bin/dravikctl stop-node --config /etc/dravik/dravikctl.hcl --yes --dravik-id %i\n"
      "Slice=system-dravik.slice\nTasksMax=128000\n"
      "EnvironmentFile=/etc/dravik/dravik_node_service_%i.args\nUser=" +
      std::to_string(dravik->pw_uid) + "\n\n[Install]\nWantedBy=multi-user.target\n";
  // tee runs as root and opens the file itself; a plain redirection would be opened by the login
  // user's shell.
  Ran wrote = Ssh("h1", support::kSudoUser, "sudo -n tee /lib/systemd/system/dravik@.service >/dev/null", unit);
  ASSERT_EQ(wrote.status, 0) << wrote.err;
  EXPECT_EQ(ReadFile(hosts->HostFile("h1", "/lib/systemd/system/dravik@.service")), unit);

  std::string client = "sudo -n /usr/bin/plenk-systemd-client ";
  // The remote shell strips the outer single quotes, so the script's last argument is two literal
  // double quotes, not an empty string.
  Ran start = Ssh("h1", support::kSudoUser, client + "start " + id + " '\"\"'");
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  EXPECT_EQ(Nodes("h1")[id]["processState"], "Running");
  EXPECT_EQ(Ssh("h1", support::kLoginUser, "systemctl is-active dravik@" + id + " -q").status, 0);
  // The unit's command ran as the unit's user; the script removed the argument file.
  auto dravik_calls = Log(hosts->DravikctlCallLog("h1"));
  // Searches from the end because the Nodes call above has already logged a list-nodes after the
  // start, and the log may hold calls from other tests on h1.
  auto start_call = std::find_if(dravik_calls.rbegin(), dravik_calls.rend(), [](const auto& c) {
    return std::find(c["argv"].begin(), c["argv"].end(), "start-node") != c["argv"].end();
  });
  ASSERT_NE(start_call, dravik_calls.rend());
  EXPECT_EQ((*start_call)["user"], support::kDravikUser);
  // The unit's ExecStart ends with %i, so the id must be the last argument.
  EXPECT_EQ((*start_call)["argv"].back(), id);
  EXPECT_FALSE(Exists(hosts->HostFile("h1", "/etc/dravik/dravik_node_service_" + id + ".args")));

  // The unit is still active from the first start, so the script must refuse with 1.
  Ran again = Ssh("h1", support::kSudoUser, client + "start " + id + " '\"\"'");
  EXPECT_EQ(again.status, 1) << "an active unit is not started twice";
  Ran stop = Ssh("h1", support::kSudoUser, client + "stop " + id + " '\"\"'");
  ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_EQ(Nodes("h1")[id]["processState"], "Stopped");

  std::vector<std::string> systemctl_argvs;
  // Flattens each entry into one line for the matcher: the words systemctl, start, dravik@X with
  // exit status 0 become "systemctl start dravik@X => 0".
  for (const auto& c : Log(hosts->SystemctlDir("h1") + "/calls.jsonl")) {
    std::string line;
    for (const auto& w : c["argv"]) line += (line.empty() ? "" : " ") + w.get<std::string>();
    systemctl_argvs.push_back(line + " => " + std::to_string(c["exitStatus"].get<int>()));
  }
  // Checks presence, not order, and allows other calls in the log. Status 3 is what is-active
  // returns for a unit that is not active, as before the first start.
  EXPECT_THAT(systemctl_argvs, ::testing::IsSupersetOf({
                                   "systemctl is-active dravik@" + id + " -q => 3",
                                   "systemctl start dravik@" + id + " => 0",
                                   "systemctl is-active dravik@" + id + " -q => 0",
                                   "systemctl stop dravik@" + id + " => 0",
                               }));

  // A chosen failure reaches the script's report with the canned journal lines.
  std::ofstream(hosts->SystemctlDir("h1") + "/settings.json")
      << R"({"rules": [{"match": {"command": "start"}, "exitStatus": 1, "stderr": "Job failed."}],)"
      << R"( "journal": {"dravik@)" << id << R"(.service": ["canned: port in use"]}})";
  // The settings file is complete by now: the temporary stream above closed at the end of its
  // statement.
  Ran failed = Ssh("h1", support::kSudoUser, client + "start " + id + " '\"\"'");
  // Reset before the checks, so that the rule does not reach later systemctl calls on h1.
  std::ofstream(hosts->SystemctlDir("h1") + "/settings.json") << "{}";
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.out, HasSubstr("failed to start node " + id + "\nLatest errors from system logs:\n"
                                    "canned: port in use\n"));
  // The node was stopped above, and the failed start must leave it so.
  EXPECT_EQ(Nodes("h1")[id]["processState"], "Stopped");
}

TEST_F(WorldTest, TheRunnerSteersTheSimulatedDravikctl) {
  SshHosts* hosts = SshHosts::Get();
  // Runs on this machine and writes a rule into h2's settings file. With times set to 1, the first
  // list-nodes gets the canned failure and the second is answered normally again.
  Ran inject = Sh(hosts->SimProgram() + " inject --settings " + hosts->SimSettings("h2") + " " +
                  Quote(R"({"match": {"subcommand": "list-nodes"}, "times": 1, "exitStatus": 1,)"
                        R"( "stdout": "", "stderr": "Error: injected\n"})"));
  ASSERT_EQ(inject.status, 0) << inject.err;
  std::string list = Dravikctl("h2") + " --json --yes list-nodes";
  Ran first = Ssh("h2", support::kDravikGroupUser, list);
  EXPECT_EQ(first.status, 1);
  // The \n in the raw string is a JSON escape, so it arrives as a real line break.
  EXPECT_EQ(first.err, "Error: injected\n");
  EXPECT_EQ(Ssh("h2", support::kDravikGroupUser, list).status, 0);
  // Another host's settings are its own.
  EXPECT_EQ(Ssh("h1", support::kDravikGroupUser, Dravikctl("h1") + " --json --yes list-nodes").status, 0);
  // The rule is used up by now; clearing leaves h2 without injected rules for whichever test runs
  // next.
  Ran cleared = Sh(hosts->SimProgram() + " clear-inject --settings " + hosts->SimSettings("h2"));
  EXPECT_EQ(cleared.status, 0) << cleared.err;
}

// A server the test binds to this machine's side of the bridge answers the
// hosts: here an HTTPS double with a certificate of the test CA, fetched
// from a host that trusts only that CA.
TEST_F(WorldTest, HostsReachAServerOnTheBridge) {
  SshHosts* hosts = SshHosts::Get();
  ASSERT_FALSE(hosts->BridgeIPv4().empty()) << "world.env names the bridge address";
  // Declared before the server, so it is destroyed after it and the certificate files outlast
  // their user.
  support::TempDir dir;
  support::TestCA ca(dir.path());
  ASSERT_EQ(ca.error(), "");
  // The hosts fetch by address, and curl matches that against IP entries of the certificate, so
  // the bridge address replaces Issue's default names.
  support::HttpsDouble server(ca.Issue("bridge", "IP:" + hosts->BridgeIPv4()), hosts->BridgeIPv4());
  ASSERT_EQ(server.Start(), "");
  server.Serve("/index.json", {.body = "{\"from\": \"bridge\"}\n"});
  // The process id keeps the name apart from that of another run.
  const std::string ca_name = "bridge-ca-" + std::to_string(::getpid()) + ".pem";
  // The host sees this directory as its /tmp. The mode is set because the login user there has to
  // read the file, whatever umask the copy was made under.
  ASSERT_EQ(Sh("cp " + Quote(ca.ca_file()) + " " + Quote(hosts->HostTmp("h1") + "/" + ca_name) + " && chmod 0644 " +
               Quote(hosts->HostTmp("h1") + "/" + ca_name)).status, 0);

  Ran fetched = Ssh("h1", support::kLoginUser,
                    "curl -sS --max-time 20 --cacert /tmp/" + ca_name + " " + server.URL("/index.json"));
  EXPECT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(fetched.out, "{\"from\": \"bridge\"}\n");
  // The size is asserted before the element is read, and before the second fetch, so the count
  // covers the trusted one alone.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].path, "/index.json");

  // Without --cacert, curl falls back to the host's usual trust store, which does not hold the
  // test CA.
  Ran untrusted = Ssh("h1", support::kLoginUser, "curl -sS --max-time 20 " + server.URL("/index.json"));
  EXPECT_NE(untrusted.status, 0) << "the certificate is the test CA's alone";
}

}  // namespace
}  // namespace traskel::tests::world::check

// This program needs its own main because the hosts must be handed over before the tests run; as
// root, REQUIRE_SSH_HOSTS fails in a program that started no world.
int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHosts(argc, argv, traskel::tests::world::check::kHosts);
}
