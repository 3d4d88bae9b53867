// Pods as hosts over a starter that runs the commands on this machine, as a
// pod's exec stream would: ExecCmd outcomes, every pod file operation, the
// connection manager and the host list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "base/core/errors.h"
#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "base/proc/logging.h"
#include "model/kube/system/pods.h"
#include "tests/support/temp_dir.h"

namespace traskel::model::kube::system {
namespace {

using ::testing::HasSubstr;

// Runs the program here with the given streams and posts its exit status.
execer::CmdStarter LocalStarter() {
  // Start failures come back in Started.Err with Done left unset; everything after a good start is
  // reported through Done. The streams are attached before Start, and a null one is left alone.
  return [](const std::string& program, const std::vector<std::string>& args, const execer::ExecIO& io) {
    base::proc::Commander local = base::proc::Execer(nullptr);
    std::shared_ptr<base::proc::Cmd> cmd = local(base::core::Context::Background(), program, args);
    if (io.Stdin) cmd->SetStdin(io.Stdin);
    if (io.Stdout) cmd->SetStdout(io.Stdout);
    if (io.Stderr) cmd->SetStderr(io.Stderr);
    execer::Started s;
    auto started = cmd->Start();
    if (!started.ok()) {
      s.Err = started.error();
      return s;
    }
    s.Done = execer::NewExecDoneChan();
    s.Pid = 0;
    // Waiting on a detached thread lets the starter return while the program still runs. The
    // lambda holds its own references to cmd and the channel, so both outlive the starter's frame
    // until the status is posted.
    std::thread([cmd, done = s.Done] {
      base::proc::RunResult r = cmd->Wait();
      const auto* exit = r.err.As<base::proc::ExitError>();
      // A positive exit status travels as a plain code with an empty error, so a program that
      // exits with 1 posts {1, {}}. Other failures of the wait, which carry no positive status,
      // post -1 with their error, and success posts {0, {}}.
      if (exit && exit->ExitStatus() > 0) {
        done->Send(execer::CmdExit{exit->ExitStatus(), {}});
      } else {
        done->Send(execer::CmdExit{r.err ? -1 : 0, r.err});
      }
    }).detach();
    return s;
  };
}

// A pod whose command sends output until its sink refuses more (as the
// exec stream ends at a refused message), or 256 MiB: a file without end.
execer::CmdStarter FloodingStarter() {
  return [](const std::string&, const std::vector<std::string>&, const execer::ExecIO& io) {
    execer::Started s;
    s.Done = execer::NewExecDoneChan();
    s.Pid = 0;
    std::thread([out = io.Stdout, done = s.Done] {
      // Chunks of 65536 bytes reach the 256 MiB cap after 4096 writes. The loop tests err before
      // each write, so the first refusal ends it and becomes the posted outcome.
      const std::string chunk(64 << 10, '\0');
      base::core::Error err;
      for (size_t sent = 0; !err && sent < (size_t{256} << 20); sent += chunk.size()) err = out->Write(chunk);
      done->Send(execer::CmdExit{err ? -1 : 0, err});
    }).detach();
    return s;
  };
}

// The commander ignores the context given at each call and uses the one bound here, so cancelling
// the caller's context does not reach the command. Namespace and pod name are fixed too, whichever
// host is asked for.
base::proc::Commander PodCommander(execer::CmdStarter start,
                                   base::core::ContextPtr ctx = base::core::Context::Background()) {
  return [start, ctx](const base::core::ContextPtr&, const std::string& program, const std::vector<std::string>& args) {
    return std::make_unique<execer::ExecCmd>(ctx, start, "prod", "leaf-0", program, args);
  };
}

// Stands in for the cluster's client. The host's IsVirtual picks between the no-op starter, which
// writes to the log streams, and the starter given by the test. Fs builds on the same Commander,
// so file operations follow the same choice. The graph queries answer with empty results, and log
// is public so that a test can set its verbosity and read what was written.
class FakeClient final : public Client {
 public:
  explicit FakeClient(execer::CmdStarter start) : start_(std::move(start)) {}
  base::proc::Commander Commander(const fleet::system::HostPtr& host) override {
    if (host->IsVirtual()) return PodCommander(execer::NoOpCmdStarter(*log.io));
    return PodCommander(start_);
  }
  std::unique_ptr<host::connection::Fs> Fs(const fleet::system::HostPtr& host) override {
    return std::make_unique<PodFs>(Commander(host), base::fs::NewOsFs());
  }
  base::core::Result<std::vector<base::core::Json>> List(const graph::Kind&, const graph::ListOptions&) override {
    return std::vector<base::core::Json>{};
  }
  std::map<std::string, std::vector<base::core::Json>> ReadEvents(const graph::Kind&) override { return {}; }
  base::core::Result<std::string> ReadPodLogs(const std::string&, const std::string&) override { return std::string(); }
  base::io::testing::Streams log;

 private:
  execer::CmdStarter start_;
};

// A file that cannot be opened reads as an empty string, so a comparison with non-empty bytes
// fails instead of the helper reporting an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fixed seed gives the same bytes on every run. The first three are forced to NUL, line feed
// and carriage return, which a text-minded transfer would cut or change; n must therefore be at
// least 3.
std::string BinaryBytes(size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  out[0] = '\0';
  out[1] = '\n';
  out[2] = '\r';
  return out;
}

TEST(ExecCmdTest, OutcomesAndDescription) {
  struct Case {
    std::string name;
    execer::CmdStarter start;
    int code;
    std::string err;
  };
  // Makes a starter whose outcome is posted before it returns, on the caller's own thread. This
  // needs a channel that takes one value with no receiver waiting yet.
  auto posting = [](execer::CmdExit exit) -> execer::CmdStarter {
    return [exit](const std::string&, const std::vector<std::string>&, const execer::ExecIO&) {
      execer::Started s{execer::NewExecDoneChan(), 0, {}};
      s.Done->Send(exit);
      return s;
    };
  };
  // RunResult.code is 0 only for success here: exit status 3 becomes -1, and the number survives
  // only in the message. The last two cases have no channel to wait on; with no error given
  // either, ExecCmd must supply its own message.
  const std::vector<Case> cases = {
      {"success", posting({0, {}}), 0, ""},
      {"exit status", posting({3, {}}), -1, "exit code 3 returned"},
      {"stream failure", posting({-1, base::core::MakeError("stream reset")}), -1, "stream reset"},
      {"start failure",
       [](const std::string&, const std::vector<std::string>&, const execer::ExecIO&) {
         return execer::Started{nullptr, -1, base::core::MakeError("invalid pod leaf-0: no containers found")};
       },
       -1, "invalid pod leaf-0: no containers found"},
      {"no process",
       [](const std::string&, const std::vector<std::string>&, const execer::ExecIO&) {
         return execer::Started{nullptr, -1, {}};
       },
       -1, "starting the command failed"},
  };
  for (const Case& c : cases) {
    execer::ExecCmd cmd(base::core::Context::Background(), c.start, "prod", "leaf-0", "test", {"-e", "/x"});
    base::proc::RunResult r = cmd.Run();
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err) << c.name;
  }

  // A cancelled wait returns at once; the outcome posted later is dropped
  // without blocking its poster.
  auto [ctx, cancel] = base::core::WithCancel(base::core::Context::Background());
  // Captured by reference, so the test keeps the channel that the starter creates during Start and
  // can post to it after the wait is over.
  execer::ExecDoneChan late;
  execer::ExecCmd waiting(ctx, [&](const std::string&, const std::vector<std::string>&, const execer::ExecIO&) {
    late = execer::NewExecDoneChan();
    return execer::Started{late, 0, {}};
  }, "prod", "leaf-0", "sleep", {"9"});
  ASSERT_TRUE(waiting.Start().ok());
  // Cancelled after Start and before Wait, with nothing posted: the context is the one thing that
  // can end this wait.
  cancel();
  base::proc::RunResult r = waiting.Wait();
  EXPECT_EQ(r.code, -1);
  EXPECT_TRUE(r.err.Is(base::core::ErrCanceled)) << r.err.Message();
  EXPECT_TRUE(late->Send(execer::CmdExit{0, {}}));

  // A null starter is enough because Info only describes the command. An empty namespace leaves
  // out the "-n" pair, while "prod" below puts it between the pod name and the "--".
  execer::ExecCmd described(base::core::Context::Background(), nullptr, "", "kube-metadata", "uname", {"-a"});
  EXPECT_EQ(described.Info().args, (std::vector<std::string>{"exec", "kube-metadata", "--", "uname", "-a"}));
  EXPECT_EQ(described.Info().program, "kubectl");
  execer::ExecCmd with_ns(base::core::Context::Background(), nullptr, "prod", "leaf-0", "uname", {});
  EXPECT_EQ(with_ns.Info().args, (std::vector<std::string>{"exec", "leaf-0", "-n", "prod", "--", "uname"}));
}

TEST(PodFsTest, EveryOperationAndByteExactRoundTrips) {
  tests::support::TempDir dir;
  // The commands run on this machine, so a "pod path" is a path in the temporary directory, and
  // the test can check results directly with stat and Slurp.
  PodFs fs(PodCommander(LocalStarter()), base::fs::NewOsFs());
  auto ctx = base::core::Context::Background();

  // Exists: status 0 true, status 1 false, anything else an error.
  EXPECT_TRUE(*fs.Exists(ctx, dir.path()));
  // Absence is an answer, not a failure: the result is ok and holds false.
  auto missing = fs.Exists(ctx, dir.path() + "/absent");
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_FALSE(*missing);

  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the operation
  // succeeded.
  ASSERT_FALSE(fs.MkdirAll(ctx, dir.path() + "/a/b", 0744));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0744u);

  // 3 << 20 is 3145728 bytes, three times the 1 << 20 bound given to the limited readers below, so
  // the same file serves both the full round trip and the refusal.
  std::string bytes = BinaryBytes(3 << 20);
  std::string source = dir.path() + "/source.bin";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode is set and it is sent.
  std::ofstream(source, std::ios::binary) << bytes;
  ::chmod(source.c_str(), 0751);
  ASSERT_FALSE(fs.SendFile(ctx, source, dir.path() + "/a/b/sent"));
  EXPECT_EQ(Slurp(dir.path() + "/a/b/sent"), bytes);
  ASSERT_EQ(::stat((dir.path() + "/a/b/sent").c_str(), &st), 0);
  // SendFile takes no mode argument, so 0751 can only have come from the source file.
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  auto back = fs.ReadFile(ctx, dir.path() + "/a/b/sent");
  ASSERT_TRUE(back.ok());
  // Compared as a bool, so a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(*back == bytes);
  // A file read whole is held to its bound, and the failure does not quote
  // the bytes read so far; a pod that sends without end is stopped there.
  PodFs bounded(PodCommander(LocalStarter()), base::fs::NewOsFs(), 1 << 20);
  // The flooding starter ignores the command and path, so this reader gets zero bytes up to 256
  // MiB unless its sink refuses them at 1 MiB.
  PodFs endless(PodCommander(FloodingStarter()), base::fs::NewOsFs(), 1 << 20);
  for (PodFs* pod : {&bounded, &endless}) {
    SCOPED_TRACE(pod == &endless ? "a pod that sends without end" : "a file past the bound");
    // Reading on another thread lets the test put a 60 second limit on the result and say what
    // went wrong when it is not ready.
    auto reading = std::async(std::launch::async, [&] { return pod->ReadFile(ctx, dir.path() + "/a/b/sent"); });
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the read goes on";
    auto cut = reading.get();
    ASSERT_FALSE(cut.ok());
    EXPECT_THAT(cut.error().Message(),
                HasSubstr("the file is larger than 1048576 bytes, the most of a pod's file that is read"));
    EXPECT_LT(cut.error().Message().size(), 1000u);
  }

  // 70001 bytes is more than 64 KiB and no multiple of it, so a length rounded to whole blocks
  // would show in the comparison. The mode is passed explicitly here, unlike with SendFile.
  ASSERT_FALSE(fs.WriteFile(ctx, dir.path() + "/a/written", bytes.substr(0, 70001), 0600));
  EXPECT_EQ(Slurp(dir.path() + "/a/written"), bytes.substr(0, 70001));
  ASSERT_EQ(::stat((dir.path() + "/a/written").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A missing source fails; so does a destination the pod cannot write,
  // and the archive's producer still ends.
  EXPECT_THAT(fs.SendFile(ctx, dir.path() + "/nope", dir.path() + "/a/x").Message(), HasSubstr("nope"));
  base::core::Error unwritable = fs.SendFile(ctx, source, dir.path() + "/no/such/dir/x");
  EXPECT_TRUE(unwritable);
  // The local command's status 1 passes through LocalStarter as a code without an error, and
  // ExecCmd turns it into this text.
  EXPECT_THAT(fs.ReadFile(ctx, dir.path() + "/absent").error().Message(), HasSubstr("exit code 1 returned"));

  // The calls all run while the list is being built, before the first check. Each name is also the
  // start of the expected message, as in "Touch is not implemented".
  for (const auto& [name, err] : std::vector<std::pair<std::string, base::core::Error>>{
           {"Touch", fs.Touch(ctx, "/x", 0644)},
           {"Remove", fs.Remove(ctx, "/x")},
           {"RemoveAll", fs.RemoveAll(ctx, "/x")},
           {"ListDir", fs.ListDir(ctx, "/x").error()},
           {"TempFile", fs.TempFile(ctx, "/x", "p", 0600).error()},
           {"ReadFileStream", fs.ReadFileStream(ctx, "/x").error()}}) {
    EXPECT_EQ(err.Message(), name + " is not implemented");
  }
}

TEST(ConnectionManagerTest, ConnectsPodsAndTheVirtualHost) {
  auto client = std::make_shared<FakeClient>(LocalStarter());
  ConnectionManager cm(client, base::fs::NewOsFs());
  auto ctx = base::core::Context::Background();
  auto pod = std::make_shared<PodHost>("leaf-0", "prod");
  auto virt = std::make_shared<VirtualPod>(kVirtualHostName);
  EXPECT_FALSE(cm.Connect(ctx, pod));
  // Raised after the real pod has connected and before the virtual host does, so the empty log
  // below shows that connecting the virtual host ran no command through the no-op starter.
  client->log.io->SetVerbosity(3);
  EXPECT_FALSE(cm.Connect(ctx, virt));
  EXPECT_EQ(client->log.log->str(), "");  // nothing ran
  auto conn = cm.Connection(virt);
  ASSERT_TRUE(conn.ok());
  auto out = std::make_shared<base::core::StringWriter>();
  // The no-op command succeeds without output; its only trace is the log line, which quotes the
  // program and its arguments.
  auto cmd = (*conn)->Commander()(ctx, "uname", {"-a"});
  cmd->SetStdout(out);
  EXPECT_TRUE(cmd->Run().ok());
  EXPECT_EQ(out->str(), "");
  EXPECT_THAT(client->log.log->str(),
              HasSubstr("The virtual host kube-metadata has the no-op execution of all the commands (including uname -a)"));
  EXPECT_FALSE(cm.SetPrivilege(ctx, pod, {}, nullptr));
  EXPECT_EQ(*cm.ControlPath(pod), "");

  // A pod that answers something else than ping.
  ConnectionManager odd(
      std::make_shared<FakeClient>([](const std::string&, const std::vector<std::string>&, const execer::ExecIO& io) {
        // The output is written before the outcome is posted, so it is complete when the wait
        // ends. The leading space and line feed are missing from the expected message, which shows
        // that the reply is trimmed before it is quoted.
        io.Stdout->Write(" pong\n").Ignore();
        execer::Started s{execer::NewExecDoneChan(), 0, {}};
        s.Done->Send({0, {}});
        return s;
      }),
      base::fs::NewOsFs());
  EXPECT_EQ(odd.Connect(ctx, pod).Message(), "failed to round-trip `echo ping`; got `pong`");
}

// The uid joins namespace and name, as in "prod/leaf-0", so pods that share a name in different
// namespaces still have distinct uids.
std::shared_ptr<graph::Pod> PodNode(const std::string& name, const std::string& ns) {
  auto p = std::make_shared<graph::Pod>();
  p->Object = {{"metadata", {{"name", name}, {"namespace", ns}, {"uid", ns + "/" + name}}}};
  return p;
}

TEST(StateManagerTest, HostListFromTheGraph) {
  graph::Graph g = graph::MakeGraph();
  auto cluster = std::make_shared<graph::JorvinCluster>();
  auto site = std::make_shared<graph::JorvinSite>();
  auto sts = std::make_shared<graph::StatefulSet>();
  sts->Pods["p0"] = PodNode("leaf-0", "prod");
  sts->Pods["p1"] = PodNode("leaf-1", "prod");
  // The set is owned by the cluster and its site: its pods stand once (two
  // collections of one pod at a time would upload to the same paths).
  cluster->StatefulSets["s"] = sts;
  // The same StatefulSet object is reachable by two paths, directly from the cluster and through
  // its site, yet the expected list holds leaf-0 and leaf-1 once.
  site->StatefulSets["s"] = sts;
  cluster->JorvinSites["site"] = site;
  (*g.JorvinClusters)["c"] = cluster;
  auto state = NewStateManager(g);
  ASSERT_TRUE(state.ok()) << state.error().Message();
  std::vector<std::string> names;
  // The virtual host has no namespace, so its entry has two bars in a row: "kube-metadata", an
  // empty namespace, then "|virtual". It stands after the pods.
  for (const auto& h : (*state)->Read()) names.push_back(h->Hostname() + "|" + h->Namespace() + (h->IsVirtual() ? "|virtual" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"leaf-0|prod", "leaf-1|prod", "kube-metadata||virtual"}));
  // The callback must not be called: it would record a failure, and it returns an empty list. The
  // three hosts are still there afterwards.
  EXPECT_FALSE((*state)->Transaction(
      [](const std::vector<fleet::system::HostPtr>&) -> base::core::Result<std::vector<fleet::system::HostPtr>> {
        ADD_FAILURE() << "called";
        return std::vector<fleet::system::HostPtr>{};
      }));
  EXPECT_EQ((*state)->Read().size(), 3u);

  // One pod name in two namespaces: both are hosts, the second by a name
  // with its namespace; each is still asked for by its own pod name.
  graph::Graph two = graph::MakeGraph();
  for (const char* ns : {"dev", "prod"}) {
    auto c = std::make_shared<graph::DravikCluster>();
    auto set = std::make_shared<graph::StatefulSet>();
    set->Pods[std::string("q-") + ns] = PodNode("leaf-0", ns);
    c->StatefulSets["s"] = set;
    (*two.DravikClusters)[ns] = c;
  }
  auto both = NewStateManager(two);
  ASSERT_TRUE(both.ok()) << both.error().Message();
  std::vector<std::string> shown;
  for (const auto& h : (*both)->Read()) {
    shown.push_back(h->Hostname() + "|" + h->ID().String() + "|" + h->Namespace());
    // The cast yields null for the virtual host, so only real pods are checked. PodName stays
    // "leaf-0" even where the host name has been extended.
    if (const auto* pod = dynamic_cast<const PodHost*>(h.get())) EXPECT_EQ(pod->PodName(), "leaf-0");
  }
  // The dev pod keeps the plain name and the prod one becomes "leaf-0.prod", in both the host name
  // and the ID, so the IDs stay distinct.
  EXPECT_EQ(shown, (std::vector<std::string>{"leaf-0|leaf-0|dev", "leaf-0.prod|leaf-0.prod|prod",
                                              "kube-metadata|kube-metadata|"}));

  // A cluster without any stateful set gives no pods. That is an error, not a list holding the
  // virtual host alone.
  graph::Graph empty = graph::MakeGraph();
  (*empty.DravikClusters)["d"] = std::make_shared<graph::DravikCluster>();
  EXPECT_EQ(NewStateManager(empty).error().Message(), "no clusters found (consider specifying the --namespace flag)");
}

}  // namespace
}  // namespace traskel::model::kube::system
