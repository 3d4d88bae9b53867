// The Kubernetes client: the kubeconfig search and namespace rules, then
// the client against the API server double (discovery, lists, events, logs,
// exec and file transfer over WebSocket).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "base/proc/fake_commander_testing.h"
#include "base/proc/look_path.h"
#include "base/proc/run_output.h"
#include "model/kube/client/client.h"
#include "tests/support/https_double.h"
#include "tests/support/kube_api_double.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/within.h"

namespace traskel::model::kube::client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds a commander that plays printenv over a fixed map. The reply depends on the first argument
// alone: a name in the map gives its value and a newline, as printenv prints it, and another name
// gives empty output and exit code 1. With {"HOME", "/h"} the call "printenv HOME" yields "/h\n".
// The map is copied into the callback, so the commander does not depend on the caller's argument.
// A call without arguments would make at(0) throw.
base::proc::FakeCommander Env(std::map<std::string, std::string> env) {
  return base::proc::FakeCommander([env](const base::proc::FakeCall& call) {
    auto it = env.find(call.args.at(0));
    if (it == env.end()) return base::proc::FakeReply{"", "", 1};
    return base::proc::FakeReply{it->second + "\n"};
  });
}

// Runs a table over the order flag, KUBECONFIG, HOME. Each case checks the path found and also the
// exact commands run to find it, so a lookup made when an earlier source has already answered
// fails the test.
TEST(KubeConfigPathTest, SearchOrder) {
  tests::support::TempDir dir;
  std::string home = dir.path() + "/home";
  ::mkdir(home.c_str(), 0700);
  ::mkdir((home + "/.kube").c_str(), 0700);
  // The content "x" is no usable kubeconfig, yet the path is expected as the result: resolving
  // looks for a file and leaves parsing to a later step.
  std::ofstream(home + "/.kube/config") << "x";
  std::string given = dir.path() + "/given";
  std::ofstream(given) << "x";
  auto fs = base::fs::NewOsFs();
  struct Case {
    std::string name;
    std::string flag;
    std::map<std::string, std::string> env;
    std::string want;  // a path, or "error"
    // The command lines expected, in order. An empty list means that the environment is not asked
    // at all, as when the flag is given.
    std::vector<std::string> asked;
  };
  // The flag case passes a path that exists, and KUBECONFIG is asked before HOME. In the list case
  // the value is "<dir>/given:<dir>/given". Taken whole, that names no file, so the search goes on
  // to HOME although each half of it exists. In the last case HOME is a directory without
  // .kube/config, which leaves nothing to find.
  const std::vector<Case> cases = {
      {"flag wins", given, {{"KUBECONFIG", given}, {"HOME", home}}, given, {}},
      {"KUBECONFIG", "", {{"KUBECONFIG", given}, {"HOME", home}}, given, {"printenv KUBECONFIG"}},
      {"missing KUBECONFIG falls back to HOME", "", {{"KUBECONFIG", dir.path() + "/none"}, {"HOME", home}},
       home + "/.kube/config", {"printenv KUBECONFIG", "printenv HOME"}},
      {"a list is one path", "", {{"KUBECONFIG", given + ":" + given}, {"HOME", home}}, home + "/.kube/config",
       {"printenv KUBECONFIG", "printenv HOME"}},
      {"nothing", "", {{"HOME", dir.path()}}, "error", {"printenv KUBECONFIG", "printenv HOME"}},
  };
  for (const Case& c : cases) {
    // A new commander for each case keeps the recorded command lines to that case's own lookups.
    base::proc::FakeCommander exec = Env(c.env);
    auto got = ResolveKubeConfigPath(base::core::Context::Background(), exec.Get(), *fs, c.flag);
    if (c.want == "error") {
      EXPECT_EQ(got.error().Message(),
                "unable to discover valid kubernetes config, try setting the --config-file flag or KUBECONFIG in the "
                "environment")
          << c.name;
    } else {
      // On failure the error text stands in for the path, so a case that unexpectedly fails shows
      // its cause in the mismatch.
      EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.name;
    }
    EXPECT_EQ(exec.CommandLines(), c.asked) << c.name;
  }
}

// Checks which namespaces result from three sources: those requested, the kubeconfig context's,
// and the file "namespace" in the directory passed last. Names and error texts are compared as one
// string, so a case needs a single expected value.
TEST(NamespacesTest, RequestedCurrentAndSystem) {
  tests::support::TempDir dir;
  std::ofstream(dir.path() + "/namespace") << "from-pod";
  auto fs = base::fs::NewOsFs();
  // none_set keeps an empty Namespace, a context that names none and so means "default". That
  // differs from a null config, which stands for having no kubeconfig and leads to the namespace
  // file.
  KubeConfig none_set, dev, system;
  dev.Namespace = "dev";
  system.Namespace = "kube-system";
  struct Case {
    std::string name;
    std::vector<std::string> requested;
    const KubeConfig* config;
    std::string want;
  };
  // The first two cases mark the edge of the system rule: "kube-system" and the bare prefix
  // "kube-" are dropped, while "kube" without the dash is kept. Dropping some names is no error as
  // long as one remains; when none does, the error lists what was given. The current namespace is
  // held to the same rule, with a message of its own.
  const std::vector<Case> cases = {
      {"system ones dropped", {"kube-system", "prod", "kube"}, &dev, "kube,prod"},
      {"all system", {"kube-system", "kube-"}, &dev, "no valid namespaces indicated; got kube-, kube-system (which are system namespaces)"},
      {"context namespace", {}, &dev, "dev"},
      {"context without one", {}, &none_set, "default"},
      {"pod's own", {}, nullptr, "from-pod"},
      {"system current", {}, &system,
       "the current namespace is kube-system, which is a system namespace (consider indicating namespaces with the "
       "--namespace flag)"},
  };
  for (const Case& c : cases) {
    base::text::StringSet req = base::text::NewStringSet({});
    for (const auto& n : c.requested) req.Add(n);
    auto got = ResolveNamespaces(req, c.config, *fs, dir.path());
    std::string text;
    if (got.ok()) {
      auto names = got->Elements();
      // Sorted because the order of a set's elements is not part of what is tested; the expected
      // text "kube,prod" relies on it.
      std::sort(names.begin(), names.end());
      text = fmt::format("{}", fmt::join(names, ","));
    } else {
      text = got.error().Message();
    }
    EXPECT_EQ(text, c.want) << c.name;
  }
}

// The state the API double serves, as JSON. Many tests count on its numbers: three pods in prod
// (leaf-0, two, empty) and one in dev, so another pod in either breaks their expectations. The
// namespace "secret" is refused, the volume has no namespace, and the event points at leaf-0
// through the uid "p1". Tests that need a different server parse this text, add keys and start a
// double of their own.
std::string Scenario() {
  return R"({
  "token": "s3cret-token",
  "forbiddenNamespaces": ["secret"],
  "objects": [
    {"kind": "Pod", "metadata": {"name": "leaf-0", "namespace": "prod", "uid": "p1"},
     "spec": {"containers": [{"name": "node"}]}},
    {"kind": "Pod", "metadata": {"name": "two", "namespace": "prod", "uid": "p2"},
     "spec": {"containers": [{"name": "a"}, {"name": "b"}]}},
    {"kind": "Pod", "metadata": {"name": "empty", "namespace": "prod", "uid": "p3"}, "spec": {"containers": []}},
    {"kind": "Pod", "metadata": {"name": "leaf-0", "namespace": "dev", "uid": "p4"},
     "spec": {"containers": [{"name": "node"}]}},
    {"kind": "Deployment", "metadata": {"name": "op", "namespace": "prod", "uid": "d1",
     "labels": {"app.kubernetes.io/component": "operator"}}},
    {"kind": "Deployment", "metadata": {"name": "web", "namespace": "prod", "uid": "d2"}},
    {"kind": "PersistentVolume", "metadata": {"name": "pv-1", "uid": "v1"}},
    {"kind": "Event", "metadata": {"name": "e1", "namespace": "prod"}, "involvedObject": {"uid": "p1"}, "reason": "Started"}
  ],
  "logs": {"prod/leaf-0": "line one\nline two\n"}
})";
}

// Shares one running double among the tests, since starting it for each would repeat the same
// work. Its record of requests is shared too and grows from test to test, so tests search it or
// compare its size before and after, and do not expect an exact content.
class ClientTest : public ::testing::Test {
 protected:
  // The directory comes first because the double is built on its path. Start returns an empty text
  // on success and otherwise the reason, which the assertion then prints.
  static void SetUpTestSuite() {
    dir_ = new tests::support::TempDir();
    api_ = new tests::support::KubeApiDouble(dir_->path());
    ASSERT_EQ(api_->Start(Scenario()), "");
  }
  // Deletes in the reverse order of the setup: the double goes before the directory it was given.
  static void TearDownTestSuite() {
    delete api_;
    delete dir_;
  }

  // Makes a client from the usual settings. An empty kubeconfig means the shared double's own, and
  // an empty list of namespaces leaves the choice to the kubeconfig's context, which is how tests
  // reach the current namespace rule. The result may hold an error, so callers check ok() before
  // they use the client.
  base::core::Result<std::shared_ptr<system::Client>> Make(std::vector<std::string> namespaces,
                                                           std::string kubeconfig = "", std::string context = "") {
    Config c;
    c.Ctx = base::core::Context::Background();
    c.IoManager = streams_.io.get();
    c.Exec = base::proc::Execer(nullptr);
    c.Fs = base::fs::NewOsFs();
    c.Namespaces = base::text::NewStringSet({});
    for (const auto& n : namespaces) c.Namespaces.Add(n);
    c.ConfigFilePath = kubeconfig.empty() ? api_->kubeconfig() : kubeconfig;
    c.Context = std::move(context);
    return NewClient(c);
  }

  // Static, because googletest builds a new fixture object for each test while the suite's setup
  // and teardown run once, outside any such object.
  static tests::support::TempDir* dir_;
  static tests::support::KubeApiDouble* api_;
  // Belongs to the single test: a search of the log sees what this test's clients wrote and
  // nothing of an earlier test.
  base::io::testing::Streams streams_;
};
tests::support::TempDir* ClientTest::dir_ = nullptr;
tests::support::KubeApiDouble* ClientTest::api_ = nullptr;

// One API group whose discovery fails ends the client's construction.
TEST_F(ClientTest, AGroupThatFailsDiscoveryFailsTheClient) {
  tests::support::TempDir dir;
  // A double of its own, since the failing group would otherwise break the construction of clients
  // in the tests that share the suite's.
  tests::support::KubeApiDouble api(dir.path());
  base::core::Json scenario = base::core::Json::parse(Scenario());
  // The rest of the scenario stays as it is, so this one group is the sole reason for the failure.
  // The client is expected to give up and not to go on without the group's kinds.
  scenario["failingGroups"] = base::core::Json::array({"metrics.k8s.io"});
  ASSERT_EQ(api.Start(scenario.dump()), "");
  auto client = Make({"prod"}, api.kubeconfig());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Message(), "the server has returned status 503: service unavailable");
}

// Walks through the read side of one client given a namespace it may read and one it may not. The
// rule seen throughout is that a refused namespace or an unknown kind is logged and the rest is
// still returned.
TEST_F(ClientTest, DiscoveryListsEventsAndLogs) {
  // Raised before the client is made, so that what the construction logs at this level is also in
  // the text searched for the token.
  streams_.io->SetVerbosity(3);
  auto client = Make({"prod", "secret"});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  std::string log = streams_.log->str();
  EXPECT_THAT(log, Not(HasSubstr("s3cret-token")));

  auto pods = (*client)->List(graph::kind::Pod, {});
  ASSERT_TRUE(pods.ok());
  // The three pods of prod. The refusal for "secret" costs only its own part, and leaf-0 of dev is
  // not counted, as dev was not requested.
  EXPECT_EQ(pods->size(), 3u);
  EXPECT_THAT(streams_.log->str(), HasSubstr("An error occurred while listing Pod in the namespace secret: pods is forbidden"));
  graph::ListOptions by_label;
  by_label.LabelSelector = "app.kubernetes.io/component=operator";
  by_label.TimeoutSeconds = 60;
  auto deps = (*client)->List(graph::kind::Deployment, by_label);
  // prod holds two deployments, op and web, and only op carries the label. The size is asserted
  // first because the next line indexes element 0.
  ASSERT_EQ(deps->size(), 1u);
  EXPECT_EQ(graph::StringAt((*deps)[0], {"metadata", "name"}), "op");
  // A PersistentVolume belongs to no namespace, so it is found although neither requested
  // namespace could contain it.
  EXPECT_EQ((*client)->List(graph::kind::PersistentVolume, {})->size(), 1u);
  // A kind that discovery did not report gives an empty list and a line in the log, not an error,
  // so a caller can ask for kinds a cluster may lack.
  EXPECT_TRUE((*client)->List("NoSuchKind", {})->empty());
  EXPECT_THAT(streams_.log->str(), HasSubstr("API resource of the kind NoSuchKind is not found"));
  bool saw_query = false;
  for (const auto& r : api_->Requests()) {
    // Both parameters must be in the same recorded request. The double writes each query value as
    // a list, hence the brackets in the text searched for; a change to its JSON spacing would
    // break this match.
    if (r.find("\"labelSelector\": [\"app.kubernetes.io/component=operator\"]") != std::string::npos &&
        r.find("\"timeoutSeconds\": [\"60\"]") != std::string::npos)
      saw_query = true;
  }
  EXPECT_TRUE(saw_query);

  // The events come back keyed by the uid of the object they concern, here "p1" from
  // involvedObject, and not by the event's own name. A missing key would give an empty entry
  // through operator[], which the size check catches.
  auto events = (*client)->ReadEvents(graph::kind::Pod);
  ASSERT_EQ(events["p1"].size(), 1u);
  EXPECT_THAT(streams_.log->str(), HasSubstr("Couldn't read events for Pod within the namespace secret"));

  // leaf-0 has one container, so no name is needed. The pod "two" has a and b, and without a name
  // the request is ambiguous and fails.
  EXPECT_EQ(*(*client)->ReadPodLogs("leaf-0", "prod"), "line one\nline two\n");
  EXPECT_THAT((*client)->ReadPodLogs("two", "prod").error().Message(),
              HasSubstr("a container name must be specified for pod two"));
}

// Goes through the ways to log in (plugin, token file, wrong token, client certificate), then the
// choice of context and a broken file. Each login uses a kubeconfig of its own in the test's
// directory.
TEST_F(ClientTest, LoginsAndConfigErrors) {
  tests::support::TempDir dir;
  // An exec credential plugin gives the token.
  std::string plugin = dir.path() + "/plugin.sh";
  // The single quotes close around $TOKEN so that the shell expands it. The token is thus taken
  // from the plugin's environment, and a login proves that the kubeconfig's env entries reach the
  // plugin. The file needs its execute bit before the client can run it.
  std::ofstream(plugin) << "#!/bin/sh\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                           "\"status\":{\"token\":\"'$TOKEN'\"}}'\n";
  ::chmod(plugin.c_str(), 0755);
  api_->WriteKubeConfig(dir.path() + "/exec", "      exec:\n        apiVersion: client.authentication.k8s.io/v1\n"
                                              "        command: " + plugin + "\n        env:\n        - name: TOKEN\n"
                                              "          value: s3cret-token\n", "prod", true);
  auto via_plugin = Make({}, dir.path() + "/exec");
  ASSERT_TRUE(via_plugin.ok()) << via_plugin.error().Message();
  // No namespace was requested, so the count of 3 also shows that the context's namespace, prod,
  // was taken.
  EXPECT_EQ((*via_plugin)->List(graph::kind::Pod, {})->size(), 3u);

  // The file ends in a newline, as token files often do. The login must work all the same, so the
  // newline may not become part of the token sent.
  std::ofstream(dir.path() + "/token") << "s3cret-token\n";
  // This context is written with an empty namespace, which is why the client below asks for prod
  // by name.
  api_->WriteKubeConfig(dir.path() + "/file", "      tokenFile: " + dir.path() + "/token\n", "", false);
  auto via_file = Make({"prod"}, dir.path() + "/file");
  ASSERT_TRUE(via_file.ok()) << via_file.error().Message();

  // The wrong token shows up while the client is being made, because the construction already
  // talks to the server.
  api_->WriteKubeConfig(dir.path() + "/bad", "      token: wrong\n", "prod", false);
  EXPECT_EQ(Make({}, dir.path() + "/bad").error().Message(), "Unauthorized");

  // A client certificate of the cluster's CA logs in without a token.
  tests::support::CertFiles client_cert = api_->ca().Issue("tester");
  api_->WriteKubeConfig(dir.path() + "/cert", "      client-certificate: " + client_cert.cert + "\n      client-key: " +
                                                  client_cert.key + "\n", "prod", false);
  auto via_cert = Make({}, dir.path() + "/cert");
  ASSERT_TRUE(via_cert.ok()) << via_cert.error().Message();
  EXPECT_EQ((*via_cert)->List(graph::kind::Pod, {})->size(), 3u);

  // The other context has no namespace: "default"; a missing one fails.
  auto other = Make({}, "", "other");
  ASSERT_TRUE(other.ok()) << other.error().Message();
  // The scenario has no pod in "default", so a working client returns an empty list; reading prod
  // by mistake would return three.
  EXPECT_TRUE((*other)->List(graph::kind::Pod, {})->empty());
  EXPECT_EQ(Make({}, "", "nope").error().Message(), "context \"nope\" does not exist");

  // The list is opened and not closed, which makes the file invalid YAML. The error has to come
  // from loading it, before there is a server to contact.
  std::ofstream(dir.path() + "/garbage") << "clusters: [\n";
  EXPECT_THAT(Make({}, dir.path() + "/garbage").error().Message(), HasSubstr("error loading config file"));
}

// Only a server written "http:" is reached in the clear: without a scheme,
// or with the scheme in other letters, the client speaks TLS (the double
// speaks nothing else), so the token never goes out in the clear there.
TEST_F(ClientTest, OnlyAnExactHttpSchemeGoesInTheClear) {
  tests::support::TempDir dir;
  // Cuts the scheme off, leaving host and port, so that each case below can put its own spelling
  // in front.
  const std::string address = api_->URL().substr(std::string("https://").size());
  struct Case {
    std::string server;
    bool tls;
  };
  for (const Case& c : std::vector<Case>{{address, true},
                                         {"HTTP://" + address, true},
                                         {"Https://" + address, true},
                                         {"https://" + address + "/", true},
                                         {"http://" + address, false}}) {
    const std::string kubeconfig = dir.path() + "/config";
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the client reads it. Each round overwrites the file of the one before.
    std::ofstream(kubeconfig) << "apiVersion: v1\nkind: Config\ncurrent-context: test\nclusters:\n- name: c\n"
                              << "  cluster:\n    server: " << c.server
                              << "\n    certificate-authority: " << api_->ca().ca_file()
                              << "\nusers:\n- name: tester\n  user:\n    token: s3cret-token\n"
                              << "contexts:\n- name: test\n  context:\n    cluster: c\n    user: tester\n";
    auto client = Make({"prod"}, kubeconfig);
    EXPECT_EQ(client.ok(), c.tls) << c.server << ": " << (client.ok() ? "" : client.error().Message());
  }
}

// What the user's own settings or the server get wrong is named: a token
// that would end its header line is refused before anything is sent, a
// redirect says where to, and a refused certificate says why.
TEST_F(ClientTest, RefusalsNameTheirCause) {
  tests::support::TempDir dir;
  // "s3cret-token" has 12 characters, so the carriage return is byte 13, counted from one, with
  // the value 0x0d that the expected message names. The text after it would form further header
  // lines and a second request if it were sent as it is.
  std::ofstream(dir.path() + "/token") << "s3cret-token\r\nX-Injected: yes\r\n\r\nGET /api/v1/injected HTTP/1.1\n";
  api_->WriteKubeConfig(dir.path() + "/crlf", "      tokenFile: " + dir.path() + "/token\n", "prod", false);
  // The record is shared by the suite, so the proof that nothing was sent is an unchanged count,
  // not an empty list.
  const size_t requests = api_->Requests().size();
  auto crlf = Make({}, dir.path() + "/crlf");
  ASSERT_FALSE(crlf.ok());
  EXPECT_EQ(crlf.error().Message(),
            "the bearer token holds a control character (byte 13 of it is 0x0d); it is not sent");
  EXPECT_EQ(api_->Requests().size(), requests);

  // Writes a kubeconfig for the given server and CA. It reuses one path, so the result holds only
  // until the next call; each caller below makes its client before calling again. The context has
  // no namespace, hence the explicit prod.
  auto kubeconfig_for = [&](const std::string& url, const std::string& ca) {
    const std::string path = dir.path() + "/config";
    std::ofstream(path) << "apiVersion: v1\nkind: Config\ncurrent-context: test\nclusters:\n- name: c\n"
                        << "  cluster:\n    server: " << url << "\n    certificate-authority: " << ca
                        << "\nusers:\n- name: tester\n  user:\n    token: t\n"
                        << "contexts:\n- name: test\n  context:\n    cluster: c\n    user: tester\n";
    return path;
  };
  // The certificate comes from the CA the client is told to trust, so TLS succeeds and the
  // redirect is what ends the request.
  tests::support::HttpsDouble moved(api_->ca().Issue("moved"));
  ASSERT_EQ(moved.Start(), "");
  // "/api/v1" is where the discovery begins, so the client meets the redirect in its first
  // request.
  moved.Serve("/api/v1", {.status = 302, .headers = {{"Location", "https://127.0.0.2:18443/api/v1"}}});
  EXPECT_EQ(Make({"prod"}, kubeconfig_for(moved.URL(""), api_->ca().ca_file())).error().Message(),
            "the server has returned status 302, a redirect to https://127.0.0.2:18443/api/v1 (not followed)");

  // This CA is not in the kubeconfig, so a certificate it issues has no known issuer for the
  // client.
  tests::support::TestCA other(dir.path(), "other", "Another CA");
  tests::support::HttpsDouble stranger(other.Issue("stranger"));
  ASSERT_EQ(stranger.Start(), "");
  // The issuer is right here and only the name is wrong: the certificate is for a DNS name the
  // client does not connect to. Together with the server above this covers both halves of the
  // check, issuer and name, each alone.
  tests::support::HttpsDouble misnamed(api_->ca().Issue("misnamed", "DNS:kube-api.invalid"));
  ASSERT_EQ(misnamed.Start(), "");
  struct Case {
    std::string name, url, cause;
  };
  for (const Case& c : std::vector<Case>{{"another CA", stranger.URL(""), "unable to get local issuer certificate"},
                                         {"another name", misnamed.URL(""), "subject name"}}) {
    auto refused = Make({"prod"}, kubeconfig_for(c.url, api_->ca().ca_file()));
    ASSERT_FALSE(refused.ok()) << c.name;
    // This prefix is libcurl's general text for the failure. The part checked next is the detail
    // that tells the two cases apart, so a change of wording in the TLS libraries can fail these
    // lines.
    EXPECT_THAT(refused.error().Message(), HasSubstr("SSL peer certificate or SSH remote key was not OK: ")) << c.name;
    EXPECT_THAT(refused.error().Message(), HasSubstr(c.cause)) << c.name;
  }
}

// The kubeconfig and the files it names are read up to their bounds and no
// further: a device that never ends fails with the name of the file, before
// anything is sent. A kubeconfig given through a pipe is read.
TEST_F(ClientTest, FilesOfTheKubeconfigAreReadToTheirBound) {
  tests::support::TempDir dir;
  // Writes a kubeconfig under its own name, so those of several cases exist side by side. The
  // cluster and user texts are pasted after four spaces; a text of two lines must bring the indent
  // of its second line itself, as the client certificate case does.
  auto kubeconfig = [&](const std::string& name, const std::string& cluster, const std::string& user) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path) << "apiVersion: v1\nkind: Config\ncurrent-context: test\nclusters:\n- name: c\n"
                        << "  cluster:\n    server: " << api_->URL() << "\n    " << cluster
                        << "\nusers:\n- name: tester\n  user:\n    " << user << "\n"
                        << "contexts:\n- name: test\n  context:\n    cluster: c\n    user: tester\n"
                        << "    namespace: prod\n";
    return path;
  };
  const std::string ca = "certificate-authority: " + api_->ca().ca_file();
  struct Case {
    std::string name, kubeconfig;
  };
  // /dev/zero delivers bytes without an end, so a read up to the end of the file would not return.
  // Each case puts it in one place and leaves the other settings valid, which ties the error to
  // that file.
  const std::vector<Case> cases = {
      {"the kubeconfig", "/dev/zero"},
      {"its CA", kubeconfig("ca", "certificate-authority: /dev/zero", "token: s3cret-token")},
      {"its token file", kubeconfig("token", ca, "tokenFile: /dev/zero")},
      {"its client certificate", kubeconfig("cert", ca, "client-certificate: /dev/zero\n    client-key: /dev/zero")},
  };
  const size_t requests = api_->Requests().size();
  for (const Case& c : cases) {
    auto client = Make({"prod"}, c.kubeconfig);
    ASSERT_FALSE(client.ok()) << c.name;
    EXPECT_EQ(client.error().Message(), "/dev/zero is larger than 16 MiB, more than such a file may hold") << c.name;
  }
  // One comparison for all the cases: none of them may have reached the server, not even the token
  // file's, where server and CA are both valid.
  EXPECT_EQ(api_->Requests().size(), requests);

  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string good = kubeconfig("good", ca, "token: s3cret-token");
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread.
  // The content can be read only once and has no size to ask for beforehand, so a client that
  // opened the file twice or relied on its size would fail here.
  std::thread writer([&] { std::ofstream(fifo) << std::ifstream(good).rdbuf(); });
  auto piped = Make({}, fifo);
  // Joined before the assertion: a failed ASSERT leaves the test at once, and destroying a thread
  // that is still joinable ends the whole program.
  writer.join();
  ASSERT_TRUE(piped.ok()) << piped.error().Message();
  EXPECT_EQ((*piped)->List(graph::kind::Pod, {})->size(), 3u);
}

// An API server that accepts the connection and then says nothing holds
// the client only until its context ends.
TEST_F(ClientTest, ACancelledContextEndsAStalledRequest) {
  using namespace std::chrono_literals;
  tests::support::TempDir dir;
  tests::support::HttpsDouble silent(api_->ca().Issue("silent"));
  ASSERT_EQ(silent.Start(), "");
  // The delay is longer than the 30s allowed below, so a client that returns in time was ended by
  // its context and not by the answer.
  silent.Serve("/api/v1", {.body = "{}", .delay = 60s});
  const std::string kubeconfig = dir.path() + "/config";
  std::ofstream(kubeconfig) << "apiVersion: v1\nkind: Config\ncurrent-context: test\nclusters:\n- name: silent\n"
                            << "  cluster:\n    server: " << silent.URL("") << "\n    certificate-authority: "
                            << api_->ca().ca_file() << "\nusers:\n- name: tester\n  user:\n    token: t\n"
                            << "contexts:\n- name: test\n  context:\n    cluster: silent\n    user: tester\n";
  // The context has to be one the test can end, so the settings are filled in here and not through
  // Make, which uses the background context.
  auto [ctx, cancel] = base::core::WithCancel(base::core::Context::Background());
  Config c;
  c.Ctx = ctx;
  c.IoManager = streams_.io.get();
  c.Exec = base::proc::Execer(nullptr);
  c.Fs = base::fs::NewOsFs();
  c.Namespaces = base::text::NewStringSet({"prod"});
  c.ConfigFilePath = kubeconfig;
  // The interrupt comes once the request is with the server.
  std::thread canceller([&silent, cancel = cancel] {
    // Waits up to 3000 times 10ms, that is 30s, for the request to arrive. It then cancels in
    // either case, so the thread comes to an end and the count at the end of the test shows
    // whether a request was made.
    for (int i = 0; i < 3000 && silent.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto client = tests::support::Within(30s, "a client's first request to a server silent for 60s, interrupted",
                                       [&] { return NewClient(c); });
  // Must come before the assertions, for a failed one would otherwise destroy a running thread.
  canceller.join();
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().Is(base::core::ErrCanceled)) << client.error().Message();
  // Exactly one request: the interrupted call is neither repeated nor followed by the next step of
  // the discovery.
  EXPECT_EQ(silent.Requests().size(), 1u);
}

// Inside a pod there is no kubeconfig: the service's address comes from
// the environment, the token, CA and current namespace from the service
// account's files.
TEST_F(ClientTest, InClusterSettings) {
  tests::support::TempDir dir;
  const std::string account = dir.path() + "/serviceaccount";
  ::mkdir(account.c_str(), 0700);
  // Token and namespace files both end in a newline here; the login and the list below work only
  // if it is trimmed.
  std::ofstream(account + "/token") << "s3cret-token\n";
  {
    std::ifstream ca(api_->ca().ca_file());
    std::ofstream(account + "/ca.crt") << ca.rdbuf();
  }
  std::ofstream(account + "/namespace") << "prod\n";
  const std::string url = api_->URL();
  const std::string port = url.substr(url.rfind(':') + 1);
  // HOME has no .kube/config and KUBECONFIG is unset.
  const std::map<std::string, std::string> in_pod = {
      {"HOME", dir.path()}, {"KUBERNETES_SERVICE_HOST", "127.0.0.1"}, {"KUBERNETES_SERVICE_PORT", port}};
  // Makes a client without a config path, so it has to search for one through the given
  // environment and then fall back to the account's directory. The files are read anew by each
  // client, which lets the steps below change them between calls.
  auto make = [&](std::map<std::string, std::string> env, std::vector<std::string> namespaces = {}) {
    base::proc::FakeCommander exec = Env(std::move(env));
    Config c;
    c.Ctx = base::core::Context::Background();
    c.IoManager = streams_.io.get();
    c.Exec = exec.Get();
    c.Fs = base::fs::NewOsFs();
    c.Namespaces = base::text::NewStringSet({});
    for (const auto& n : namespaces) c.Namespaces.Add(n);
    c.ServiceAccountDir = account;
    return NewClient(c);
  };
  streams_.io->SetVerbosity(3);
  auto client = make(in_pod);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto pods = (*client)->List(graph::kind::Pod, {});
  ASSERT_TRUE(pods.ok()) << pods.error().Message();
  EXPECT_EQ(pods->size(), 3u);  // the pod's own namespace, prod
  EXPECT_THAT(streams_.log->str(), Not(HasSubstr("s3cret-token")));
  // A requested namespace takes the place of the pod's own: dev holds one pod where prod holds
  // three.
  auto dev = make(in_pod, {"dev"});
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  EXPECT_EQ((*dev)->List(graph::kind::Pod, {})->size(), 1u);

  auto without_port = in_pod;
  // The host alone is not enough. With one of the two variables gone the client must report the
  // missing setting and not guess a port.
  without_port.erase("KUBERNETES_SERVICE_PORT");
  EXPECT_EQ(make(without_port).error().Message(),
            "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
            "defined");
  std::ofstream(account + "/token") << "wrong\n";
  EXPECT_EQ(make(in_pod).error().Message(), "Unauthorized");
  std::filesystem::remove(account + "/token");
  // The directory is still there without its token, and the error has to name the full path of the
  // file that could not be read.
  EXPECT_THAT(make(in_pod).error().Message(), HasSubstr(account + "/token"));
  // Another CA than the server's: the connection is refused.
  std::ofstream(account + "/token") << "s3cret-token\n";
  tests::support::TestCA other(dir.path(), "other", "Another CA");
  {
    std::ifstream ca(other.ca_file());
    std::ofstream(account + "/ca.crt") << ca.rdbuf();
  }
  EXPECT_FALSE(make(in_pod).ok());
  // Each of the account's files is read to the bound of a named file: one
  // that never ends (a device in its place) fails, naming it.
  std::filesystem::copy_file(api_->ca().ca_file(), account + "/ca.crt",
                             std::filesystem::copy_options::overwrite_existing);
  // Shows that the account is whole again after the changes above, so that each failure in the
  // loop comes from the file replaced there.
  ASSERT_TRUE(make(in_pod).ok());
  for (const std::string name : {"token", "ca.crt", "namespace"}) {
    const std::string file = account + "/" + name, kept = file + ".kept";
    // The real file is set aside and a link to the device takes its name. Both are undone right
    // after the client is made and before the checks, so each round has one endless file. Removing
    // the link does not touch the device.
    std::filesystem::rename(file, kept);
    std::filesystem::create_symlink("/dev/zero", file);
    auto endless = make(in_pod);
    std::filesystem::remove(file);
    std::filesystem::rename(kept, file);
    ASSERT_FALSE(endless.ok()) << name;
    EXPECT_EQ(endless.error().Message(), file + " is larger than 16 MiB, more than such a file may hold");
  }
}

// Makes the host value that the client's Commander and Fs and the connection manager take to
// address a pod.
std::shared_ptr<fleet::system::Host> PodOf(const std::string& name, const std::string& ns) {
  return std::make_shared<system::PodHost>(name, ns);
}

// Runs commands and moves files in the pod leaf-0. The double runs them on the local machine in a
// directory of the pod, so the paths used here lie under its root.
TEST_F(ClientTest, ExecAndFilesInAPod) {
  auto client = Make({"prod"});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto ctx = base::core::Context::Background();
  auto pod = PodOf("leaf-0", "prod");
  system::ConnectionManager cm(*client, base::fs::NewOsFs());
  // An Error converts to true when it holds a failure, so ASSERT_FALSE reads as "succeeded" here
  // and for the file calls below.
  ASSERT_FALSE(cm.Connect(ctx, pod));

  // Output, standard error and the exit status pass through.
  auto run = [&](const std::vector<std::string>& argv, std::string* out, std::string* err) {
    // argv[0] is the command and the rest are its arguments, so argv may not be empty. Both
    // outputs are handed back even when the command fails, which the test of exit code 3 needs.
    auto cmd = (*client)->Commander(pod)(ctx, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    auto o = std::make_shared<base::core::StringWriter>(), e = std::make_shared<base::core::StringWriter>();
    cmd->SetStdout(o);
    cmd->SetStderr(e);
    auto r = cmd->Run();
    *out = o->str();
    *err = e->str();
    return r;
  };
  std::string out, err;
  auto r = run({"sh", "-c", "echo out; echo err >&2; exit 3"}, &out, &err);
  // The pod's status 3 appears in the error's text; the code stays at -1, so callers cannot read
  // the remote status from it.
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.err.Message(), "exit code 3 returned");
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
  r = run({"printenv", "TMPDIR"}, &out, &err);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(out, api_->root() + "/prod/leaf-0/tmp\n");

  auto fs = (*client)->Fs(pod);
  std::string home = api_->root() + "/prod/leaf-0";
  // An absent file is a plain false and not an error; the dereference would not do for a failed
  // result.
  EXPECT_FALSE(*fs->Exists(ctx, home + "/absent"));
  EXPECT_TRUE(*fs->Exists(ctx, home));
  // The directory has to exist before the blob is sent into it.
  ASSERT_FALSE(fs->MkdirAll(ctx, home + "/bin", 0744));

  // 5 MiB of noise from a fixed seed: nearly every byte value occurs, so a step that treats the
  // stream as text would damage it, and a failure repeats with the same data.
  std::string bytes(5 << 20, '\0');
  std::mt19937 gen(11);
  for (char& c : bytes) c = static_cast<char>(gen());
  tests::support::TempDir local;
  std::ofstream(local.path() + "/blob", std::ios::binary) << bytes;
  ASSERT_FALSE(fs->SendFile(ctx, local.path() + "/blob", home + "/bin/blob"));
  auto back = fs->ReadFile(ctx, home + "/bin/blob");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Compared as a bool so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(*back == bytes);
  // The length 5 is given because a string built from the literal alone would stop at the zero
  // byte and hold just "a". The zero, the carriage return and the newline must come back
  // unchanged.
  ASSERT_FALSE(fs->WriteFile(ctx, home + "/small", std::string("a\0b\r\n", 5), 0640));
  EXPECT_EQ(*fs->ReadFile(ctx, home + "/small"), std::string("a\0b\r\n", 5));

  // A pod without containers, and one that does not exist.
  auto empty = (*client)->Commander(PodOf("empty", "prod"))(ctx, "true", {});
  // Making the command succeeds even for this pod; the missing container is reported when it is
  // run.
  EXPECT_EQ(empty->Run().err.Message(), "invalid pod empty: no containers found");
  EXPECT_THAT(cm.Connect(ctx, PodOf("gone", "prod")).Message(), HasSubstr("pods \"gone\" not found"));
  // The client asks for both channel protocols.
  bool asked = false;
  for (const auto& req : api_->Requests()) {
    // The order matters as well: v5 is offered ahead of v4 in one header value.
    if (req.find("v5.channel.k8s.io, v4.channel.k8s.io") != std::string::npos) asked = true;
  }
  EXPECT_TRUE(asked);
}

// A reader of the output that is slow at first: while it takes its time,
// the rest of the output, the exit status, the close frame and the end of
// the connection all arrive, and are read together.
class SlowAtFirst final : public base::core::Writer {
 public:
  // Sleeps while nothing has been stored, which is the first write that brings data, and takes
  // later writes at once. Returning an empty error means success, so the command goes on.
  base::core::Error Write(std::string_view data) override {
    if (text_.empty()) std::this_thread::sleep_for(std::chrono::seconds(2));
    text_.append(data);
    return {};
  }
  std::string text_;
};

TEST_F(ClientTest, OutputThatArrivesWithTheEndOfTheStream) {
  auto client = Make({"prod"});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  // The short sleep separates "first" from the rest. Its arrival starts the two-second pause of
  // the writer, and during it the other lines and the status 4 pile up unread.
  auto cmd = (*client)->Commander(PodOf("leaf-0", "prod"))(
      base::core::Context::Background(), "sh", {"-c", "echo first; sleep 0.1; echo second; echo third; exit 4"});
  auto out = std::make_shared<SlowAtFirst>();
  cmd->SetStdout(out);
  auto r = cmd->Run();
  EXPECT_EQ(r.err.Message(), "exit code 4 returned");
  // Each line must be there, in order: seeing the end of the connection may not discard output
  // that arrived before it.
  EXPECT_EQ(out->text_, "first\nsecond\nthird\n");
}

// Names of pods and namespaces are one segment of a request's path: a name
// that holds "/" or is ".." reaches no other path of the server.
TEST_F(ClientTest, NamesStayOneSegmentOfThePath) {
  auto client = Make({"prod"});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  // Three forms that a path could resolve differently: several steps upward, the bare "..", and a
  // plain slash. The server must answer each as a pod it does not know.
  for (const char* pod : {"../../../../tmp/x", "..", "a/b"}) {
    EXPECT_THAT((*client)->ReadPodLogs(pod, "prod").error().Message(), HasSubstr("not found")) << pod;
  }
  EXPECT_THAT((*client)
                  ->Commander(PodOf("q/../../x", "prod"))(base::core::Context::Background(), "true", {})
                  ->Run()
                  .err.Message(),
              HasSubstr("not found"));
  std::vector<std::string> targets;
  // Each recorded request is a JSON text; one without a target counts as an empty string, which
  // disturbs neither check below.
  for (const auto& r : api_->Requests()) targets.push_back(base::core::Json::parse(r).value("target", ""));
  // A superset, since the record also holds other requests. Slashes become %2F, which keeps the
  // name in one segment. A name that is just ".." has its dots written as %2E too, because a
  // segment of two plain dots would be resolved away. The limit 10485760 is 10 MiB.
  EXPECT_THAT(targets, ::testing::IsSupersetOf(
                           {"/api/v1/namespaces/prod/pods/..%2F..%2F..%2F..%2Ftmp%2Fx/log?limitBytes=10485760",
                            "/api/v1/namespaces/prod/pods/%2E%2E/log?limitBytes=10485760",
                            "/api/v1/namespaces/prod/pods/a%2Fb/log?limitBytes=10485760",
                            "/api/v1/namespaces/prod/pods/q%2F..%2F..%2Fx"}));
  // Traces the first name: from /api/v1/namespaces/prod/pods, four steps up lead to /api, so
  // "../../../../tmp/x" would have become /api/tmp/x. rfind with position 0 tests for that prefix.
  for (const std::string& t : targets) EXPECT_EQ(t.rfind("/api/tmp", 0), std::string::npos) << t;
}

// A server that sends more than it was asked for, or never ends, holds the
// client only within its bounds: a pod's log is read no further than its
// bound, and lists and commands in pods are given up at theirs.
TEST_F(ClientTest, AServerThatNeverEndsHoldsTheClientOnlyWithinItsBounds) {
  using namespace std::chrono_literals;
  tests::support::TempDir dir;
  tests::support::KubeApiDouble api(dir.path());
  base::core::Json scenario = base::core::Json::parse(Scenario());
  // These keys make parts of the double misbehave: one pod's log has no end, one namespace sends
  // its answer in drips and one says nothing. prod's lists stay normal and serve as the control.
  scenario["endlessLogs"] = {"prod/leaf-0"};
  scenario["drippingNamespaces"] = {"slow"};
  scenario["silentNamespaces"] = {"mute"};
  ASSERT_EQ(api.Start(scenario.dump()), "");
  streams_.io->SetVerbosity(3);
  Config c;
  c.Ctx = base::core::Context::Background();
  c.IoManager = streams_.io.get();
  c.Exec = base::proc::Execer(nullptr);
  c.Fs = base::fs::NewOsFs();
  c.Namespaces = base::text::NewStringSet({"mute", "prod", "slow"});
  c.ConfigFilePath = api.kubeconfig();
  c.RequestTimeout = 3s;
  c.StallTime = 1s;
  c.ExecTimeout = 3s;
  c.ExecIdleTimeout = 1s;
  auto client = NewClient(c);
  ASSERT_TRUE(client.ok()) << client.error().Message();

  auto log = (*client)->ReadPodLogs("leaf-0", "prod");
  ASSERT_TRUE(log.ok()) << log.error().Message();
  // Reaching the bound is no error: the log is cut there and returned.
  EXPECT_EQ(log->size(), kPodLogBytes);
  // The double counts what it could send before the client left.
  int64_t sent = -1;
  // The double records its count after the connection ends, so the test polls for up to 600 times
  // 50ms, or 30s. The start value -1 marks "not yet recorded", which keeps a count of 0 distinct.
  for (int i = 0; i < 600 && sent < 0; ++i) {
    for (const auto& r : api.Requests()) {
      base::core::Json entry = base::core::Json::parse(r);
      if (entry.contains("sent")) sent = entry["sent"].get<int64_t>();
    }
    if (sent < 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(sent, 0);
  // The limit of 64 MiB is well above the log's own bound because the server may have filled
  // network buffers with data the client did not read.
  EXPECT_LT(sent, int64_t{64} << 20);

  auto pods = (*client)->List(graph::kind::Pod, {});
  ASSERT_TRUE(pods.ok());
  // The two bad namespaces run into their bounds and are logged; prod's pods are returned in spite
  // of them.
  EXPECT_EQ(pods->size(), 3u);
  for (const char* ns : {"mute", "slow"}) {
    EXPECT_THAT(streams_.log->str(),
                HasSubstr(std::string("An error occurred while listing Pod in the namespace ") + ns + ": Get"));
  }

  auto run = [&](const std::vector<std::string>& argv) {
    auto cmd = (*client)->Commander(PodOf("leaf-0", "prod"))(base::core::Context::Background(), argv[0],
                                                             std::vector<std::string>(argv.begin() + 1, argv.end()));
    cmd->SetStdout(std::make_shared<base::core::StringWriter>());
    return cmd->Run();
  };
  // The loop would take 150 times 0.2s, about 30s. A tick every 0.2s keeps the idle bound of 1s
  // from being reached, so the total bound of 3s ends it. The silent sleep in the next check meets
  // the idle bound first.
  EXPECT_EQ(run({"sh", "-c", "for i in $(seq 150); do echo tick; sleep 0.2; done"}).err.Message(),
            "exec: the command ran longer than 3s");
  EXPECT_EQ(run({"sleep", "30"}).err.Message(), "exec: nothing came from or went to the pod for 1s");
}

// A hostile server is held to bounds in what it sends: one frame, one
// message in fragments, a command's output kept in memory, the header of an
// upgrade answer, one answer, the nesting of a JSON text and the sum of the
// pod logs a run keeps. Each fails with what passed its bound.
TEST_F(ClientTest, AHostileServerIsBoundedInWhatItSends) {
  tests::support::TempDir dir;
  tests::support::KubeApiDouble api(dir.path());
  base::core::Json scenario = base::core::Json::parse(Scenario());
  scenario["endlessLogs"] = {"prod/leaf-0"};
  // The JSON library reads a list of pairs as an object, so this is a map from the namespace to
  // its depth of nesting. 100000 is ten times the bound of 10000 levels named in the log below.
  scenario["deepNamespaces"] = {{"deep", 100000}};
  scenario["hugeNamespaces"] = {{"big", 3}};
  scenario["hostileExec"] = base::core::Json::array();
  for (const char* mode : {"hugeFrame", "fragments", "endlessOutput", "endlessHeader"}) {
    // The double picks its behaviour by finding this text in a command, so "echo
    // hostile-fragments" gets the mode "fragments" and ordinary commands run as usual.
    scenario["hostileExec"].push_back({{"match", std::string("hostile-") + mode}, {"mode", mode}});
  }
  ASSERT_EQ(api.Start(scenario.dump()), "");
  streams_.io->SetVerbosity(3);
  // Gives fresh settings with the default bounds, so that each client below changes only the
  // bounds it is about.
  auto config = [&] {
    Config c;
    c.Ctx = base::core::Context::Background();
    c.IoManager = streams_.io.get();
    c.Exec = base::proc::Execer(nullptr);
    c.Fs = base::fs::NewOsFs();
    c.Namespaces = base::text::NewStringSet({"deep", "prod"});
    c.ConfigFilePath = api.kubeconfig();
    return c;
  };
  Config c = config();
  c.ExecOutputBytes = 1 << 20;
  // 15 MiB, one and a half times the bound of a single log, so that the second read has to be
  // shortened and the third refused.
  c.PodLogsTotalBytes = 15 << 20;
  auto client = NewClient(c);
  ASSERT_TRUE(client.ok()) << client.error().Message();

  struct Case {
    std::string mode, want;
  };
  // The first size is 2 to the power of 62, which the server can only have announced: the refusal
  // must come from the frame's header, before its data. In fragments no single frame need be too
  // large, so the sum is what counts, and it fails one byte past 16777216.
  const std::vector<Case> cases = {
      {"hugeFrame",
       "exec: the server sent a message of 4611686018427387904 bytes, more than the 16777216 one may hold"},
      {"fragments", "exec: the server sent a message of 16777217 bytes, more than the 16777216 one may hold"},
      {"endlessOutput", "exec: the command's output is larger than 1048576 bytes, the most kept of one command"},
      {"endlessHeader", "exec: the server's upgrade answer has no end of its header in 65536 bytes"},
  };
  // The same client serves each case, so a command refused at its bound must leave it able to run
  // the next.
  for (const Case& k : cases) {
    auto cmd =
        (*client)->Commander(PodOf("leaf-0", "prod"))(base::core::Context::Background(), "echo", {"hostile-" + k.mode});
    cmd->SetStdout(std::make_shared<base::core::StringWriter>());
    EXPECT_EQ(cmd->Run().err.Message(), k.want) << k.mode;
  }
  // What the double sent before the client left: far less than its 256 MiB.
  int64_t most = 0, ended = 0;
  // ended is counted anew in each round because the whole record is read again; adding up would
  // count an entry more than once. The wait ends when the four modes have reported, or after 30s.
  for (int i = 0; i < 600 && ended < 4; ++i) {
    ended = 0;
    for (const auto& r : api.Requests()) {
      base::core::Json entry = base::core::Json::parse(r);
      if (!entry.contains("mode")) continue;
      ++ended;
      most = std::max(most, entry["sent"].get<int64_t>());
    }
    if (ended < 4) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ended, 4);
  EXPECT_LT(most, int64_t{64} << 20);

  // A list nested past the bound fails that list only.
  auto pods = (*client)->List(graph::kind::Pod, {});
  ASSERT_TRUE(pods.ok());
  EXPECT_EQ(pods->size(), 3u);
  EXPECT_THAT(streams_.log->str(), HasSubstr("An error occurred while listing Pod in the namespace deep: json: nested "
                                             "deeper than 10000 levels"));

  // The logs of a run: 10 MiB, then what is left of the 15, then none.
  EXPECT_EQ((*client)->ReadPodLogs("leaf-0", "prod")->size(), kPodLogBytes);
  // 15728640 less the 10485760 already read leaves 5242880, which is 5 MiB. The sum is kept by the
  // client across calls, so the order of these three reads matters.
  EXPECT_EQ((*client)->ReadPodLogs("leaf-0", "prod")->size(), size_t{5} << 20);
  EXPECT_EQ((*client)->ReadPodLogs("leaf-0", "prod").error().Message(),
            "the pod logs read so far hold 15728640 bytes, the most a run keeps: the log of leaf-0 is not read");

  // An answer past its bound fails that list only; the first of the
  // discovery fails the client.
  Config mid = config();
  mid.Namespaces = base::text::NewStringSet({"big", "prod"});
  // Large enough for the discovery and prod's list, so this client comes up and only the list of
  // "big" passes the bound.
  mid.AnswerBytes = 1 << 20;
  auto bounded = NewClient(mid);
  ASSERT_TRUE(bounded.ok()) << bounded.error().Message();
  EXPECT_EQ((*bounded)->List(graph::kind::Pod, {})->size(), 3u);
  EXPECT_THAT(streams_.log->str(),
              HasSubstr("An error occurred while listing Pod in the namespace big: Get \"" + api.URL() +
                        "/api/v1/namespaces/big/pods\": the answer is larger than 1048576 bytes, the most one "
                        "answer may hold"));
  Config small = config();
  // Too small for the very first answer, that of /api/v1. Without discovery there is no client,
  // hence an error here where a list would be logged and passed over.
  small.AnswerBytes = 512;
  auto refused = NewClient(small);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "Get \"" + api.URL() + "/api/v1\": the answer is larger than 512 bytes, the most one answer may hold");
}

// The status ends a command although the stream stays open; an upload
// into a pod that takes nothing ends at the idle bound; and the run's own
// deadline ends a command that talks forever and a request that drips.
TEST_F(ClientTest, CommandsAndRequestsEndAtTheStatusOrTheirBounds) {
  using namespace std::chrono_literals;
  tests::support::TempDir dir;
  tests::support::KubeApiDouble api(dir.path());
  base::core::Json scenario = base::core::Json::parse(Scenario());
  scenario["drippingNamespaces"] = {"slow"};
  // The outer braces form a list of three objects, each made from pairs of key and value. As the
  // text is matched within the command, the path of a file sent can select a mode too, which the
  // upload below uses.
  scenario["hostileExec"] = {{{"match", "hostile-statusNoClose"}, {"mode", "statusNoClose"}},
                             {{"match", "hostile-noRead"}, {"mode", "noRead"}},
                             {{"match", "hostile-drip"}, {"mode", "drip"}, {"every", 0.2}}};
  ASSERT_EQ(api.Start(scenario.dump()), "");
  streams_.io->SetVerbosity(3);
  // Takes the two bounds under test, the whole run's and the idle one. Each client below sets them
  // so that the one it examines is met first.
  auto make = [&](std::chrono::milliseconds run, std::chrono::milliseconds idle) {
    Config c;
    c.Ctx = base::core::Context::Background();
    c.IoManager = streams_.io.get();
    c.Exec = base::proc::Execer(nullptr);
    c.Fs = base::fs::NewOsFs();
    c.Namespaces = base::text::NewStringSet({"prod", "slow"});
    c.ConfigFilePath = api.kubeconfig();
    c.RunTimeout = run;
    c.ExecIdleTimeout = idle;
    return NewClient(c);
  };
  auto client = make(std::chrono::hours(1), 10s);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto pod = PodOf("leaf-0", "prod");
  // The status ends the run: a wait for the stream to close would end at the
  // idle bound of 10s, with its error.
  auto out = base::proc::RunAndGetOutput(
      *(*client)->Commander(pod)(base::core::Context::Background(), "echo", {"hostile-statusNoClose"}));
  EXPECT_FALSE(out.err) << out.err.Message();
  // The output sent ahead of the status must be complete although the stream was not closed.
  EXPECT_EQ(out.out, "ping\n");

  auto idle = make(std::chrono::hours(1), 1s);
  ASSERT_TRUE(idle.ok()) << idle.error().Message();
  tests::support::TempDir local;
  // 32 MiB is meant to exceed what the network buffers on the way can take. A small file could fit
  // into them, and the client would not notice that the pod reads nothing.
  std::ofstream(local.path() + "/blob", std::ios::binary) << std::string(32 << 20, '\0');
  EXPECT_EQ(tests::support::Within(30s, "a send to a pod that reads nothing, with an idle bound of 1s",
                                   [&] {
                                     return (*idle)
                                         ->Fs(pod)
                                         ->SendFile(base::core::Context::Background(), local.path() + "/blob",
                                                    api.root() + "/hostile-noRead/blob")
                                         .Message();
                                   }),
            "exec: the pod has taken nothing sent to it for 1s");

  // The double sends something every 0.2s, so the idle bound of 10s is not reached and the run's
  // 3s is what ends the command.
  auto brief = make(3s, 10s);
  ASSERT_TRUE(brief.ok()) << brief.error().Message();
  const std::string ended = "the collection has run longer than 3s, the most one run may take";
  auto drip = (*brief)->Commander(pod)(base::core::Context::Background(), "echo", {"hostile-drip"});
  drip->SetStdout(std::make_shared<base::core::StringWriter>());
  EXPECT_EQ(drip->Run().err.Message(), ended);
  // Running out of time is handled like other failures of a namespace: the list itself answers ok
  // and the cause is in the log.
  ASSERT_TRUE((*brief)->List(graph::kind::Pod, {}).ok());
  EXPECT_THAT(streams_.log->str(), HasSubstr("An error occurred while listing Pod in the namespace slow: " + ended));
}

// kubectl checks the double against the real protocol (scripts/install-deps.sh
// installs Debian's when the machine has none).
TEST_F(ClientTest, KubectlAgainstTheDouble) {
  auto kubectl = base::proc::LookPath("kubectl");
  // A machine without kubectl fails this test and does not skip it, so the check of the double
  // cannot drop out unnoticed.
  ASSERT_TRUE(kubectl.ok()) << "no kubectl on PATH: scripts/install-deps.sh installs Debian's kubernetes-client";
  // Runs kubectl through the shell and returns its exit code and output. Standard error is merged
  // in, so a failed expectation can print the reason. The arguments are pasted in unquoted, which
  // suits the fixed texts used here.
  auto run = [&](const std::string& args) {
    std::string line = *kubectl + " --kubeconfig " + api_->kubeconfig() + " " + args + " 2>&1";
    FILE* p = popen(line.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives a wait status and not the exit code itself; WEXITSTATUS takes the code out of
    // it.
    int status = pclose(p);
    return std::make_pair(WEXITSTATUS(status), out);
  };
  auto get = run("get pods -n prod -o name");
  EXPECT_EQ(get.first, 0) << get.second;
  EXPECT_THAT(get.second, HasSubstr("pod/leaf-0"));
  auto logs = run("logs -n prod leaf-0");
  EXPECT_THAT(logs.second, HasSubstr("line one\nline two\n"));
  auto version = run("version --client -o json");
  size_t at = version.second.find("\"minor\": \"");
  // The offset 10 is the length of the text searched for, "minor": " with its quotes, so atoi
  // starts at the number. It stops at the first character that is no digit, so a value such as
  // "28+" still gives 28. If the key is missing the result is 0, which the next line rejects.
  int minor = at == std::string::npos ? 0 : std::atoi(version.second.c_str() + at + 10);
  ASSERT_GT(minor, 0) << version.second;
  auto exec = run("exec -n prod leaf-0 -- echo ping");
  // WebSocket exec streams are the default from 1.29 on; an older kubectl
  // (Debian 12's is 1.20) asks only for SPDY streams, which the double does
  // not serve: its exec must fail, and is not checked further.
  if (minor < 29) {
    EXPECT_NE(exec.first, 0) << exec.second;
    // Leaves a note in the test's report, so a pass with an old kubectl can be told from one that
    // ran the exec.
    RecordProperty("kubectl_exec", "not checked: kubectl 1." + std::to_string(minor) + " speaks only SPDY");
    return;
  }
  EXPECT_EQ(exec.first, 0) << exec.second;
  EXPECT_THAT(exec.second, HasSubstr("ping\n"));
}

}  // namespace
}  // namespace traskel::model::kube::client
