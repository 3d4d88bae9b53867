// What the Kubernetes benchmarks share: the API server double of the tests
// (tests/kube_api) started on a scenario built in code, a client of it as
// collect-kube makes one, and the double's CA and token for the baselines.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/json.h"
#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "model/kube/client/client.h"
#include "tests/support/kube_api_double.h"
#include "tests/support/temp_dir.h"

namespace kubebench {

inline constexpr const char* kToken = "bench-token";

// The double serving `objects` and `logs` ("namespace/pod" -> text), logged
// in with kToken, in a temporary directory of its own.
class Api {
 public:
  Api(util::Json objects, util::Json logs) {
    // The double's script is found below the sources.
    ::setenv("TRASKEL_SOURCE_DIR", TRASKEL_BENCH_SOURCE_DIR, 0);
    util::Json scenario = util::Json::object();
    scenario["token"] = kToken;
    scenario["objects"] = std::move(objects);
    scenario["logs"] = std::move(logs);
    error_ = api_.Start(scenario.dump());
  }

  // Empty once it serves, else why it does not.
  const std::string& error() const { return error_; }
  const testsupport::KubeApiDouble& api() const { return api_; }

  // A client of the double over `namespaces`, as collect-kube makes it
  // (kubeconfig, namespaces, API discovery).
  util::Result<std::shared_ptr<kube::Client>> NewClient(io::API& io, const std::vector<std::string>& namespaces) const {
    kube::client::Config c;
    c.Ctx = util::Context::Background();
    c.IoManager = &io;
    c.Exec = commander::Execer(nullptr);
    c.Fs = util::fs::NewOsFs();
    c.Namespaces = util::NewStringSet({});
    for (const auto& ns : namespaces) c.Namespaces.Add(ns);
    c.ConfigFilePath = api_.kubeconfig();
    return kube::client::NewClient(c);
  }

 private:
  testsupport::TempDir dir_;
  testsupport::KubeApiDouble api_{dir_.path()};
  std::string error_;
};

// A pod of one container, "node", in `ns`.
inline util::Json Pod(const std::string& name, const std::string& ns) {
  return {{"kind", "Pod"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"uid", ns + "-" + name}}},
          {"spec", {{"containers", util::Json::array({{{"name", "node"}}})}}}};
}

}  // namespace kubebench
