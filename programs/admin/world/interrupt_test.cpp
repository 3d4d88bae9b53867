// plenk-admin's cluster-changing commands interrupted by real signals and
// killed outright at the moments that matter: what each leaves in the
// simulated cluster, on the hosts and in the user's files, and what the next
// run makes of it.
#include <sys/stat.h>

#include <algorithm>

#include "programs/admin/world/program_testing.h"
#include "tests/support/signal_loop.h"

namespace traskel::programs::admin::world {
namespace {

using namespace world;

// A cluster without redundancy: the master aggregator on h1 and a leaf on
// h2 and on h3, a database on them.
class AdminCluster : public OnHosts {
 protected:
  static constexpr const char* kMaster = "E1000000000000000000000000000000000000A1";
  static constexpr const char* kLeaf2 = "E2000000000000000000000000000000000000B2";
  static constexpr const char* kLeaf3 = "E3000000000000000000000000000000000000C3";
  static constexpr int kLeafPort = 3347;

  void SetUp() override {
    OnHosts::SetUp();
    if (IsSkipped()) return;
    MakeNode("h1", kMaster, 3346);
    MakeNode("h2", kLeaf2, kLeafPort);
    MakeNode("h3", kLeaf3, kLeafPort);
    auto master = Client("h1");
    ASSERT_TRUE(master);
    ASSERT_FALSE(master->BootstrapAggregator(Long(), {"h1", kMaster}));
    ASSERT_FALSE(master->AddLeaf(Long(), {"h2", kLeafPort, "", "pw", 0}));
    ASSERT_FALSE(master->AddLeaf(Long(), {"h3", kLeafPort, "", "pw", 0}));
    Sim("cluster", "h1", {"set-var", "redundancy_level", "1"});
    Sim("cluster", "h1", {"add-database", "app", "--partitions", "2"});
  }
  void TearDown() override {
    if (SshHosts::Get()) {
      for (const char* host : {"h1", "h2", "h3"}) Sim("clear-inject", host, {});
      Sim("cluster", "h1", {"patch", R"({"variables": {}, "nodeVariables": {}, "databases": []})"});
    }
    OnHosts::TearDown();
  }

  // Each leaf of the cluster by host, with its availability group.
  static std::map<std::string, std::string> Leaves() {
    std::map<std::string, std::string> leaves;
    const nlohmann::json state = ClusterState();
    for (const auto& member : state["members"]) {
      if (member["role"] != "LEAF") continue;
      leaves[member["host"].get<std::string>()] = "group " + member["availabilityGroup"].dump();
    }
    return leaves;
  }
  static std::string Redundancy() {
    const nlohmann::json state = ClusterState();
    return state["variables"].value("redundancy_level", "unset");
  }
  static std::vector<std::string> Databases() {
    std::vector<std::string> names;
    const nlohmann::json state = ClusterState();
    for (const auto& db : state["databases"]) names.push_back(db["name"]);
    return names;
  }

  // Waits until the program's standard output holds `text` (the step it
  // names is under way), a minute at most.
  bool WaitForOutput(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      std::ifstream in(dir_ / "started.out");
      std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (out.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

// A held call on a host: it waits, then fails without doing its work (so
// that one the interrupt leaves running on the host changes nothing later).
std::string Held(const std::string& match, int times) {
  return R"({"match": )" + match + R"(, "times": )" + std::to_string(times) +
         R"(, "delaySeconds": 15, "exitStatus": 1, "stderr": "Error: held\n"})";
}

// Whether the held call is under way: in a child of the program (its
// command line shows the call), or, for a call that hands its arguments
// over on standard input, on a host. A held call of an earlier case that
// still runs on its host is waited out first. Only the processes of this
// world's host count: other worlds on the machine run the same calls.
bool Holding(tests::support::StartedProgram& program, const std::string& word, bool in_child, const std::string& host) {
  if (in_child) return program.WaitForChildWith(word);
  return tests::support::WaitForProcessWith(word, true, SshHosts::Get()->HostMounts(host));
}

// Interrupted before it changes anything, enable-high-availability leaves
// the cluster as it was. Interrupted once it has removed the leaf that
// moves, it adds that leaf back before it ends, and says that the
// cluster's redundancy is half-way; a second interrupt during that abandons
// it, names the leaf left out of the cluster and the command that adds it,
// and the next run adds it back before its own work.
TEST_F(AdminCluster, AnInterruptedEnableHighAvailabilityAddsBackTheLeafItRemoved) {
  struct Point {
    std::string name;
    int signal;
    bool group;  // to the process group, as a terminal's Ctrl-C
    std::string host, inject;
    int times;  // of the held call: the second is the undo's
    std::string wait_for;
    bool in_child;
    int second_signal = 0;
  };
  // The leaves pair across h2 and h3 in the order they joined: h3's moves.
  const std::string add_leaf = R"({"subcommand": "add-leaf", "argvContains": ["h3"]})";
  const std::string adding = "add-leaf --host h3 --port " + std::to_string(kLeafPort);
  const std::vector<Point> points = {
      {"before the first change", SIGTERM, false, "h3", R"({"subcommand": "print-secure-node-password"})", 1,
       "print-secure-node-password", true},
      {"in the middle of its changes", SIGINT, true, "h1", add_leaf, 1, adding, false},
      {"during its undo", SIGINT, true, "h1", add_leaf, 2, adding, false, SIGTERM},
  };
  const std::map<std::string, std::string> before = {{"h2", "group 1"}, {"h3", "group 1"}};
  const std::string removed = "leaf h3:" + std::to_string(kLeafPort) + " (node " + kLeaf3 + ") is not in the cluster";
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(Leaves(), before);
    for (const char* host : {"h1", "h2", "h3"}) Sim("clear-inject", host, {});
    if (!p.in_child) {
      ASSERT_TRUE(
          tests::support::WaitForProcessWith(p.wait_for, /*present=*/false, SshHosts::Get()->HostMounts(p.host)));
    }
    Sim("inject", p.host, {Held(p.inject, p.times)});
    auto program = Start({"enable-high-availability", "--yes"});
    ASSERT_TRUE(Holding(*program, p.wait_for, p.in_child, p.host)) << program->Wait().out;
    program->Signal(p.signal, p.group);
    if (p.second_signal) {
      ASSERT_TRUE(WaitForOutput("Undoing: " + removed)) << program->Wait().out;
      program->Signal(p.second_signal, false);
    }
    tests::support::Finished r = program->Wait();
    for (const char* host : {"h1", "h2", "h3"}) Sim("clear-inject", host, {});
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_THAT(r.err, EndsWith("interrupted\n"));
    EXPECT_THAT(r.out + r.err, AllOf(Not(HasSubstr("Failed to")), Not(HasSubstr("✘"))));
    if (p.name == "before the first change") {
      EXPECT_EQ(r.err, "interrupted\n");
      EXPECT_EQ(Leaves(), before);
      EXPECT_EQ(Redundancy(), "1");
      EXPECT_THAT(Journals(), ::testing::IsEmpty());
      continue;
    }
    EXPECT_EQ(Redundancy(), "2");
    EXPECT_THAT(r.err, HasSubstr("redundancy_level may be 2 while its leaves are not yet in availability groups 1 "
                                 "and 2: plenk-admin enable-high-availability"));
    if (!p.second_signal) {
      EXPECT_THAT(r.out, HasSubstr("Undone: " + removed));
      EXPECT_THAT(r.err, Not(HasSubstr(removed)));
      EXPECT_THAT(Leaves(), ::testing::SizeIs(2)) << r.out << r.err;
      EXPECT_THAT(Journals(), ::testing::IsEmpty());
      // Back to where the next case starts.
      Sim("cluster", "h1", {"set-var", "redundancy_level", "1"});
      nlohmann::json members = ClusterState()["members"];
      for (auto& member : members) {
        if (member["role"] == "LEAF") member["availabilityGroup"] = 1;
      }
      Sim("cluster", "h1", {"patch", nlohmann::json{{"members", members}}.dump()});
      continue;
    }
    EXPECT_THAT(r.err, AllOf(HasSubstr("adding back the removed leaves was abandoned"),
                             HasSubstr(removed + ": plenk-admin add-leaf --dravik-id " + kLeaf3)));
    EXPECT_EQ(Leaves(), (std::map<std::string, std::string>{{"h2", "group 1"}}));
    EXPECT_THAT(Journals(), ::testing::SizeIs(1));
    Ran next = Run({"enable-high-availability", "--yes"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_THAT(next.out, AllOf(HasSubstr("An earlier run of 'enable-high-availability'"),
                                HasSubstr("Undone: " + removed), HasSubstr("Operation completed successfully")));
    EXPECT_EQ(Leaves(), (std::map<std::string, std::string>{{"h2", "group 1"}, {"h3", "group 2"}}));
    EXPECT_THAT(Journals(), ::testing::IsEmpty());
  }
}

// A repository directory that every host sees (shared memory is one of the
// places all hosts share) and every user may write; removed with the test.
class SharedRepository {
 public:
  explicit SharedRepository(const std::string& name) {
    std::string pattern = "/dev/shm/traskel-" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    ::chmod(path_.c_str(), 0777);
  }
  ~SharedRepository() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  SharedRepository(const SharedRepository&) = delete;
  SharedRepository& operator=(const SharedRepository&) = delete;
  // Empty when it could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An interrupted restore ends with nothing restored half-way unnamed: before
// the restores nothing is left; a restore whose statement the interrupt
// leaves running on the master's host is named with that host, and with the
// commands that show and drop its database: whether the server has made the
// database yet (it exists and may be incomplete) or not (it may be made, as
// the statement goes on there until it ends).
TEST_F(AdminCluster, AnInterruptedRestoreNamesTheDatabaseItMayHaveLeftIncomplete) {
  const SharedRepository shared("restore");
  ASSERT_FALSE(shared.path().empty());
  const std::string& repo = shared.path();
  Ran made = Run({"create-backup", "app", "-r", "file://" + repo, "--yes"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  Ran listed = Run({"list-backups", "-r", "file://" + repo, "-q"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::string backup = listed.out.substr(0, listed.out.find('\n'));
  ASSERT_FALSE(backup.empty());

  // Each case restores into a name of its own: a held statement of an
  // earlier case that still runs on the host is not taken for its own.
  struct Point {
    std::string name, target, host, inject;
    bool in_child;
    bool server_made_it;  // the database exists when the interrupt comes
  };
  const std::string restore = R"({"subcommand": "query", "sqlContains": "RESTORE DATABASE"})";
  // The statement restores the database on the host, then holds its answer.
  const std::string made_then_held = R"({"match": )" + restore + R"(, "times": 1, "delayAfterSeconds": 15})";
  const std::vector<Point> points = {
      {"before the first change", "r_app", "h3", Held(R"({"subcommand": "list-nodes"})", 1), true, false},
      {"a restore under way, its database not made", "r_app", "h1", Held(restore, 1), false, false},
      {"a restore under way, its database made", "s_app", "h1", made_then_held, false, true},
  };
  const std::string query = "plenk-admin query --dravik-id " + std::string(kMaster) + " --sql ";
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    const std::string& target = p.target;
    const std::string wait_for = p.in_child ? "list-nodes" : "RESTORE DATABASE `" + target + "`";
    Sim("inject", p.host, {p.inject});
    auto program = Start({"restore-backup", backup, "-r", "file://" + repo, "--rename-to", target, "--yes"});
    ASSERT_TRUE(Holding(*program, wait_for, p.in_child, p.host)) << program->Wait().out;
    if (p.server_made_it) {
      bool made_it = false;
      for (int i = 0; i < 600 && !made_it; ++i) {
        const std::vector<std::string> names = Databases();
        made_it = std::find(names.begin(), names.end(), target) != names.end();
        if (!made_it) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_TRUE(made_it);
    }
    program->Interrupt(/*group=*/true);
    tests::support::Finished r = program->Wait();
    Sim("clear-inject", p.host, {});
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_THAT(r.out, AllOf(Not(HasSubstr("successfully restored")), Not(HasSubstr("Operation completed"))));
    const std::string from = "from file://" + repo + "/" + backup + "/app";
    const std::string drop = query + "'DROP DATABASE `" + target + "`'";
    if (p.in_child) {
      EXPECT_EQ(r.err, "interrupted\n") << r.out;
      EXPECT_THAT(Databases(), ElementsAre("app"));
      continue;
    }
    const std::string head = "Interrupted while restoring. What is left, and the commands that undo it:\n";
    if (!p.server_made_it) {
      EXPECT_EQ(r.err, head + "  · the restore of \"r_app\" " + from +
                           " was under way on host h1 and goes on there until it ends: the database may be made. " +
                           query + "'SHOW DATABASES' shows whether it exists; to drop it: " + drop + "\ninterrupted\n")
          << r.out;
      EXPECT_THAT(Databases(), ElementsAre("app"));
      continue;
    }
    EXPECT_EQ(r.err, head + "  · database \"s_app\" exists on host h1 and may be incomplete (its restore " + from +
                         " was under way): " + drop + "\ninterrupted\n")
        << r.out;
    EXPECT_THAT(Databases(), ElementsAre("app", "s_app"));
  }
}

// create-backup killed outright (kill -9) at random moments: the next run
// completes, and then no SSH master, session directory, temporary file of
// the user's or on a host, nor any process of the runs on a host is left;
// what the killed runs made reads back from the repository.
TEST_F(AdminCluster, KilledBackupsLeaveNothingAfterTheNextRun) {
  const SharedRepository shared("killed");
  ASSERT_FALSE(shared.path().empty());
  const std::string& repo = shared.path();
  // What the simulated node-control program keeps in a host's /tmp (its
  // compiled code, per user) is the world's, not the runs'.
  auto entries = [](const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
      std::string name = entry.path().filename();
      if (!name.starts_with("dravik-sim-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  std::map<std::string, std::vector<std::string>> host_tmp;
  for (const char* host : {"h1", "h2", "h3"}) host_tmp[host] = entries(SshHosts::Get()->HostTmp(host));
  const unsigned seed = std::random_device{}();
  std::cout << "seed " << seed << std::endl;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  // A run takes a few seconds: from its start to after its statements.
  std::uniform_int_distribution<int> moment_ms(0, 4000);
  for (int i = 0; i < 3; ++i) {
    const int moment = moment_ms(random);
    SCOPED_TRACE(::testing::Message() << "round " << i << ", killed " << moment << " ms after its start");
    auto program = Start({"create-backup", "app", "-r", "file://" + repo, "--yes"});
    std::this_thread::sleep_for(std::chrono::milliseconds(moment));
    program->Kill();
    tests::support::Finished killed = program->Wait();
    // Backup names hold the time of the run, to the second.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Ran next = Run({"create-backup", "app", "-r", "file://" + repo, "--yes"});
    EXPECT_EQ(next.status, 0) << killed.out << next.out << next.err;
    for (int w = 0; w < 100 && SshMasters() > 0; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(SshMasters(), 0);
    EXPECT_THAT(entries(runtime_), ::testing::IsEmpty());
    EXPECT_THAT(Journals(), ::testing::IsEmpty());
    std::vector<std::string> temporary;
    for (const std::string& name : entries(dir_ / "data/quarneldb-traskel")) {
      if (name.find(".hcl") != std::string::npos && !name.ends_with(".hcl") && !name.ends_with(".lock")) {
        temporary.push_back(name);
      }
    }
    EXPECT_THAT(temporary, ::testing::IsEmpty());
    // Every statement and command of the runs names the repository: none
    // is left on a host once its run has ended.
    bool left = tests::support::AnyProcessWith(repo);
    for (int w = 0; w < 100 && left; ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      left = tests::support::AnyProcessWith(repo);
    }
    EXPECT_FALSE(left) << tests::support::OwnProcessList();
  }
  for (const char* host : {"h1", "h2", "h3"}) EXPECT_EQ(entries(SshHosts::Get()->HostTmp(host)), host_tmp[host]);
  // What the killed runs made reads back from the repository.
  Ran listed = Run({"list-backups", "-r", "file://" + repo, "--no-cache", "-q"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
}

// The backup statement under way on the master's host, which travels there
// without a terminal (it names the store), ends with its run: when
// create-backup is killed outright and when the terminal interrupts it.
TEST_F(AdminCluster, ABackupStatementUnderWayEndsWithItsRun) {
  const SharedRepository shared("held");
  ASSERT_FALSE(shared.path().empty());
  const std::string& repo = shared.path();
  const std::string mounts = SshHosts::Get()->HostMounts("h1");
  const std::string statement = "BACKUP DATABASE `app` TO";
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "interrupted");
    // Held far longer than the run waits for anything after an interrupt.
    Sim("inject", "h1",
        {R"({"match": {"sqlContains": "BACKUP DATABASE"}, "times": 1, "delaySeconds": 300, "exitStatus": 1,)"
         R"( "stderr": "Error: held\n"})"});
    auto program = Start({"create-backup", "app", "-r", "file://" + repo, "--yes"});
    ASSERT_TRUE(tests::support::WaitForProcessWith(statement, true, mounts)) << program->Wait().out;
    if (killed) {
      program->Kill();
    } else {
      program->Interrupt(/*group=*/true);
    }
    tests::support::Finished r = program->Wait();
    Sim("clear-inject", "h1", {});
    if (!killed) {
      EXPECT_EQ(r.status, 130) << r.out << r.err;
      // The backup may still be made there: the run says which, and how to
      // look.
      EXPECT_THAT(r.err, HasSubstr("the backup of \"app\" to file://" + repo + "/"));
      EXPECT_THAT(r.err, HasSubstr("was under way on host h1 and goes on there until it ends"));
      EXPECT_THAT(r.err, HasSubstr("--no-cache --all shows the backups there are"));
    }
    bool left = true;
    for (int w = 0; w < 100 && left; ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      left = tests::support::AnyProcessWith(statement, mounts);
    }
    EXPECT_FALSE(left) << r.out << r.err;
  }
}

// create-backup cut short during its access check of a file repository
// (the marker it made in the repository is there, the leaves are being
// asked): the marker goes all the same, for the terminal's Ctrl-C and for
// SIGTERM; after a kill -9 the next run removes it, and leaves alone a
// marker that no run of this machine made.
TEST_F(AdminCluster, AnAccessCheckCutShortLeavesNoMarkerBehind) {
  const SharedRepository shared("marker");
  ASSERT_FALSE(shared.path().empty());
  const std::string& repo = shared.path();
  auto markers = [&repo] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(repo, ec)) {
      std::string name = entry.path().filename();
      if (name.starts_with(".dravik-")) names.push_back(name);
    }
    return names;
  };
  const std::string foreign = ".dravik-0b5e7c3a-1f2d-4c5b-9a8e-7d6c5b4a3f21";
  for (const auto& [signal, group] : {std::pair{SIGINT, true}, std::pair{SIGTERM, false}, std::pair{SIGKILL, false}}) {
    SCOPED_TRACE(signal);
    // The cluster check asks for the leaves first; the access check next.
    Sim("inject", "h1", {R"({"match": {"subcommand": "show-leaves"}, "times": 1})"});
    Sim("inject", "h1", {Held(R"({"subcommand": "show-leaves"})", 1)});
    auto program = Start({"create-backup", "app", "-r", "file://" + repo, "--yes"});
    ASSERT_TRUE(program->WaitForChildWith("show-leaves")) << program->Wait().out;
    bool made = !markers().empty();
    for (int w = 0; w < 100 && !made; ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      made = !markers().empty();
    }
    ASSERT_TRUE(made) << "no marker while the leaves are asked";
    program->Signal(signal, group);
    tests::support::Finished r = program->Wait();
    Sim("clear-inject", "h1", {});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    if (signal != SIGKILL) {
      EXPECT_THAT(markers(), ::testing::IsEmpty()) << r.out << r.err;
      continue;
    }
    ASSERT_EQ(markers().size(), 1u) << r.out << r.err;
    // Another machine's run, for all this one knows.
    std::ofstream(repo + "/" + foreign).close();
    Ran next = Run({"create-backup", "app", "-r", "file://" + repo, "--yes"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_THAT(markers(), ::testing::ElementsAre(foreign));
  }
}

// delete-backup cut short once the backup's first objects have gone, by an
// interrupt or by kill -9: the backup is still listed, from the catalogue
// and from the repository alone, the interrupted run names it with the
// command that finishes it, and that command deletes the rest.
TEST_F(AdminCluster, ADeleteCutShortIsFinishedByTheNextDelete) {
  const SharedRepository shared("delete");
  ASSERT_FALSE(shared.path().empty());
  const std::string& repo = shared.path();
  const std::string url = "file://" + repo;
  // Enough partitions for a deletion of some seconds, one object at a time
  // (an incremental backup's take longer each).
  Sim("cluster", "h1", {"add-database", "wide", "--partitions", "48"});
  Sim("cluster", "h1", {"add-database", "incr", "--partitions", "12"});
  // The files of a backup, at any depth (an object that goes while it is
  // counted counts or not).
  auto objects = [](const std::string& path) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      n += it->is_regular_file(ec) ? 1 : 0;
    }
    return n;
  };
  auto listed = [&](const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"list-backups", "-r", url, "-q"};
    args.insert(args.end(), flags.begin(), flags.end());
    Ran r = Run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
  };
  struct Point {
    std::string name;
    bool kill;
    std::string database;
    std::vector<std::vector<std::string>> backups;  // create-backup's flags, one run each
  };
  const std::vector<Point> points = {
      {"a full backup, interrupted", false, "wide", {{}}},
      {"a full backup, killed", true, "wide", {{}}},
      {"an incremental backup of two versions, interrupted", false, "incr",
       {{"--backup-type", "init", "--backup-suffix", "s1"},
        {"--backup-type", "differential", "--backup-suffix", "s1"}}},
      {"an incremental backup of two versions, killed", true, "incr",
       {{"--backup-type", "init", "--backup-suffix", "s2"},
        {"--backup-type", "differential", "--backup-suffix", "s2"}}},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    for (const std::vector<std::string>& flags : p.backups) {
      // Full backups' names hold the time of the run, to the second.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::vector<std::string> args = {"create-backup", p.database, "-r", url, "--yes"};
      args.insert(args.end(), flags.begin(), flags.end());
      Ran made = Run(args);
      ASSERT_EQ(made.status, 0) << made.out << made.err;
    }
    const std::string out = listed({});
    const std::string backup = out.substr(0, out.find('\n'));
    ASSERT_FALSE(backup.empty());
    const std::string folder = repo + "/" + backup;
    const size_t whole = objects(folder);
    ASSERT_GT(whole, 12u);

    auto program = Start({"delete-backup", "-r", url, backup, "--yes"});
    bool begun = false;
    for (int i = 0; i < 60000 && !begun; ++i) {
      begun = objects(folder) < whole;
      if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (p.kill) {
      program->Kill();
    } else {
      program->Interrupt(/*group=*/true);
    }
    tests::support::Finished r = program->Wait();
    ASSERT_TRUE(begun) << r.out << r.err;
    ASSERT_GT(objects(folder), 0u) << "the deletion ended before the signal came";
    if (!p.kill) {
      EXPECT_EQ(r.status, 130) << r.out << r.err;
      EXPECT_THAT(r.err, EndsWith("Interrupted while deleting backups. What is left, and the commands that remove "
                                  "it:\n  · backup \"" + backup + "\" is deleted in part: plenk-admin delete-backup " +
                                  "-r '" + url + "' '" + backup + "'\ninterrupted\n"));
    }
    // Listed still, from the catalogue and from the repository alone.
    EXPECT_THAT(listed({}), HasSubstr(backup));
    EXPECT_THAT(listed({"--no-cache"}), HasSubstr(backup));
    Ran next = Run({"delete-backup", "-r", url, backup, "--yes"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_THAT(next.out, HasSubstr("successfully deleted \"" + backup + "\""));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(listed({"--no-cache"}), "");
  }
}

// delete-backup of an incremental chain cut once its last version's metadata
// went (an interrupt, a kill -9), then at random moments by random signals:
// what is left no listing shows, yet the interrupted run names the command
// that removes it, that command does, and a new chain of the same suffix
// can then be made.
TEST_F(AdminCluster, ADeleteOfAChainCutAnywhereIsFinishedByTheNextDelete) {
  const SharedRepository shared("chain");
  ASSERT_FALSE(shared.path().empty());
  const std::string& repo = shared.path();
  const std::string url = "file://" + repo;
  Sim("cluster", "h1", {"add-database", "chain", "--partitions", "8"});
  auto versions_left = [&](const std::string& name) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(repo + "/" + name + "/chain.incr_backup", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      n += it->path().extension() == ".fin" ? 1 : 0;
    }
    return n;
  };
  auto version = [&](const std::string& type, const std::string& suffix) {
    Ran made = Run({"create-backup", "chain", "-r", url, "--yes", "--backup-type", type, "--backup-suffix", suffix});
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    return made.status == 0;
  };
  // The chain's name is free once the next delete-backup (when one is
  // needed) has run: nothing is left and a new chain starts there.
  auto listed = [&](const std::string& name) {
    Ran r = Run({"list-backups", "-r", url, "-q", "--no-cache"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out.find(name + "\n") != std::string::npos;
  };
  auto finished_by_the_next = [&](const std::string& suffix, const tests::support::Finished& cut) {
    const std::string name = "chain_" + suffix;
    if (std::filesystem::exists(repo + "/" + name)) {
      Ran next = Run({"delete-backup", "-r", url, name, "--yes"});
      EXPECT_EQ(next.status, 0) << next.out << next.err;
      EXPECT_THAT(next.out, HasSubstr("successfully deleted \"" + name + "\"")) << next.out << next.err;
    }
    EXPECT_FALSE(std::filesystem::exists(repo + "/" + name)) << cut.out << cut.err;
    return version("init", suffix);
  };

  // A cut run's removal may go on on the master's host after the run
  // ended: what the run left is judged, and the next command runs, once it
  // is over. A command the run had sent as it died may start on the host
  // after that (its watcher then ends it within a second): the host is
  // taken as done once no removal has run there for longer than that.
  auto removals_over = [&](const std::string& name) {
    const std::string mounts = SshHosts::Get()->HostMounts("h1");
    for (int quiet = 0; quiet < 2;) {
      if (!tests::support::WaitForProcessWith(repo + "/" + name, /*present=*/false, mounts)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(750));
      quiet = tests::support::AnyProcessWith(repo + "/" + name, mounts) ? 0 : quiet + 1;
    }
    return true;
  };

  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "interrupted");
    const std::string suffix = kill ? "k" : "i";
    const std::string name = "chain_" + suffix;
    // The window after the last version's metadata is short: a run that
    // ends before the signal comes is tried again.
    tests::support::Finished r;
    bool hit = false;
    for (int attempt = 0; attempt < 3 && !hit; ++attempt) {
      if (!std::filesystem::exists(repo + "/" + name)) ASSERT_TRUE(version("init", suffix));
      ASSERT_TRUE(version("differential", suffix));
      auto program = Start({"delete-backup", "-r", url, name, "--yes"});
      for (int i = 0; i < 60000 && versions_left(name) > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (kill) {
        program->Kill();
      } else {
        program->Interrupt(/*group=*/true);
      }
      r = program->Wait();
      ASSERT_TRUE(removals_over(name));
      hit = r.status != 0 && std::filesystem::exists(repo + "/" + name) && versions_left(name) == 0;
    }
    ASSERT_TRUE(hit) << r.out << r.err;
    EXPECT_FALSE(listed(name));
    if (!kill) {
      EXPECT_EQ(r.status, 130) << r.out << r.err;
      EXPECT_THAT(r.err, EndsWith("  · backup \"" + name + "\" is deleted in part: plenk-admin delete-backup -r '" +
                                  url + "' '" + name + "'\ninterrupted\n"));
    }
    EXPECT_TRUE(finished_by_the_next(suffix, r));
  }

  tests::support::SignalLoop loop;
  SCOPED_TRACE(::testing::Message() << "seed " << loop.seed());
  const std::string suffix = "r";
  const std::string name = "chain_" + suffix;
  ASSERT_TRUE(version("init", suffix));
  ASSERT_TRUE(version("differential", suffix));
  const auto begun = std::chrono::steady_clock::now();
  Ran whole_run = Run({"delete-backup", "-r", url, name, "--yes"});
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  ASSERT_EQ(whole_run.status, 0) << whole_run.out << whole_run.err;
  ASSERT_TRUE(version("init", suffix));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(version("differential", suffix));
    const tests::support::LoopSignal& sig = loop.NextSignal();
    const int after = loop.NextMoment(static_cast<int>(whole.count() / 4), static_cast<int>(whole.count()));
    SCOPED_TRACE(::testing::Message() << "round " << i << ": " << sig.name << " after " << after << " ms");
    auto program = Start({"delete-backup", "-r", url, name, "--yes"});
    const tests::support::Finished r = tests::support::SignalLoop::SignalAt(*program, sig, after);
    loop.Count(i, sig, after, tests::support::SignalLoop::Outcome(sig, r, {"is deleted in part"}, false));
    // The next run starts from what a cut one leaves, not beside it.
    ASSERT_TRUE(removals_over(name));
    // A run cut before its first object went leaves the backup whole and
    // listed; one that leaves it unlisted but there says so.
    if (r.status != 0 && sig.number != SIGKILL && std::filesystem::exists(repo + "/" + name) && !listed(name)) {
      EXPECT_THAT(r.err, HasSubstr("plenk-admin delete-backup -r '" + url + "' '" + name + "'")) << r.out << r.err;
    }
    ASSERT_TRUE(finished_by_the_next(suffix, r));
  }
  loop.PrintCounts();
}

// An interrupted move of a node's base directory says what the host shows
// of the node afterwards, and how to look and start it.
// Interrupted once the host has made the node (its answer held back),
// create-node names the node left running and the command that removes it.
TEST_F(AdminCluster, AnInterruptedCreateNodeNamesTheNodeTheHostMade) {
  constexpr const char* kNew = "E4000000000000000000000000000000000000D4";
  // The double takes the next unused entry (counted over all nodes made).
  std::string ids;
  for (int i = 0; i < 100; ++i) ids += std::string(i ? ",\"" : "\"") + kNew + "\"";
  Sim("set", "h2", {"nextIds=[" + ids + "]"});
  Sim("inject", "h2", {R"({"match": {"subcommand": "create-node"}, "times": 1, "delayAfterSeconds": 15})"});
  auto program = Start({"create-node", "--host", "h2", "--port", "3430", "--password", "pw", "--yes"});
  // The password goes on standard input: the call shows on the host.
  if (!Holding(*program, "create-node", false, "h2")) {
    const tests::support::Finished r = program->Wait();
    FAIL() << r.status << ": " << r.out << r.err;
  }
  bool made = false;
  for (int i = 0; i < 300 && !made; ++i) {
    made = !Listed(kNew).is_null();
    if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(made);
  program->Interrupt(/*group=*/true);
  tests::support::Finished r = program->Wait();
  Sim("clear-inject", "h2", {});
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr(std::string("Interrupted: node ") + kNew +
                               " was created on host h2 (port 3430) and "
                               "runs. To remove it, run 'plenk-admin delete-node --stop --dravik-id " +
                               kNew + "'"))
      << r.out;
  Ran removed = Run({"delete-node", "--dravik-id", kNew, "--stop", "--yes"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
}

// update-config --all goes host by host: interrupted while the second host's
// update runs, it names the host that took the value and the one that may
// have, and the command that updates the rest.
TEST_F(AdminCluster, AnInterruptedUpdateOfEveryNodeNamesTheHostsThatTookTheValue) {
  Sim("inject", "h2", {Held(R"({"subcommand": "update-config"})", 1)});
  auto program = Start({"update-config", "--all", "--key", "max_connections", "--value", "1001", "--yes"});
  ASSERT_TRUE(Holding(*program, "update-config", false, "h2")) << program->Wait().out;
  program->Interrupt(/*group=*/true);
  tests::support::Finished r = program->Wait();
  Sim("clear-inject", "h2", {});
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Interrupted: 'max_connections' was updated on h1; it was being updated on h2 (it may "
                               "be updated there). The other hosts keep their value. Run the same plenk-admin "
                               "update-config again to update every node.\ninterrupted\n"))
      << r.out;
}

// change-root-password --all and optimize go host by host as update-config
// does: cut while the second host's call runs, each names the host that
// changed and the one that may have, so that nobody takes "interrupted" for
// "nothing changed".
TEST_F(AdminCluster, InterruptedChangesOfEveryHostNameTheHostsTheyChanged) {
  struct Case {
    std::string subcommand;  // the call held on `host`
    std::string host;
    std::vector<std::string> args;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"change-root-password",
       "h2",
       {"change-root-password", "--all", "--password", "n3w-pw", "--yes"},
       "Interrupted: the root password was changed for the nodes on h1; it was being changed on h2 (it may be "
       "changed there). The nodes of the other hosts keep the old one. Run the same plenk-admin "
       "change-root-password again to change it on every node.\ninterrupted\n"},
      {"optimize",
       "h3",
       {"optimize", "--no-partition-change", "--yes"},
       "Interrupted: the optimization was done on h2; it was under way on h3 (it may be done there). The other "
       "hosts keep their settings. Run the same plenk-admin optimize again to optimize every host.\n"
       "interrupted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subcommand);
    Sim("inject", c.host, {Held(R"({"subcommand": ")" + c.subcommand + R"("})", 1)});
    auto program = Start(c.args);
    ASSERT_TRUE(Holding(*program, c.subcommand, false, c.host)) << program->Wait().out;
    program->Interrupt(/*group=*/true);
    tests::support::Finished r = program->Wait();
    Sim("clear-inject", c.host, {});
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_THAT(r.err, EndsWith(c.note)) << r.out;
  }
}

TEST_F(AdminCluster, AnInterruptedBaseDirectoryMoveSaysWhereTheNodeIs) {
  Sim("inject", "h2", {Held(R"({"subcommand": "update-node-basedir"})", 1)});
  auto program = Start({"update-node-basedir", "--dravik-id", kLeaf2, "--rename-to", "moved-leaf", "--yes"});
  ASSERT_TRUE(program->WaitForChildWith("update-node-basedir")) << program->Wait().out;
  program->Interrupt(/*group=*/true);
  tests::support::Finished r = program->Wait();
  Sim("clear-inject", "h2", {});
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  const nlohmann::json node = Listed(kLeaf2);
  EXPECT_EQ(node["processState"], "Running");
  EXPECT_THAT(r.err, AllOf(StartsWith(std::string("Interrupted while the base directory of node ") + kLeaf2 +
                                      " on h2 was being moved. What is left, and the commands that undo it:\n"
                                      "  · the move may be half-way: it is Running, its configuration is /"),
                           HasSubstr(std::string(": plenk-admin describe-node --dravik-id ") + kLeaf2 +
                                     " shows where the node is\ninterrupted\n")));
  EXPECT_THAT(r.err, Not(HasSubstr("moved-leaf")));
}

}  // namespace
}  // namespace traskel::programs::admin::world
