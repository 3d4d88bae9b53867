/*
 * Finds S3 credentials by asking one source after another and hands out a getter over that search.
 * Chain::Get takes the environment, then each From method: an error ends the search, an empty
 * optional passes it on. Roles go through AskSts, and the container and instance answers through
 * CredentialsDocument; the requests go out through Send. Results that came over the network are
 * stored in kept_ and served until shortly before they expire, while silent_ names services that
 * failed. Get holds the mutex through the whole search, so the private methods use both without
 * locking.
 */
#include "base/net/aws_chain.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/json.h"
#include "base/net/http_client.h"
#include "base/net/xml.h"
#include "base/text/text_format.h"
#include "base/text/urlquery.h"

namespace traskel::base::net {

namespace {

using Clock = std::chrono::system_clock;

// Each request of the chain: a service that is there answers at once.
constexpr std::chrono::seconds kConnectWait{2};
// Bounds one request, not the search: the instance metadata service takes three requests in a row,
// so it can take up to fifteen seconds.
constexpr std::chrono::seconds kRequestWait{5};
// An answer larger than this is no credentials document.
constexpr size_t kMaxAnswer = 1 << 20;
// Assumed roles last this long (the security token service's least).
constexpr int kRoleSeconds = 900;
// Credentials that expire are renewed this long before they do.
constexpr std::chrono::minutes kRenewBefore{5};
// A chain of source profiles no longer than this.
constexpr int kMaxProfileDepth = 8;

std::string TrimBlanks(std::string text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Credentials and when they stop working (none: they do not).
struct Found {
  AWSCredentials creds;
  std::optional<Clock::time_point> expires;
};

// "2026-12-19T09:15:00Z" as the services write it; none when it does not
// read.
std::optional<Clock::time_point> ParseExpiration(const std::string& text) {
  std::tm tm{};
  // strptime stops after the seconds, so a trailing "Z" or fraction is left unread; timegm then
  // takes the fields as UTC, whatever the machine's time zone.
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  return Clock::from_time_t(timegm(&tm));
}

// Only "http:" reaches a service in the clear; an address without a scheme
// goes over TLS.
std::string WithScheme(const std::string& endpoint) {
  if (endpoint.rfind("http:", 0) == 0 || endpoint.rfind("https:", 0) == 0) return endpoint;
  size_t sep = endpoint.find("://");
  return "https://" + (sep == std::string::npos ? endpoint : endpoint.substr(sep + 3));
}

// The host of a URL, without brackets or port.
std::string HostOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // An IPv6 address has colons of its own, so the bracketed form is cut at the closing bracket:
  // "[::1]:8080" gives "::1".
  if (!authority.empty() && authority[0] == '[') return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.find(':'));
}

// The addresses a container's credentials may come from in the clear:
// loopback and the container agents' own.
bool ContainerHostInTheClearAllowed(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "169.254.170.2" || host == "169.254.170.23" ||
      text::Lower(host) == "fd00:ec2::23") {
    return true;
  }
  return host.rfind("127.", 0) == 0;
}

// The search and what it remembers between calls. One instance serves one getter; concurrent
// callers wait at Get's lock and then find the credentials the first of them stored.
class Chain {
 public:
  Chain(proc::EnvLookup getenv, fs::Fs& fs) : getenv_(std::move(getenv)), fs_(fs) {
    http::ClientOptions options;
    options.connect_timeout = kConnectWait;
    http_ = std::make_unique<http::Client>(options);
  }

  core::Result<AWSCredentials> Get() {
    std::lock_guard lock(mu_);
    std::vector<std::string> tried;
    core::Result<AWSCredentials> env = AWSCredentialsFromEnvironment(getenv_);
    // The environment is read afresh on each call and not stored. Its error is not returned: a
    // lookup that fails here just moves the search on.
    if (env.ok()) return env;
    tried.push_back(env.error().Message());
    // The order is the precedence. Each source tells three outcomes apart: credentials, nothing to
    // offer (an empty optional, go on), and a configured source that failed (an error, stop), so
    // that a broken setting is reported rather than hidden by a later source.
    for (auto source : {&Chain::FromProfile, &Chain::FromWebIdentity, &Chain::FromContainer, &Chain::FromInstance}) {
      core::Result<std::optional<AWSCredentials>> found = (this->*source)();
      if (!found.ok()) return found.error();
      if (*found) return **found;
    }
    return core::MakeError(
        "no S3 credentials found in the environment, the shared files, a web identity, the container "
        "or the instance metadata service");
  }

 private:
  std::optional<std::string> Var(const std::string& name) const {
    // An empty variable counts as unset. Callers rely on it: FromContainer takes front() of the
    // value, which an empty string does not have.
    std::optional<std::string> value = getenv_(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  }

  // A file under the home directory, or the variable's path.
  std::optional<std::string> FilePath(const std::string& variable, const std::string& under_home) const {
    if (std::optional<std::string> path = Var(variable)) return path;
    if (std::optional<std::string> home = Var("HOME")) return *home + "/" + under_home;
    return std::nullopt;
  }

  // The profile's settings: the config file's, and over them the
  // credentials file's. None when neither file has the profile. A file that
  // is not there counts as one without it; one that cannot be read (too
  // long, a directory) fails.
  core::Result<std::optional<std::map<std::string, std::string>>> Profile(const std::string& name) const {
    std::map<std::string, std::string> settings;
    bool found = false;
    auto read = [&](const std::optional<std::string>& path, const std::string& section) -> core::Error {
      if (!path) return {};
      core::Result<IniSection> s = ReadIniSection(fs_, *path, section);
      if (!s.ok() && fs::IsNotExist(s.error())) return {};
      if (!s.ok()) return core::Wrapf(s.error(), "cannot read the shared file {}", *path);
      if (!s->found) return {};
      found = true;
      // Later reads overwrite key by key: with region in the config file and both keys in the
      // credentials file, the result holds all three. Names are lowered, so lookups elsewhere use
      // lower case.
      for (const auto& [key, value] : s->pairs) settings[text::Lower(key)] = value;
      return {};
    };
    // The config file must be read first, since the second read overwrites. It names sections
    // "profile cfg" where the credentials file has plain "cfg".
    if (core::Error err =
            read(FilePath("AWS_CONFIG_FILE", ".aws/config"), name == "default" ? "default" : "profile " + name)) {
      return err;
    }
    if (core::Error err = read(FilePath("AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials"), name)) return err;
    if (!found) return std::optional<std::map<std::string, std::string>>();
    return std::optional<std::map<std::string, std::string>>(std::move(settings));
  }

  std::string StsEndpoint() const {
    std::string endpoint = WithScheme(Var("AWS_ENDPOINT_URL_STS").value_or("https://sts.amazonaws.com"));
    if (endpoint.find('/', endpoint.find("://") + 3) == std::string::npos) endpoint += "/";
    return endpoint;
  }

  static std::string SessionName() {
    return "traskel-" +
           std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
  }

  // Kept credentials of `key` that still work for a while.
  std::optional<AWSCredentials> Kept(const std::string& key) const {
    auto it = kept_.find(key);
    if (it == kept_.end()) return std::nullopt;
    // Credentials without an expiry are kept for the life of the chain. Others end kRenewBefore
    // early: a role of 900 seconds taken at 09:00 expires at 09:15 and is fetched anew from 09:10
    // on, leaving five minutes for requests already signed.
    if (it->second.expires && Clock::now() + kRenewBefore >= *it->second.expires) return std::nullopt;
    return it->second.creds;
  }

  core::Result<http::Response> Send(const http::Request& request) {
    // The context's deadline alone bounds the request: a timeout of the
    // transfer's own at the same moment would race it, and the cause a user
    // reads would be either one's.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kRequestWait);
    core::Result<http::Response> r = http_->Do(ctx, request, nullptr, kMaxAnswer);
    cancel();
    return r;
  }

  // The security token service's answer to `action`: its credentials.
  core::Result<Found> AskSts(const std::string& action, const std::string& form, const AWSCredentials* caller,
                             const std::string& role) {
    http::Request req;
    req.method = "POST";
    req.url = StsEndpoint();
    req.body = form;
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    // A null caller means a web identity, whose token in the form is the proof; the request then
    // goes unsigned. Temporary caller credentials also need their session token sent along, as the
    // service cannot check the signature without it.
    if (caller != nullptr) {
      if (!caller->SessionToken.empty()) req.headers.emplace_back("x-amz-security-token", caller->SessionToken);
      req.aws_sigv4 = "aws:amz:us-east-1:sts";
      req.user = caller->AccessKeyID + ":" + caller->SecretAccessKey;
    }
    core::Result<http::Response> r = Send(req);
    if (!r.ok()) return core::Wrapf(r.error(), "cannot assume the role {}", role);
    if (r->status < 200 || r->status >= 300) {
      std::string code = r->body;
      // The code or the first line goes into the error, not the whole body. For
      // "<Code>AccessDenied</Code>" open is 0 and close 18; the tag is 6 long, so substr(6, 12) is
      // taken.
      if (size_t open = code.find("<Code>"), close = code.find("</Code>");
          open != std::string::npos && close != std::string::npos && close > open) {
        code = code.substr(open + 6, close - open - 6);
      } else {
        code = code.substr(0, code.find('\n'));
      }
      return core::Errorf("cannot assume the role {}: {} {}", role, r->status, code);
    }
    // The answer's elements are named after the action: for AssumeRole the key is at
    // AssumeRoleResponse/AssumeRoleResult/Credentials/AccessKeyId.
    const std::string root = action + "Response";
    const std::string prefix = root + "/" + action + "Result/Credentials/";
    const std::string id = prefix + "AccessKeyId", secret = prefix + "SecretAccessKey", token = prefix + "SessionToken",
                      expiration = prefix + "Expiration";
    core::Result<std::vector<std::pair<std::string, std::string>>> texts =
        XmlTexts(r->body, root, {id, secret, token, expiration});
    if (!texts.ok()) return core::Wrapf(texts.error(), "cannot assume the role {}", role);
    Found found;
    found.creds.ProviderName = kRoleProvider + role;
    // A field whose element is not among the texts stays empty. The test below turns that into an
    // error for the key and the secret; the session token may be missing.
    for (const auto& [path, text] : *texts) {
      if (path == id) found.creds.AccessKeyID = text;
      if (path == secret) found.creds.SecretAccessKey = text;
      if (path == token) found.creds.SessionToken = text;
      if (path == expiration) found.expires = ParseExpiration(text);
    }
    if (found.creds.AccessKeyID.empty() || found.creds.SecretAccessKey.empty()) {
      return core::Errorf("cannot assume the role {}: the answer holds no credentials", role);
    }
    return found;
  }

  core::Result<AWSCredentials> AssumeRole(const AWSCredentials& caller, const std::string& role,
                                          const std::map<std::string, std::string>& settings) {
    // The caller's key is part of the name, so the same role taken by two callers is stored twice
    // and neither gets the other's credentials.
    const std::string key = "role " + role + " " + caller.AccessKeyID;
    if (std::optional<AWSCredentials> kept = Kept(key)) return *kept;
    auto setting = [&](const char* name) {
      auto it = settings.find(name);
      return it == settings.end() ? std::string() : it->second;
    };
    std::string session = setting("role_session_name");
    if (session.empty()) session = SessionName();
    std::string duration = setting("duration_seconds");
    if (duration.empty()) duration = std::to_string(kRoleSeconds);
    // Parameters in the sorted order of a canonical query.
    std::string form = "Action=AssumeRole&DurationSeconds=" + text::PercentEscape(duration, false);
    if (std::string external = setting("external_id"); !external.empty()) {
      form += "&ExternalId=" + text::PercentEscape(external, false);
    }
    form += "&RoleArn=" + text::PercentEscape(role, false) + "&RoleSessionName=" + text::PercentEscape(session, false) +
            "&Version=2011-06-15";
    core::Result<Found> found = AskSts("AssumeRole", form, &caller, role);
    if (!found.ok()) return found.error();
    // Stored only on success, so a failed request is tried again on the next call.
    kept_[key] = *found;
    return found->creds;
  }

  core::Result<AWSCredentials> WebIdentity(const std::string& token_file, const std::string& role,
                                           const std::string& session_name) {
    const std::string key = "web identity " + role + " " + token_file;
    if (std::optional<AWSCredentials> kept = Kept(key)) return *kept;
    // The file is read only when nothing usable is kept, so a token replaced on disk is picked up
    // at the next renewal.
    core::Result<std::string> token = fs::ReadFileAtMost(fs_, token_file, kMaxCredentialFileBytes);
    if (!token.ok()) return core::Wrapf(token.error(), "cannot read the web identity token file {}", token_file);
    std::string session = session_name.empty() ? SessionName() : session_name;
    // The token is trimmed, as a final line feed would be escaped to "%0A" and sent as part of it.
    std::string form = "Action=AssumeRoleWithWebIdentity&DurationSeconds=" + std::to_string(kRoleSeconds) +
                       "&RoleArn=" + text::PercentEscape(role, false) +
                       "&RoleSessionName=" + text::PercentEscape(session, false) +
                       "&Version=2011-06-15&WebIdentityToken=" + text::PercentEscape(TrimBlanks(*token), false);
    core::Result<Found> found = AskSts("AssumeRoleWithWebIdentity", form, nullptr, role);
    if (!found.ok()) return found.error();
    kept_[key] = *found;
    return found->creds;
  }

  // The credentials of profile `name`; none when it has none.
  core::Result<std::optional<AWSCredentials>> ResolveProfile(const std::string& name, std::set<std::string>& seen) {
    core::Result<std::optional<std::map<std::string, std::string>>> profile = Profile(name);
    if (!profile.ok()) return profile.error();
    std::optional<std::map<std::string, std::string>>& settings = *profile;
    if (!settings) return std::optional<AWSCredentials>();
    auto setting = [&](const char* key) {
      auto it = settings->find(key);
      return it == settings->end() ? std::string() : it->second;
    };
    const std::string role = setting("role_arn");
    const std::string id = setting("aws_access_key_id"), secret = setting("aws_secret_access_key");
    const bool has_static = !id.empty() && !secret.empty();
    auto static_creds = [&] {
      return AWSCredentials{id, secret, setting("aws_session_token"), "shared files, profile " + name};
    };
    // The recursion ends here: a profile without role_arn yields its own keys or none, and is not
    // counted in `seen`.
    if (role.empty()) {
      if (!has_static) return std::optional<AWSCredentials>();
      return std::optional<AWSCredentials>(static_creds());
    }
    // insert reports false for a profile met before: loop-a, loop-b, loop-a stops at the third. A
    // ninth role profile in a row exceeds kMaxProfileDepth and ends with the same error.
    if (!seen.insert(name).second || seen.size() > kMaxProfileDepth) {
      return core::Errorf("the profile {} takes part in a loop of source profiles", name);
    }
    // A Result needs a value or an error from the start; each branch below replaces this one or
    // returns.
    core::Result<AWSCredentials> assumed = core::MakeError("");
    // The settings are tried in this order: source_profile, then credential_source, then
    // web_identity_token_file. The first one set decides, and the others are not used as a
    // fallback when it fails.
    if (const std::string source = setting("source_profile"); !source.empty()) {
      std::optional<AWSCredentials> caller;
      // Tested before the recursion, which would find the name in `seen` and report a loop.
      if (source == name) {
        // A profile that names itself: its own keys ask for the role.
        if (has_static) caller = static_creds();
      } else {
        core::Result<std::optional<AWSCredentials>> from = ResolveProfile(source, seen);
        if (!from.ok()) return from.error();
        caller = *from;
      }
      if (!caller) return core::Errorf("the source profile {} of the profile {} holds no credentials", source, name);
      assumed = AssumeRole(*caller, role, *settings);
    } else if (const std::string source_of = setting("credential_source"); !source_of.empty()) {
      core::Result<std::optional<AWSCredentials>> caller = std::optional<AWSCredentials>();
      if (source_of == "Environment") {
        core::Result<AWSCredentials> env = AWSCredentialsFromEnvironment(getenv_);
        caller = env.ok() ? std::optional<AWSCredentials>(*env) : std::nullopt;
      } else if (source_of == "Ec2InstanceMetadata") {
        // The two service sources are the same methods Get uses, so their kept credentials and the
        // note of a failed service are shared between both ways.
        caller = FromInstance();
      } else if (source_of == "EcsContainer") {
        caller = FromContainer();
      } else {
        return core::Errorf("the profile {} names an unknown credential_source {}", name, source_of);
      }
      if (!caller.ok()) return caller.error();
      if (!*caller)
        return core::Errorf("the credential_source {} of the profile {} holds no credentials", source_of, name);
      assumed = AssumeRole(**caller, role, *settings);
    } else if (const std::string token = setting("web_identity_token_file"); !token.empty()) {
      assumed = WebIdentity(token, role, setting("role_session_name"));
    } else {
      return core::Errorf(
          "the profile {} names the role {} but no source_profile, credential_source or "
          "web_identity_token_file",
          name, role);
    }
    if (!assumed.ok()) return assumed.error();
    return std::optional<AWSCredentials>(*assumed);
  }

  core::Result<std::optional<AWSCredentials>> FromProfile() {
    std::set<std::string> seen;
    return ResolveProfile(Var("AWS_PROFILE").value_or("default"), seen);
  }

  core::Result<std::optional<AWSCredentials>> FromWebIdentity() {
    std::optional<std::string> token = Var("AWS_WEB_IDENTITY_TOKEN_FILE");
    std::optional<std::string> role = Var("AWS_ROLE_ARN");
    if (!token || !role) return std::optional<AWSCredentials>();
    core::Result<AWSCredentials> creds = WebIdentity(*token, *role, Var("AWS_ROLE_SESSION_NAME").value_or(""));
    if (!creds.ok()) return creds.error();
    return std::optional<AWSCredentials>(*creds);
  }

  // A service of the machine (the container's agent, the instance
  // metadata) that did not answer: it is not asked again.
  core::Result<std::optional<AWSCredentials>> Unanswered(const std::string& service, const core::Error& err) {
    // Also reached by answers that came but were of no use, such as a bad status or a document
    // without keys. This call fails with the cause and so ends the search; later calls find the
    // name in silent_, get an empty optional and go on. Nothing removes a name, so it takes a new
    // chain to ask again.
    silent_.insert(service);
    return core::Wrapf(err, "cannot get S3 credentials from the {}", service);
  }

  // The JSON document of credentials both services answer with.
  static core::Result<Found> CredentialsDocument(const std::string& body, const std::string& provider) {
    core::Result<core::Json> doc = core::ParseJson(body);
    if (!doc.ok() || !doc->is_object()) return core::MakeError("the answer is not a credentials document");
    auto text = [&](const char* key) {
      auto it = doc->find(key);
      return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A missing Code passes: the field is judged only when the document has it, so an answer
    // without one is accepted on its keys alone.
    if (std::string code = text("Code"); !code.empty() && code != "Success") {
      return core::Errorf("the answer says {}", code);
    }
    Found found;
    found.creds = {text("AccessKeyId"), text("SecretAccessKey"), text("Token"), provider};
    if (std::string expiration = text("Expiration"); !expiration.empty()) found.expires = ParseExpiration(expiration);
    if (found.creds.AccessKeyID.empty() || found.creds.SecretAccessKey.empty()) {
      return core::MakeError("the answer holds no credentials");
    }
    return found;
  }

  core::Result<std::optional<AWSCredentials>> FromContainer() {
    const std::string service = "container's credentials endpoint";
    std::string url;
    // The relative address wins over the full one when both are set.
    if (std::optional<std::string> relative = Var("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
      url = "http://169.254.170.2" + (relative->front() == '/' ? *relative : "/" + *relative);
    } else if (std::optional<std::string> full = Var("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
      url = *full;
      if (url.rfind("https://", 0) != 0 &&
          !(url.rfind("http://", 0) == 0 && ContainerHostInTheClearAllowed(HostOf(url)))) {
        return core::Errorf(
            "AWS_CONTAINER_CREDENTIALS_FULL_URI {} is neither HTTPS nor HTTP to a loopback or container "
            "address",
            url);
      }
    } else {
      return std::optional<AWSCredentials>();
    }
    if (std::optional<AWSCredentials> kept = Kept(service)) return kept;
    if (silent_.count(service) != 0) return std::optional<AWSCredentials>();
    http::Request req;
    req.url = url;
    std::optional<std::string> auth;
    // The file wins over the variable and is read again for each request; without either the
    // request goes out with no Authorization header.
    if (std::optional<std::string> file = Var("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
      core::Result<std::string> text = fs::ReadFileAtMost(fs_, *file, kMaxCredentialFileBytes);
      if (!text.ok())
        return core::Wrapf(text.error(), "cannot read the container's authorization token file {}", *file);
      auth = TrimBlanks(*text);
    } else {
      auth = Var("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    }
    if (auth) req.headers.emplace_back("Authorization", *auth);
    core::Result<http::Response> r = Send(req);
    if (!r.ok()) return Unanswered(service, r.error());
    if (r->status != 200)
      return Unanswered(service, core::Errorf("{} {}", r->status, r->body.substr(0, r->body.find('\n'))));
    core::Result<Found> found = CredentialsDocument(r->body, "container");
    if (!found.ok()) return Unanswered(service, found.error());
    kept_[service] = *found;
    return std::optional<AWSCredentials>(found->creds);
  }

  core::Result<std::optional<AWSCredentials>> FromInstance() {
    const std::string service = "instance metadata service";
    // Tested first, so that a disabled service is not asked, not even through a profile's
    // credential_source.
    if (text::Lower(Var("AWS_EC2_METADATA_DISABLED").value_or("")) == "true") return std::optional<AWSCredentials>();
    if (std::optional<AWSCredentials> kept = Kept(service)) return kept;
    if (silent_.count(service) != 0) return std::optional<AWSCredentials>();
    std::string base = Var("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A session token first (version 2); every question carries it.
    http::Request token_req;
    token_req.method = "PUT";
    token_req.url = base + "/latest/api/token";
    token_req.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
    core::Result<http::Response> token = Send(token_req);
    if (!token.ok()) return Unanswered(service, token.error());
    if (token->status != 200 || token->body.empty()) {
      return Unanswered(service, core::Errorf("no session token: {}", token->status));
    }
    auto ask = [&](const std::string& path) -> core::Result<std::string> {
      http::Request req;
      req.url = base + path;
      req.headers.emplace_back("X-aws-ec2-metadata-token", TrimBlanks(token->body));
      core::Result<http::Response> r = Send(req);
      if (!r.ok()) return r.error();
      if (r->status != 200) return core::Errorf("{} {}", r->status, path);
      return r->body;
    };
    const std::string roles_path = "/latest/meta-data/iam/security-credentials/";
    core::Result<std::string> roles = ask(roles_path);
    if (!roles.ok()) return Unanswered(service, roles.error());
    // The answer lists role names one to a line, and the first is taken. An empty name or one with
    // a slash counts as no role.
    std::string role = TrimBlanks(roles->substr(0, roles->find('\n')));
    if (role.empty() || role.find('/') != std::string::npos) {
      return Unanswered(service, core::MakeError("the instance has no role"));
    }
    core::Result<std::string> doc = ask(roles_path + text::PercentEscape(role, false));
    if (!doc.ok()) return Unanswered(service, doc.error());
    core::Result<Found> found = CredentialsDocument(*doc, "instance metadata");
    if (!found.ok()) return Unanswered(service, found.error());
    kept_[service] = *found;
    return std::optional<AWSCredentials>(found->creds);
  }

  proc::EnvLookup getenv_;
  // Held by reference: the filesystem must outlive the chain and each copy of its getter.
  fs::Fs& fs_;
  std::unique_ptr<http::Client> http_;
  std::mutex mu_;
  // Guarded by mu_, as is silent_. Keys are the service names and the "role ..." and "web identity
  // ..." strings, whose different beginnings keep them apart.
  std::map<std::string, Found> kept_;
  std::set<std::string> silent_;
};

}  // namespace

AWSCredsGetter DefaultAWSCredentialChainFrom(proc::EnvLookup getenv, fs::Fs& fs) {
  // The getter may be copied; the shared pointer lets the copies use one chain, and so one store
  // and one lock, which lives as long as the last of them.
  auto chain = std::make_shared<Chain>(std::move(getenv), fs);
  return [chain] { return chain->Get(); };
}

// Each call makes a new chain with an empty store, so a caller should keep the getter rather than
// call this per request.
AWSCredsGetter DefaultAWSCredentialChain() { return DefaultAWSCredentialChainFrom(proc::ProcessEnv, OsFs()); }

}  // namespace traskel::base::net
