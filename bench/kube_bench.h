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

namespace traskel::bench {

inline constexpr const char* kToken = "bench-token";

// The double serving `objects` and `logs` ("namespace/pod" -> text), logged
// in with kToken, in a temporary directory of its own.
class Api {
 public:
  Api(base::core::Json objects, base::core::Json logs) {
    // The double's script is found below the sources.
    ::setenv("TRASKEL_SOURCE_DIR", TRASKEL_BENCH_SOURCE_DIR, 0);
    base::core::Json scenario = base::core::Json::object();
    scenario["token"] = kToken;
    scenario["objects"] = std::move(objects);
    scenario["logs"] = std::move(logs);
    error_ = api_.Start(scenario.dump());
  }

  // Empty once it serves, else why it does not.
  const std::string& error() const { return error_; }
  const tests::support::KubeApiDouble& api() const { return api_; }

  // A client of the double over `namespaces`, as collect-kube makes it
  // (kubeconfig, namespaces, API discovery).
  base::core::Result<std::shared_ptr<model::kube::system::Client>> NewClient(
      base::io::API& io, const std::vector<std::string>& namespaces) const {
    model::kube::client::Config c;
    c.Ctx = base::core::Context::Background();
    c.IoManager = &io;
    c.Exec = base::proc::Execer(nullptr);
    c.Fs = base::fs::NewOsFs();
    c.Namespaces = base::text::NewStringSet({});
    for (const auto& ns : namespaces) c.Namespaces.Add(ns);
    c.ConfigFilePath = api_.kubeconfig();
    return model::kube::client::NewClient(c);
  }

 private:
  tests::support::TempDir dir_;
  tests::support::KubeApiDouble api_{dir_.path()};
  std::string error_;
};

// A pod of one container, "node", in `ns`.
inline base::core::Json Pod(const std::string& name, const std::string& ns) {
  return {{"kind", "Pod"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"uid", ns + "-" + name}}},
          {"spec", {{"containers", base::core::Json::array({{{"name", "node"}}})}}}};
}

}  // namespace traskel::bench
