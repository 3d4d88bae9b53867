// The `collect-kube` command: the report of a database cluster that runs in
// Kubernetes. Its hosts are the clusters' pods, found through the API, and
// the virtual host kube-metadata with the clusters' Kubernetes objects.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/flags/paths.h"
#include "cli/shape.h"
#include "model/env/env.h"
#include "model/kube/client/client.h"
#include "ops/report/schema/registry.h"

namespace traskel::programs::report {

// The Kubernetes set-up: the client, the trimmed graph with its events and
// logs, the Kubernetes host state and connection manager, the metadata
// collectors' collect functions, then Kubernetes mode.
using EnvAndCollectorsIniter =
    std::function<base::core::Error(model::env::Env& env, const model::kube::client::Config& c)>;
base::core::Error InitEnvAndCollectors(model::env::Env& env, const model::kube::client::Config& c);

struct CollectKubeOptions {
  std::unique_ptr<ops::report::schema::Registry> Registry;
  base::flags::PflagAbsPath OutputPath;
  base::text::StringSet Hosts = base::text::NewStringSet({});
  std::string MergePath;
  base::flags::PflagAbsPath TempDir;
  base::flags::PflagAbsPath RemoteTempDir;
  base::text::StringSet Namespaces = base::text::NewStringSet({});
  model::kube::graph::Version Version = model::kube::graph::Version::Both;
  base::text::StringSet ClusterNames = base::text::NewStringSet({});
  base::flags::PflagFilePath ConfigFilePath;
  std::string Context;
  // The temporary directory in force after the pre-run step.
  std::string TempDirectory;
  CollectKubeOptions();
};

cli::Command CollectKube(model::env::Env& env, std::string executable_path,
                         EnvAndCollectorsIniter init = InitEnvAndCollectors);
base::core::Error PreRunCollectKube(model::env::Env& env, CollectKubeOptions& o);

}  // namespace traskel::programs::report
