// The Kubernetes API server double (tests/kube_api/kube_api_double.py) as a
// test fixture: started with a scenario, on a loopback port with a
// certificate of the test CA, with a kubeconfig that reaches it.
//
//   tests::support::TempDir dir;
//   tests::support::KubeApiDouble api(dir.path());
//   ASSERT_EQ(api.Start(scenario_json), "");
//   ... use api.kubeconfig(); api.Requests() lists what was asked
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_ca.h"

namespace traskel::tests::support {

class KubeApiDouble {
 public:
  explicit KubeApiDouble(std::string dir);
  ~KubeApiDouble();
  KubeApiDouble(const KubeApiDouble&) = delete;
  KubeApiDouble& operator=(const KubeApiDouble&) = delete;

  // Starts the server with the scenario's JSON; empty on success, else what
  // failed. The bearer token of the kubeconfig is the scenario's "token".
  std::string Start(const std::string& scenario_json);
  // Writes a kubeconfig at `path` for the double: `user_yaml` is the user
  // block's body (indented by six blanks), `ns` the context's namespace.
  void WriteKubeConfig(const std::string& path, const std::string& user_yaml, const std::string& ns,
                       bool inline_ca = false) const;

  const std::string& kubeconfig() const { return kubeconfig_; }
  std::string URL() const;
  TestCA& ca() const { return *ca_; }
  // Where each pod's working directory is: root()/NAMESPACE/POD.
  std::string root() const { return dir_ + "/pods"; }
  // The requests so far, one JSON text each.
  std::vector<std::string> Requests() const;

 private:
  std::string dir_;
  std::unique_ptr<TestCA> ca_;
  std::string kubeconfig_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace traskel::tests::support
