/*
 * Builds the command that collects a report from database clusters running in Kubernetes. Flags
 * fill a CollectKubeOptions, PreRunCollectKube checks them and settles the temporary directory,
 * and the run step copies them into a client configuration. An init function then discovers the
 * clusters and switches env over to Kubernetes state, after which the same driver call as for
 * ordinary hosts does the collecting. Init has to come before that call, since the driver is
 * handed the env that init prepares.
 */
#include "programs/report/collect_kube.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <algorithm>

#include "base/core/errors.h"
#include "base/flags/text.h"
#include "base/text/textwrap/textwrap.h"
#include "model/kube/graph/discovery.h"
#include "model/kube/system/pods.h"
#include "model/outputv1/hosts.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/kube/collectors.h"
#include "ops/report/driver/collect.h"

namespace traskel::programs::report {
namespace {

// Adapts a Version held elsewhere to the flag interface. It keeps a pointer and no copy, so
// parsing writes straight into the options and String shows the present value; the Version must
// outlive the flag.
class VersionFlag final : public base::flags::FlagValue {
 public:
  explicit VersionFlag(model::kube::graph::Version& v) : v_(&v) {}
  std::string String() const override { return model::kube::graph::VersionString(*v_); }
  // Returns the parser's error unchanged, so a text it does not accept is reported as a flag
  // error.
  base::core::Error Set(std::string_view text) override {
    return model::kube::graph::UnmarshalVersionFlag(std::string(text), v_);
  }
  std::string Type() const override { return "version"; }

 private:
  model::kube::graph::Version* v_;
};

std::string CollectKubeLongHelp(const std::string& table) {
  struct Example {
    const char* comment;
    const char* line;
  };
  const Example examples[] = {
      {"Collect information on all of the available clusters from the current namespace", "plenk-report collect-kube"},
      {"Collect information on all of the available clusters from the namespace ns",
       "plenk-report collect-kube --namespace ns"},
      {"Collect information on the cl cluster in the namespace ns",
       "plenk-report collect-kube --cluster-name cl --namespace ns"},
      {"Collect information by specifying the kubeconfig", "plenk-report collect-kube --config-file ~/dir/.kube/config"},
      {"Collect information using the namespace of the context c", "plenk-report collect-kube --context c"},
      {"Collect information on Quarnel Managed Service v1 clusters only", "plenk-report collect-kube --version v1"},
  };
  std::string text =
      "Build a diagnostics report for the kube cluster.\n\n"
      "Available collectors (some collectors are excluded by default):\n\n" +
      base::text::textwrap::Dedent(table) + "\n\nExamples:\n\n";
  for (size_t i = 0; i < std::size(examples); ++i) {
    if (i > 0) text += "\n";
    text += fmt::format("# {}\n{}\n", examples[i].comment, examples[i].line);
  }
  return text;
}

}  // namespace

// Uses the registry that includes the Kubernetes collectors, the same one the help table is built
// from, so help and selectable collectors agree.
CollectKubeOptions::CollectKubeOptions() : Registry(ops::report::collectors::RegistryWithKubeCollectors()) {}

// Changes env only once the state manager has been created, so an error return leaves State,
// ConnectionManager and IsKube as they were. Events and logs are fetched after trimming and
// attached to the trimmed graph, which is also the one the state and the metadata collectors are
// built on.
base::core::Error InitEnvAndCollectors(model::env::Env& env, const model::kube::client::Config& c) {
  auto client = model::kube::client::NewClient(c);
  if (!client.ok()) return client.error();
  c.IoManager->Spin("Discovering Kubernetes resources...").Ignore();
  // Discovery returns a plain graph and no error, so listings that failed have to be asked of the
  // client later, when no usable state comes out.
  model::kube::graph::Graph graph =
      model::kube::graph::DiscoverResources(**client, c.ClusterNames, c.Version, *c.IoManager);
  c.IoManager->Succeed("Successfully discovered resources").Ignore();
  model::kube::graph::Graph trimmed = model::kube::graph::Trim(graph);
  model::kube::graph::AddEventsToObjects(**client, trimmed);
  model::kube::graph::AddLogsToPods(**client, trimmed);
  auto state = model::kube::system::NewStateManager(trimmed);
  if (!state.ok()) {
    // Nothing found may be the listings' fault: say which failed, and why.
    std::vector<std::string> failed = (*client)->ListingFailures();
    if (failed.empty()) return state.error();
    // Caps the message at five causes. With seven failures the text holds the first five joined by
    // "; " and ends in "; and 2 more"; with five or fewer there is no such ending.
    constexpr size_t kShown = 5;
    std::string causes;
    for (size_t i = 0; i < failed.size() && i < kShown; ++i) causes += (i ? "; " : "") + failed[i];
    if (failed.size() > kShown) causes += fmt::format("; and {} more", failed.size() - kShown);
    return base::core::Errorf("{}; listings that failed: {}", state.error().Message(), causes);
  }
  env.State = *state;
  env.ConnectionManager = std::make_shared<model::kube::system::ConnectionManager>(*client, c.Fs);
  ops::report::collectors::InitKubeCollectors(trimmed);
  env.IsKube = true;
  return {};
}

// Validates the options before any cluster is contacted and fills TempDirectory, which the run
// step reads, so it must run first. The first failing check ends it.
base::core::Error PreRunCollectKube(model::env::Env& env, CollectKubeOptions& o) {
  if (base::core::Error err = o.Registry->ValidateFlags(*env.Io)) return err;
  if (o.Registry->Selected().Size() == 0) return base::core::MakeError("no collectors selected");
  // Lstat looks at the path itself, so a dangling symbolic link there is also refused. Without
  // --output-path the path is empty and the test is skipped.
  if (!o.OutputPath.Path().empty() && env.Fs->Lstat(o.OutputPath.Path()).ok()) {
    return base::core::MakeError("--output-path must not already exist");
  }
  // The directory in force goes into a field of its own and TempDir stays as the user gave it.
  // With --remote-temp-dir /x alone, TempDirectory ends up as /x; when --temp-dir is given, its
  // value is kept.
  o.TempDirectory = o.TempDir.Path();
  if (!o.RemoteTempDir.Path().empty()) {
    if (!o.TempDir.Path().empty()) {
      env.Io->Warn("The --remote-temp-dir key will be ignored. --temp-dir will be used to create temporary files")
          .Ignore();
    } else {
      o.TempDirectory = o.RemoteTempDir.Path();
    }
  }
  std::vector<std::string> given = o.Namespaces.Elements();
  // Sorting the copy puts the warnings and the list in the error below in a fixed order, whatever
  // order the set yields.
  std::sort(given.begin(), given.end());
  size_t system = 0;
  for (const std::string& ns : given) {
    // A search limited to position 0 is a prefix test, and the hyphen is part of the prefix:
    // "kube-system" matches, while "kubernetes" and "my-kube-ns" do not.
    if (ns.rfind("kube-", 0) == 0) {
      ++system;
      env.Io->Warn(fmt::format("The namespace {} will be ignored as it is a system namespace (system namespaces begin "
                               "with the prefix `kube`)",
                               ns))
          .Ignore();
    }
  }
  // Fails only when every given namespace is a system one. For kube-system and ns the count is 1
  // of 2 and the command goes on; for kube-public and kube-system it is 2 of 2 and stops. An empty
  // list passes, because it stands for the default namespace.
  if (!given.empty() && system == given.size()) {
    return base::core::Errorf("no valid namespaces indicated; got {} (which are system namespaces)",
                              fmt::join(given, ", "));
  }
  if (o.Registry->MaskIP && !o.MergePath.empty()) {
    return base::core::Make<base::core::IncompatibleFlagsError>("collect-kube", "--mask-ip", "--merge-path");
  }
  return {};
}

// The set-up step is a parameter with InitEnvAndCollectors as its default, so a caller can supply
// another one and keep the flags, checks and collection unchanged. It is captured by value
// together with the path, as both are needed after this function has returned.
cli::Command CollectKube(model::env::Env& env, std::string executable_path, EnvAndCollectorsIniter init) {
  return cli::MakeCommand<CollectKubeOptions>(
      "collect-kube", "Build a diagnostics report for the kube cluster",
      [] { return CollectKubeLongHelp(ops::report::collectors::RegistryWithKubeCollectors()->Help()); },
      [&env](CLI::App& app, CollectKubeOptions& o) {
        o.Registry->AddFlags(app);
        base::flags::AddFlag(app, "-o,--output-path", o.OutputPath, "Write the report tarball to this file path");
        // Owns the flag adapters that the options struct has no members for, and being static it
        // keeps them alive after this callback returns. Each sits in its own allocation, so the
        // references passed to AddFlag stay valid when the vector grows.
        static std::vector<std::unique_ptr<base::flags::FlagValue>> values;
        auto set_flag = [&](const std::string& names, base::text::StringSet& set, const std::string& help) {
          values.push_back(std::make_unique<base::flags::PflagStringSet>(set));
          base::flags::AddFlag(app, names, *values.back(), help);
        };
        set_flag("--host", o.Hosts, "Specify host(s) to collect from (collects from all hosts by default)");
        app.add_option("--merge-path", o.MergePath, "The directory from which to merge reports (ADVANCED)");
        const std::string temp_help =
            "The directory on the local and remote host(s) to store temporary files during collection (ADVANCED)";
        base::flags::AddFlag(app, "--temp-dir", o.TempDir, temp_help);
        // Hidden from help through the empty group, with the notice written to standard error
        // while the option is parsed, so it does not mix with the command's normal output.
        base::flags::AddFlag(app, "--remote-temp-dir", o.RemoteTempDir, temp_help)
            ->group("")
            ->each([](const std::string&) {
              base::core::FdWriter(2)
                  .Write(
                      "Flag --remote-temp-dir has been deprecated, use the --temp-dir flag instead. It sets the local "
                      "temp directory additionally\n")
                  .Ignore();
            });
        set_flag("--namespace", o.Namespaces,
                 "The kube namespace(s) from which to collect reports, separated by commas. If missing, the default "
                 "namespace will be used");
        values.push_back(std::make_unique<VersionFlag>(o.Version));
        base::flags::AddFlag(app, "--version", *values.back(),
                             "Either v1 or v2; if missing, both v1 and v2 clusters will be discovered (ADVANCED)");
        set_flag("--cluster-name", o.ClusterNames,
                 "The specific cluster name(s) to discover, separated by commas. Leave blank for all clusters");
        // The path flag is given env's file system before it is registered, so it is in place when
        // a value is parsed.
        base::flags::AddFlag(
            app, "--config-file", o.ConfigFilePath.SetFs(*env.Fs),
            fmt::format("The kube config filepath. Leave blank if the path is stored in the {} env variable "
                        "or in the ~/.kube/config file (ADVANCED)",
                        "KUBECONFIG"));
        app.add_option("--context", o.Context,
                       "The specific kube context to switch to when a kubeconfig has multiple contexts (ADVANCED)");
      },
      [&env](CollectKubeOptions& o) { return PreRunCollectKube(env, o); },
      [&env, executable_path, init](CollectKubeOptions& o) -> base::core::Error {
        // The configuration borrows the IO manager through a raw pointer that env still owns, so
        // env has to outlive whatever uses it.
        model::kube::client::Config c;
        c.Ctx = env.BackgroundCtx;
        c.IoManager = env.Io.get();
        c.Exec = env.Exec;
        c.Fs = env.Fs;
        c.Namespaces = o.Namespaces;
        c.ClusterNames = o.ClusterNames;
        c.Version = o.Version;
        c.ConfigFilePath = o.ConfigFilePath.Path();
        c.Context = o.Context;
        // If set-up fails, the command ends here and the driver is not called, so no collection
        // starts on a half-prepared env.
        if (base::core::Error err = init(env, c)) return err;
        ops::report::driver::CollectOptions options;
        options.Registry = o.Registry.get();
        options.OutputPath = o.OutputPath.Path();
        options.Hosts = o.Hosts.Elements();
        options.MergePath = o.MergePath;
        // Reads the directory settled by the pre-run step and not the flag's own value, so a lone
        // --remote-temp-dir takes effect locally too.
        options.TempDir = o.TempDirectory;
        options.RemoteTempDir = o.RemoteTempDir.Path();
        auto path = ops::report::driver::Collect(env, options, executable_path, o.Registry->MaskIP);
        if (!path.ok()) return path.error();
        model::outputv1::Collect record;
        record.Path = *path;
        return env.Io->Output(record);
      });
}

}  // namespace traskel::programs::report
