/*
 * Runs the Python API server double as a child process and writes the kubeconfig a client needs to
 * reach it. Start issues a certificate, writes the scenario, forks the script and polls the port
 * file until a port appears there. The URL and the kubeconfig contain that port, so they are of
 * use only after Start has succeeded. Parent and child otherwise meet only in files under the
 * given directory, among them the request log that Requests reads afresh on each call.
 */
#include "tests/support/kube_api_double.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/core/json.h"
#include "tests/support/temp_dir.h"

namespace traskel::tests::support {
namespace {

// A missing file reads as empty, which is what Start's polling relies on before the port file
// exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A text search, not a JSON parse: in {"token": "abc"} it finds the key, the colon after it and
// the next two quotes, and returns abc. The value must be a string without escaped quotes; without
// the key the token is empty.
std::string TokenOf(const std::string& scenario) {
  size_t at = scenario.find("\"token\"");
  if (at == std::string::npos) return "";
  size_t open = scenario.find('"', scenario.find(':', at) + 1);
  size_t close = scenario.find('"', open + 1);
  return scenario.substr(open + 1, close - open - 1);
}

}  // namespace

KubeApiDouble::KubeApiDouble(std::string dir) : dir_(std::move(dir)), ca_(std::make_unique<TestCA>(dir_)) {}

KubeApiDouble::~KubeApiDouble() {
  // The guard matters: kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string KubeApiDouble::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string KubeApiDouble::Start(const std::string& scenario_json) {
  CertFiles server = ca_->Issue("kube-api");
  std::string scenario = dir_ + "/scenario.json";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // child is forked.
  std::ofstream(scenario) << scenario_json;
  std::string port_file = dir_ + "/port";
  std::string script = SourceDir() + "/tests/kube_api/kube_api_double.py";
  std::vector<std::string> argv = {"python3", script, "--cert", server.cert, "--key", server.key,
                                   "--client-ca", ca_->ca_file(), "--scenario", scenario,
                                   "--root", root(), "--requests", dir_ + "/requests.jsonl",
                                   "--port-file", port_file};
  pid_ = ::fork();
  if (pid_ < 0) return "fork failed";
  // The child asks to be killed when its parent ends, so an aborted test leaves no server behind.
  // A failed exec exits with 127, which the loop below sees as an early end.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp("python3", args.data());
    ::_exit(127);
  }
  for (int i = 0; i < 300; ++i) {
    std::string port = Slurp(port_file);
    if (!port.empty()) {
      port_ = std::stoi(port);
      break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its PID may be reused and the destructor must not signal
      // it.
      pid_ = -1;
      return "the API server double ended at start";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (port_ == 0) return "the API server double did not start";
  kubeconfig_ = dir_ + "/kubeconfig";
  std::string token = TokenOf(scenario_json);
  WriteKubeConfig(kubeconfig_, "      token: " + token + "\n", "prod");
  return "";
}

void KubeApiDouble::WriteKubeConfig(const std::string& path, const std::string& user_yaml, const std::string& ns,
                                    bool inline_ca) const {
  std::ofstream out(path);
  out << "apiVersion: v1\nkind: Config\ncurrent-context: test\nclusters:\n- name: double\n  cluster:\n"
      << "    server: " << URL() << "\n";
  if (inline_ca) {
    std::string b64 = base::core::Base64Encode(Slurp(ca_->ca_file()));
    out << "    certificate-authority-data: " << b64 << "\n";
  } else {
    out << "    certificate-authority: " << ca_->ca_file() << "\n";
  }
  out << "users:\n- name: tester\n  user:\n" << user_yaml << "contexts:\n- name: test\n  context:\n"
      << "    cluster: double\n    user: tester\n";
  // An empty `ns` leaves the line out, so the context names no namespace, as "other" never does.
  if (!ns.empty()) out << "    namespace: " << ns << "\n";
  out << "- name: other\n  context:\n    cluster: double\n    user: tester\n";
}

std::vector<std::string> KubeApiDouble::Requests() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ + "/requests.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace traskel::tests::support
