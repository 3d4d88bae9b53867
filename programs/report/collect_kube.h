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

namespace report::cmd {

// The Kubernetes set-up: the client, the trimmed graph with its events and
// logs, the Kubernetes host state and connection manager, the metadata
// collectors' collect functions, then Kubernetes mode.
using EnvAndCollectorsIniter = std::function<util::Error(traskel::config::Env& env, const kube::client::Config& c)>;
util::Error InitEnvAndCollectors(traskel::config::Env& env, const kube::client::Config& c);

struct CollectKubeOptions {
  std::unique_ptr<schema::Registry> Registry;
  util::PflagAbsPath OutputPath;
  util::StringSet Hosts = util::NewStringSet({});
  std::string MergePath;
  util::PflagAbsPath TempDir;
  util::PflagAbsPath RemoteTempDir;
  util::StringSet Namespaces = util::NewStringSet({});
  kube::Version Version = kube::Version::Both;
  util::StringSet ClusterNames = util::NewStringSet({});
  util::PflagFilePath ConfigFilePath;
  std::string Context;
  // The temporary directory in force after the pre-run step.
  std::string TempDirectory;
  CollectKubeOptions();
};

traskel::cmd::Command CollectKube(traskel::config::Env& env, std::string executable_path,
                                  EnvAndCollectorsIniter init = InitEnvAndCollectors);
util::Error PreRunCollectKube(traskel::config::Env& env, CollectKubeOptions& o);

}  // namespace report::cmd
