// The UI server's routes: the API under "/api/deploy" behind the token check,
// the packed front end under "/dist" and the index page for every other path.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/resources_packer/resources_packer.h"
#include "programs/deploy/ui/auth.h"
#include "programs/deploy/ui/registry.h"

namespace httplib {
class Server;
}

namespace traskel::programs::deploy::ui {

inline constexpr std::string_view kAPIPrefix = "/api/deploy";
inline constexpr std::string_view kVersionsPath = "/production/index/dravikserver/versions.json";
inline constexpr size_t kMaxInputBytes = 1048576;

struct HTTPAnswer {
  int Status = 0;
  std::string Body;
};
// A GET of an address with the client's own time limit.
using HTTPGet = std::function<base::core::Result<HTTPAnswer>(const std::string& url)>;

// The version texts of the release service's list.
base::core::Result<std::vector<std::string>> QueryVersions(const HTTPGet& get, const std::string& base_url);
// 6.8.0 and later, newest first, in canonical form; texts that are no
// semantic version are logged and skipped.
std::vector<std::string> ProcessVersions(const std::vector<std::string>& versions, base::io::Manager& log);

struct IndexVars {
  std::string JsExpirationDate;
  std::string JsVistrelLocation;
};

// What the UI takes of the vistrel instance's answer: far more than its
// answers to the front end hold, and bounded.
struct VistrelLimits {
  size_t AnswerBytes = size_t(16) << 20;
  // Its status line and header lines.
  size_t HeaderBytes = size_t(64) << 10;
  std::chrono::milliseconds Whole = std::chrono::seconds(60);
  std::chrono::milliseconds Step = std::chrono::seconds(20);
};

struct APIOptions {
  HTTPGet Get;              // for the version list
  std::string ReleaseBase;  // the release service's base address
  DeployRegistry* Registry = nullptr;
  ClusterSetuper Setup;
  Token AuthToken;
  // The nonces accepted under the token, shared by every API route.
  std::shared_ptr<AcceptedNonces> Nonces = std::make_shared<AcceptedNonces>();
  // --vistrel-location: the only instance requests are forwarded to; none
  // when empty.
  std::string VistrelLocation;
  base::core::Clock::duration InputLimit = std::chrono::seconds(10);
  // Its answer: at most this many bytes (and its header section at most
  // its own), whole within this time (a connect, and every stretch of the
  // answer without a byte, within the step).
  VistrelLimits Vistrel;
};

// The forwarding target for `address` when it lies under `location` (the
// same scheme, host and port, and a path at or below the location's), or
// the reason it does not.
base::core::Result<std::string> VistrelTarget(std::string_view location, std::string_view address);

// Registers the five API routes; with `no_ui`, a known API path asked with
// another method answers 405.
void HandleAPI(httplib::Server& server, base::io::Manager& log, const APIOptions& options, bool no_ui);

// The front end's packed files, "index-deploy.html" at the top.
const base::resources_packer::Box& GetStaticBox();

// The page with the two values inserted as JSON strings; fails for any
// other template action.
base::core::Result<std::string> RenderIndex(std::string_view page, const IndexVars& vars);

// Registers "/dist" and then the index page for every method and path.
base::core::Error HandleUI(httplib::Server& server, base::io::Manager& log, const base::resources_packer::Box& box,
                           const IndexVars& vars);

// For a body that the server refused as too large: a request to an API
// route gets the API's refusal of it (code 13); true when answered.
bool AnswerOversizedAPIBody(const httplib::Request& req, httplib::Response& res, const APIOptions& options,
                            base::io::Manager& log);

}  // namespace traskel::programs::deploy::ui
