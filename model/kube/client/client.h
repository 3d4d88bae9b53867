// The Kubernetes client of collect-kube: the one gateway to the API server.
// It resolves the kubeconfig (or the pod's service account) and the
// namespaces of the run, learns which resources the server offers, and then
// lists objects, reads events and pod logs, and runs commands in pods over
// the exec subresource (WebSocket, v5.channel.k8s.io, else v4).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/fs/fs.h"
#include "base/io/api.h"
#include "base/proc/cmd.h"
#include "base/text/string_set.h"
#include "model/kube/graph/graph.h"
#include "model/kube/system/pods.h"

namespace traskel::model::kube::client {

struct Config {
  base::core::ContextPtr Ctx;
  base::io::API* IoManager = nullptr;
  base::proc::Commander Exec;
  std::shared_ptr<base::fs::Fs> Fs;
  base::text::StringSet Namespaces;
  base::text::StringSet ClusterNames;
  graph::Version Version = graph::Version::Both;
  std::string ConfigFilePath;
  std::string Context;
  // Where a pod's service-account credentials are mounted.
  std::string ServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
  // The most one request to the API server may take, and how long its
  // answer may stand still (no byte) before it is given up.
  std::chrono::milliseconds RequestTimeout = std::chrono::minutes(5);
  std::chrono::seconds StallTime = std::chrono::seconds(60);
  // The most a command in a pod may run, and how long it may go without a
  // byte either way before it is given up.
  std::chrono::milliseconds ExecTimeout = std::chrono::hours(2);
  std::chrono::milliseconds ExecIdleTimeout = std::chrono::minutes(15);
  // The most the whole run may take with the server: every request and
  // every command in a pod ends once it has passed.
  std::chrono::milliseconds RunTimeout = std::chrono::hours(4);
  // The most one answer of the server may hold, the most the pod logs of a
  // run hold together, and the most of a command's output (a pod's file read
  // whole has a bound of its own; what the programs' commands in a pod print
  // is a few kilobytes).
  size_t AnswerBytes = size_t{256} << 20;
  size_t PodLogsTotalBytes = size_t{256} << 20;
  size_t ExecOutputBytes = size_t{64} << 20;
};

// The most of a pod's log that is read (also asked of the server as its
// limitBytes).
inline constexpr size_t kPodLogBytes = 10485760;

// How to reach the API server.
struct RestConfig {
  std::string Server;  // https://host:port
  std::string CAData;  // PEM; empty: the system's store
  std::string CertData;
  std::string KeyData;
  std::string Token;
  bool Insecure = false;
};

// The kubeconfig's selected context, resolved.
struct KubeConfig {
  RestConfig Rest;
  std::string Namespace;  // empty: "default"
};

// --config-file, else $KUBECONFIG (one path) when it exists, else
// $HOME/.kube/config when it exists.
base::core::Result<std::string> ResolveKubeConfigPath(const base::core::ContextPtr& ctx,
                                                      const base::proc::Commander& exec, base::fs::Fs& fs,
                                                      const std::string& flag);
// Reads the kubeconfig at `path` with `context` (empty: its current one);
// an exec credential plugin runs through `exec`.
base::core::Result<KubeConfig> GetKubeConfig(const base::core::ContextPtr& ctx, const base::proc::Commander& exec,
                                             base::fs::Fs& fs, const std::string& path, const std::string& context);
// The requested namespaces without the system ones, else the current one.
base::core::Result<base::text::StringSet> ResolveNamespaces(const base::text::StringSet& requested,
                                                            const KubeConfig* config, base::fs::Fs& fs,
                                                            const std::string& service_account_dir);

base::core::Result<std::shared_ptr<system::Client>> NewClient(const Config& config);

}  // namespace traskel::model::kube::client
