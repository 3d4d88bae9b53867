// The UI server: one HTTP or HTTPS server in the process, its routes, its
// time limits and its orderly stop, and the `ui` command that starts it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/flags/numbers.h"
#include "base/flags/paths.h"
#include "base/flags/value.h"
#include "base/net/downloader.h"
#include "base/proc/signals.h"
#include "programs/deploy/ui/api.h"
#include "programs/deploy/ui/connections.h"

namespace CLI {
class App;
}
namespace traskel::cli {
struct Root;
}

namespace traskel::programs::deploy::ui {

using std::chrono::nanoseconds;

// A duration flag in hours, minutes and seconds ("24h", "90s").
class PflagDuration final : public base::flags::FlagValue {
 public:
  std::string String() const override;
  base::core::Error Set(std::string_view text) override;
  std::string Type() const override { return "duration"; }
  nanoseconds Value() const { return value_; }

 private:
  nanoseconds value_{0};
};

struct UIOptions {
  base::flags::PflagPort Port;
  base::flags::PflagFilePath HTTPSCertificateFile;
  base::flags::PflagFilePath HTTPSCertificateKeyFile;
  PflagDuration ServerTTL;
  PflagDuration AfterSuccessTTL;
  std::string VistrelLocation;
  bool NoUI = false;
};

struct Config {
  std::string Host = "0.0.0.0";
  int Port = 8081;  // 0: any free port (tests)
  std::string HTTPSCertificateFile;
  std::string HTTPSCertificateKeyFile;
  nanoseconds ServerTTL{0};
  nanoseconds AfterSuccessTTL{0};
  bool NoUI = false;
  Token AuthToken;
  ConnectionLimits Limits;
  VistrelLimits Vistrel;

  std::string Address() const;
  std::string LocalhostAddress() const;
};

base::core::Result<Config> NewConfig();
base::core::Result<Config> ToConfig(const UIOptions& o);
// The expiry is `now` plus the time-to-live, "2006-01-02T15:04Z" in UTC.
IndexVars ToVars(const UIOptions& o, std::chrono::system_clock::time_point now);
// "1 day", "1 hour 30 minutes", "0 seconds".
std::string DurationInWords(nanoseconds d);

// What the version list of the release service may take: a list of a few
// hundred short texts, asked for while the page waits.
struct VersionListLimits {
  size_t Bytes = size_t(1) << 20;
  std::chrono::milliseconds Whole = std::chrono::seconds(4);
};

// The version list's GET through `download`: a body of up to `limits.Bytes`
// bytes (decoded), whole within `limits.Whole`, under `background`; past
// either bound it fails naming the address and the bound.
HTTPGet VersionListGet(base::net::URLDownloader download, base::core::ContextPtr background,
                       VersionListLimits limits = {});

// What the command leaves to its callers; tests replace parts of it.
struct ServeParts {
  HTTPGet VersionsGet;           // none: the environment's downloader, VersionListGet's bounds
  std::string ReleaseBase;       // none: the release service of the environment
  ClusterSetuper Setup;          // none: the set-up engine (GetSetupCluster)
  base::proc::SignalEvents Interrupts;  // none: SIGINT and SIGTERM of the process
  std::function<void(int port)> OnListening;
  // Runs on the serving thread right before it starts to listen, after the
  // timers and the interrupt watch have started (tests: a slow start).
  std::function<void()> BeforeListening;
  const base::resources_packer::Box* Files = nullptr;  // none: GetStaticBox()
  // Routes of a caller's own, registered after the API and before the UI
  // (benchmark baselines).
  std::function<void(httplib::Server&)> ExtraRoutes;
};

// Serves until the time-to-live, an after-success timer, the end of the
// environment's background context or an interrupt. The stop closes the
// port and idle connections at once and lets busy ones finish their answer
// (a further interrupt closes them too). Runs still executing then end with
// the serving: their input closes and their context ends.
base::core::Error ServeWithListen(model::env::Env& env, const Config& config, ops::setup_cluster::Commander& commander,
                                  const IndexVars& vars, ServeParts parts = {});

// Adds `ui` below the root.
void AddUICommand(model::env::Env& env, const cli::Root& root, ops::setup_cluster::Commander& commander);

}  // namespace traskel::programs::deploy::ui
