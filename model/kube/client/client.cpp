/*
 * Builds a client for a Kubernetes API server from a kubeconfig, or from a pod's service account,
 * and lists resources, reads events and logs and runs commands through it. NewClient settles the
 * server, credentials and namespaces, then runs discovery, which fills the table that listing
 * looks kinds up in. Plain requests go through Http; a command opens a raw connection, upgrades it
 * to a WebSocket and is served by a detached thread that reports through an outcome channel. One
 * run context, bounded in time, is shared by the requests and the commands, so ending it ends
 * both.
 */
#include "model/kube/client/client.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/core/json.h"
#include "base/core/textcompat.h"
#include "base/crypto/libcrypto.h"
#include "base/encoding/yaml_helper/yaml_helper.h"
#include "base/io/log_func.h"
#include "base/net/curl.h"
#include "base/proc/host_queries.h"
#include "base/proc/logging.h"
#include "base/proc/run_output.h"
#include "base/text/text_format.h"
#include "model/kube/client/websocket.h"
#include "model/kube/system/pods.h"

namespace traskel::model::kube::client {
namespace {

using base::encoding::yaml_helper::Value;

// The pointer leads into `map` itself, so it is good only as long as the parsed document lives. A
// node that is not a mapping counts as one without the key, and of duplicate keys the first wins.
const Value* Get(const Value& map, std::string_view key) {
  if (map.kind != Value::Kind::kMapping) return nullptr;
  for (const auto& [k, v] : map.entries) {
    if (k.scalar == key) return &v;
  }
  return nullptr;
}

// Takes the null that Get may return, so lookups can be chained without checks. A missing key, a
// list and an empty scalar all come out as "", and callers can't tell them apart.
std::string Text(const Value* v) { return v && v->kind == Value::Kind::kScalar ? v->scalar : ""; }

// The entry of a named list (clusters, users, contexts).
const Value* Named(const Value& root, std::string_view list, const std::string& name, std::string_view inner) {
  // The item's name sits beside its content: for list "contexts" and name "dev", the item {name:
  // dev, context: {...}} yields the inner {...}. The first item of that name decides, even when it
  // has no `inner`, which gives null.
  const Value* items = Get(root, list);
  if (!items || items->kind != Value::Kind::kSequence) return nullptr;
  for (const Value& item : items->items) {
    if (Text(Get(item, "name")) == name) return Get(item, inner);
  }
  return nullptr;
}

// A failed lookup and a variable set to blanks both give "", which callers treat as not set.
std::string Printenv(const base::core::ContextPtr& ctx, const base::proc::Commander& exec, const std::string& name) {
  auto value = base::proc::CmdPrintenv(ctx, exec, name);
  return value.ok() ? base::proc::TrimSpace(*value) : "";
}

// Shared by the path search and the loader, so an empty path given to GetKubeConfig reads the same
// as a search that found nothing.
base::core::Error NoKubeConfig() {
  return base::core::Errorf(
      "unable to discover valid kubernetes config, try setting the --config-file flag or {} in the environment",
      "KUBECONFIG");
}

// A file named by the kubeconfig, relative to its directory.
base::core::Result<std::string> ReadRelative(base::fs::Fs& fs, const std::string& base, const std::string& path) {
  // An absolute path is taken as it stands; any other is joined to `base`, the directory of the
  // kubeconfig, and not to the working directory.
  std::string full = !path.empty() && path[0] == '/' ? path : base::fs::Join(base, path);
  auto data = base::fs::ReadFileAtMost(fs, full, base::fs::kMaxNamedFileBytes);
  if (!data.ok()) return data.error();
  return *data;
}

// Inline base64 data, else the file, else empty.
base::core::Result<std::string> DataOrFile(base::fs::Fs& fs, const std::string& base, const Value* holder,
                                           std::string_view data_key, std::string_view file_key) {
  // No holder is no failure: the caller gets an empty string, just as when neither key is set.
  if (!holder) return std::string();
  std::string inline_data = Text(Get(*holder, data_key));
  // Inline data wins over the file, which is then not opened. Data that does not decode is an
  // error naming the key, with no fall back to the file.
  if (!inline_data.empty()) {
    auto decoded = base::core::Base64Decode(inline_data);
    if (!decoded.ok()) return base::core::Wrapf(decoded.error(), "{}", data_key);
    return *decoded;
  }
  std::string file = Text(Get(*holder, file_key));
  if (file.empty()) return std::string();
  return ReadRelative(fs, base, file);
}

// Runs an exec credential plugin and takes its token or client pair.
base::core::Error RunCredentialPlugin(const base::core::ContextPtr& ctx, const base::proc::Commander& exec,
                                      const Value& plugin, RestConfig& rest) {
  // Fills `rest` from what the plugin prints. GetKubeConfig calls it after the static credentials
  // are read, so the three fields set below replace those.
  std::string command = Text(Get(plugin, "command"));
  if (command.empty()) return base::core::MakeError("exec plugin: invalid apiVersion or missing command");
  std::vector<std::string> args;
  if (const Value* a = Get(plugin, "args"); a && a->kind == Value::Kind::kSequence) {
    for (const Value& item : a->items) args.push_back(item.scalar);
  }
  // The arguments go as a list, with no shell in between, so blanks or quotes in one of them need
  // no escaping.
  base::proc::CmdPtr cmd = exec(ctx, command, args);
  if (const Value* env = Get(plugin, "env"); env && env->kind == Value::Kind::kSequence) {
    for (const Value& item : env->items) cmd->SetEnv(Text(Get(item, "name")), Text(Get(item, "value")));
  }
  std::string api = Text(Get(plugin, "apiVersion"));
  if (api.empty()) api = "client.authentication.k8s.io/v1";
  // The plugin learns from this variable which API version to answer in and that nobody is there
  // to answer a prompt. The doubled braces are fmt's way to write single ones.
  cmd->SetEnv("KUBERNETES_EXEC_INFO",
              fmt::format(R"({{"apiVersion":"{}","kind":"ExecCredential","spec":{{"interactive":false}}}})", api));
  base::proc::Output out = base::proc::RunAndGetOutput(*cmd);
  if (out.err) return base::core::Wrapf(out.err, "exec plugin {}", command);
  auto parsed = base::core::ParseJson(out.out);
  if (!parsed.ok() || !parsed->is_object())
    return base::core::Errorf("exec plugin {}: its output is not JSON", command);
  // Indexing a JSON object by an absent key adds a null there, so a missing status also ends in
  // the is_object check below.
  const base::core::Json& status = (*parsed)["status"];
  if (!status.is_object()) return base::core::Errorf("exec plugin {}: no status in its ExecCredential", command);
  rest.Token = status.value("token", "");
  rest.CertData = status.value("clientCertificateData", "");
  rest.KeyData = status.value("clientKeyData", "");
  // A token alone is enough, and so is a full pair. A certificate without its key, or a key
  // without its certificate, can't authenticate and counts as nothing.
  if (rest.Token.empty() && (rest.CertData.empty() || rest.KeyData.empty())) {
    return base::core::Errorf("exec plugin {}: its ExecCredential holds neither a token nor a client certificate",
                              command);
  }
  return {};
}

}  // namespace

// Tries the flag, then KUBECONFIG, then .kube/config under HOME. The error at the end is not fatal
// to NewClient, which goes on to the in-cluster settings.
base::core::Result<std::string> ResolveKubeConfigPath(const base::core::ContextPtr& ctx,
                                                      const base::proc::Commander& exec, base::fs::Fs& fs,
                                                      const std::string& flag) {
  // A path given by the flag is returned without a look at the disk, so a mistyped one fails when
  // it is loaded and does not silently lead to another file.
  if (!flag.empty()) return flag;
  std::string env = Printenv(ctx, exec, "KUBECONFIG");
  // A variable naming a file that can't be found is passed over, and the search goes on to the
  // home directory.
  if (!env.empty() && fs.Stat(env).ok()) return env;
  std::string home = Printenv(ctx, exec, "HOME");
  if (!home.empty()) {
    std::string path = base::fs::Join(base::fs::Join(home, ".kube"), "config");
    if (fs.Stat(path).ok()) return path;
  }
  return NoKubeConfig();
}

// Follows the names through the file: the context names a cluster and a user, and those entries
// hold the server and the credentials. A missing context or cluster is an error; a missing user
// leaves the credentials empty.
base::core::Result<KubeConfig> GetKubeConfig(const base::core::ContextPtr& ctx, const base::proc::Commander& exec,
                                             base::fs::Fs& fs, const std::string& path, const std::string& context) {
  if (path.empty()) return NoKubeConfig();
  // Read up to the most a YAML document may hold, and no further: the file
  // may be a device or a pipe that never ends.
  auto data = base::fs::ReadFileAtMost(fs, path, base::encoding::yaml_helper::kMaxDocumentBytes);
  if (!data.ok()) return data.error();
  auto parsed = base::encoding::yaml_helper::Parse(*data);
  if (!parsed.ok()) return base::core::Wrapf(parsed.error(), "error loading config file \"{}\"", path);
  if (!*parsed || (*parsed)->kind != Value::Kind::kMapping) {
    return base::core::Errorf("invalid configuration: no configuration has been provided");
  }
  const Value& root = **parsed;
  // A context asked for by the caller wins over the file's current-context.
  std::string name = context.empty() ? Text(Get(root, "current-context")) : context;
  if (name.empty()) return base::core::MakeError("invalid configuration: no configuration has been provided");
  const Value* ctx_entry = Named(root, "contexts", name, "context");
  if (!ctx_entry) return base::core::Errorf("context \"{}\" does not exist", name);
  std::string cluster_name = Text(Get(*ctx_entry, "cluster"));
  std::string user_name = Text(Get(*ctx_entry, "user"));
  const Value* cluster = Named(root, "clusters", cluster_name, "cluster");
  if (!cluster)
    return base::core::Errorf("invalid configuration: context \"{}\": cluster \"{}\" not found", name, cluster_name);
  const Value* user = Named(root, "users", user_name, "user");
  // File names inside the kubeconfig are resolved against this directory.
  std::string base = base::fs::Dir(path);

  KubeConfig out;
  out.Namespace = Text(Get(*ctx_entry, "namespace"));
  out.Rest.Server = Text(Get(*cluster, "server"));
  if (out.Rest.Server.empty())
    return base::core::Errorf("invalid configuration: cluster \"{}\" has no server", cluster_name);
  // Only the exact text "true" turns verification off; a missing key or another spelling leaves it
  // on.
  out.Rest.Insecure = Text(Get(*cluster, "insecure-skip-tls-verify")) == "true";
  auto ca = DataOrFile(fs, base, cluster, "certificate-authority-data", "certificate-authority");
  if (!ca.ok()) return ca.error();
  out.Rest.CAData = *ca;
  if (user) {
    auto cert = DataOrFile(fs, base, user, "client-certificate-data", "client-certificate");
    if (!cert.ok()) return cert.error();
    auto key = DataOrFile(fs, base, user, "client-key-data", "client-key");
    if (!key.ok()) return key.error();
    out.Rest.CertData = *cert;
    out.Rest.KeyData = *key;
    out.Rest.Token = Text(Get(*user, "token"));
    std::string token_file = Text(Get(*user, "tokenFile"));
    // The token file is read only when no inline token is set. Its content is trimmed because a
    // line feed at its end would otherwise become part of the header.
    if (out.Rest.Token.empty() && !token_file.empty()) {
      auto token = ReadRelative(fs, base, token_file);
      if (!token.ok()) return token.error();
      out.Rest.Token = base::proc::TrimSpace(*token);
    }
    // This comes last in the user's entry, so that the plugin's credentials replace the ones read
    // above. A plugin that fails ends the load, and those are not used in its place.
    if (const Value* plugin = Get(*user, "exec"); plugin && plugin->kind == Value::Kind::kMapping) {
      if (base::core::Error err = RunCredentialPlugin(ctx, exec, *plugin, out.Rest)) return err;
    }
  }
  return out;
}

// Decides where the client may look. Requested names are filtered, while a single current
// namespace is either taken or refused. A null `config` means the run has no kubeconfig and reads
// its namespace from the service account's directory.
base::core::Result<base::text::StringSet> ResolveNamespaces(const base::text::StringSet& requested,
                                                            const KubeConfig* config, base::fs::Fs& fs,
                                                            const std::string& service_account_dir) {
  base::text::StringSet out = base::text::NewStringSet({});
  if (requested.Size() > 0) {
    std::vector<std::string> all = requested.Elements();
    // Sorted so that the names in the error below come in the same order from run to run.
    std::sort(all.begin(), all.end());
    for (const std::string& ns : all) {
      // rfind with position 0 tests the prefix only: "kube-system" is dropped, while
      // "my-kube-tools" stays.
      if (ns.rfind("kube-", 0) != 0) out.Add(ns);
    }
    // Some system names among others are left out without a word; it is an error only when nothing
    // remains, as with a request for "kube-system" alone.
    if (out.Size() == 0) {
      return base::core::Errorf("no valid namespaces indicated; got {} (which are system namespaces)",
                                fmt::join(all, ", "));
    }
    return out;
  }
  std::string current;
  if (config) {
    // A context that names no namespace means "default", as it does for kubectl.
    current = config->Namespace.empty() ? "default" : config->Namespace;
  } else {
    auto data =
        base::fs::ReadFileAtMost(fs, base::fs::Join(service_account_dir, "namespace"), base::fs::kMaxNamedFileBytes);
    if (!data.ok()) return data.error();
    // The file may end with a line feed; an empty one names no namespace.
    current = base::proc::TrimSpace(*data);
    if (current.empty()) current = "default";
  }
  // Nobody asked for this namespace by name, so the message points to the flag that chooses
  // another.
  if (current.rfind("kube-", 0) == 0) {
    return base::core::Errorf(
        "the current namespace is {}, which is a system namespace (consider indicating namespaces with the "
        "--namespace flag)",
        current);
  }
  out.Add(current);
  return out;
}

// ---------------------------------------------------------------------------
// HTTP.

namespace {

// What the callers of Http see of an answer. Get can return one with any status, so each caller
// compares Status with 200 before it uses Body.
struct Response {
  long Status = 0;
  std::string Body;
  std::string Location;  // of a redirect
};

// The message of a Kubernetes Status body, else the status code.
// The name the API server knows a pod host by (its host name in the run
// may carry the namespace, see NewStateManager).
std::string PodNameOf(const fleet::system::Host& host) {
  // A host that is not a PodHost has no separate pod name, and its host name is used for the pod.
  if (const auto* pod = dynamic_cast<const system::PodHost*>(&host)) return pod->PodName();
  return host.Hostname();
}

// Picks the most telling text: the JSON body's message, else the redirect's target, else the
// trimmed body. Status 503 with the body "busy" gives "the server has returned status 503: busy".
base::core::Error StatusError(const Response& r) {
  auto parsed = base::core::ParseJson(r.Body);
  if (parsed.ok() && parsed->is_object() && (*parsed)["message"].is_string()) {
    return base::core::MakeError((*parsed)["message"].get<std::string>());
  }
  if (!r.Location.empty()) {
    return base::core::Errorf("the server has returned status {}, a redirect to {} (not followed)", r.Status,
                              r.Location);
  }
  std::string body = base::proc::TrimSpace(r.Body);
  // Such a body may be a whole HTML page from a proxy, so the message takes no more than its first
  // 200 bytes.
  if (body.size() > 200) body = body.substr(0, 200);
  return base::core::Errorf("the server has returned status {}{}", r.Status, body.empty() ? "" : ": " + body);
}

// Keeps the first `limit` bytes of a body and ends the exchange there.
class BodyPrefix final : public base::core::Writer {
 public:
  // The limit may fall inside a chunk. With a limit of 10 and 8 bytes held, a chunk of 5 gives its
  // first 2 and the body is full.
  explicit BodyPrefix(size_t limit) : limit_(limit) {}
  base::core::Error Write(std::string_view data) override {
    text_.append(data.substr(0, limit_ - text_.size()));
    if (text_.size() < limit_) return {};
    full_ = true;
    // Returning an error is how a writer stops the transfer; `full_` lets Http::Get tell this
    // wanted stop from a real failure. A body of exactly `limit` bytes stops here too.
    return base::core::MakeError("the body has reached its bound");
  }
  std::string text_;
  bool full_ = false;

 private:
  size_t limit_;
};

// The most of a failure's body that is kept for its message.
constexpr size_t kStatusBodyBytes = 1 << 20;

// The most the header of the answer to an exec's upgrade may hold.
constexpr size_t kUpgradeHeaderBytes = 64 << 10;

// The API server's requests: every one carries the token, ends with the
// run's context, waits at most 30 s to connect, and is given up when it
// takes longer than its bound or its answer stands still.
class Http {
 public:
  // Members are set up in the order they are declared, so `rest_` is filled before the client's
  // options are taken from it; the parameter has been moved from by then.
  Http(RestConfig rest, base::core::ContextPtr ctx, const Config& config)
      : rest_(std::move(rest)),
        ctx_(std::move(ctx)),
        timeout_(config.RequestTimeout),
        answer_bytes_(config.AnswerBytes),
        client_(ClientOptionsOf(rest_, config)) {
    // Only a server written "http:" is reached in the clear, and the token
    // sent so.
    rest_.Server = base::net::http::OverTls(rest_.Server);
    while (!rest_.Server.empty() && rest_.Server.back() == '/') rest_.Server.pop_back();
  }

  const RestConfig& Rest() const { return rest_; }

  // The whole answer, at most the client's bound; with `keep`, only the
  // first `keep` bytes of a successful one are read (whatever the server
  // sends past them).
  base::core::Result<Response> Get(const std::string& path, size_t keep = SIZE_MAX) {
    // `path` must begin with a slash: the constructor strips the slashes at the server's end, so
    // the two join with exactly one between them.
    base::net::http::Request request{
        .url = rest_.Server + path, .headers = {{"Accept", "application/json"}}, .timeout = timeout_};
    if (!rest_.Token.empty()) request.headers.emplace_back("Authorization", "Bearer " + rest_.Token);
    std::optional<BodyPrefix> prefix;
    if (keep != SIZE_MAX) prefix.emplace(keep);
    // With a prefix, a successful body goes to the writer, and the last argument then bounds only
    // the body of a failure. Without one it bounds the whole answer.
    auto r = client_.Do(ctx_, request, prefix ? &*prefix : nullptr, prefix ? kStatusBodyBytes : answer_bytes_);
    // Must come before the error check, because the writer's deliberate stop comes back as a
    // failed transfer. The writer takes successful bodies only, so 200 is reported for it.
    if (prefix && prefix->full_) return Response{200, std::move(prefix->text_)};
    if (!r.ok()) {
      if (!prefix && r.error().As<base::net::http::BodyTooLargeError>()) {
        return base::core::Errorf("Get \"{}{}\": the answer is larger than {} bytes, the most one answer may hold",
                                  rest_.Server, path, answer_bytes_);
      }
      if (const auto* failed = r.error().As<base::net::http::TransferError>()) {
        return base::core::Errorf("Get \"{}{}\": {}", rest_.Server, path, Failure(*failed));
      }
      return r.error();
    }
    // The writer took this body, so it is moved to where callers look for it. A failure's body is
    // in `r` already and stays, for StatusError to read.
    if (prefix && r->status >= 200 && r->status < 300) r->body = std::move(prefix->text_);
    return Response{r->status, std::move(r->body), std::move(r->redirect_url)};
  }

  // A connection to the server for a protocol of its own (the exec
  // WebSocket), nothing sent yet.
  base::core::Result<std::unique_ptr<base::net::http::RawConnection>> Connect(const std::string& path) {
    // The run's context is passed here as in Get, so that the end of the run reaches an attempt to
    // connect too.
    auto conn = client_.Connect(ctx_, rest_.Server + path);
    if (!conn.ok()) {
      if (const auto* failed = conn.error().As<base::net::http::TransferError>()) {
        return base::core::Errorf("connecting to {}: {}", rest_.Server, Failure(*failed));
      }
      return conn.error();
    }
    return conn;
  }

  // For values of the query, where "." and ".." mean nothing special. Names within the path go
  // through Segment.
  std::string EscapeText(const std::string& text) { return client_.Escape(text); }

  // A name (a namespace, a pod) as one segment of a URL's path: "/" and
  // every other reserved byte escaped, and "." and ".." written so that no
  // client or server takes them for a step up.
  std::string Segment(const std::string& name) {
    // Escaping leaves dots alone, since they are not reserved, so these two names need a case of
    // their own: ".." becomes "%2E%2E", while "a.b" stays as it is.
    std::string escaped = client_.Escape(name);
    if (escaped == "." || escaped == "..") {
      std::string dots;
      for (size_t i = 0; i < escaped.size(); ++i) dots += "%2E";
      return dots;
    }
    return escaped;
  }

  // The upgrade request is written by hand, so its Host line is too. If the server reads
  // api:6443/k8s after its scheme, this gives "api:6443" and BasePath gives "/k8s".
  std::string HostHeader() const {
    std::string s = rest_.Server;
    size_t scheme = s.find("://");
    if (scheme != std::string::npos) s = s.substr(scheme + 3);
    size_t slash = s.find('/');
    return slash == std::string::npos ? s : s.substr(0, slash);
  }

  // A server behind a proxy may have a path of its own. Get has it through the full URL, but the
  // request line of the upgrade needs it put in front.
  std::string BasePath() const {
    std::string s = rest_.Server;
    size_t scheme = s.find("://");
    // The search starts behind "://", or the slashes of the scheme itself would be taken for the
    // path.
    size_t slash = s.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "" : s.substr(slash);
  }

 private:
  // libcurl's short text; for a refused certificate also its cause (another
  // authority, another name, expired).
  static std::string Failure(const base::net::http::TransferError& failed) {
    // For other failures the short text is enough; here the detail tells a wrong name from an
    // unknown authority or an expired certificate.
    if (failed.Code != CURLE_PEER_FAILED_VERIFICATION || failed.Detail.empty()) return failed.Summary;
    return failed.Summary + ": " + failed.Detail;
  }

  static base::net::http::ClientOptions ClientOptionsOf(const RestConfig& rest, const Config& config) {
    base::net::http::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(30);
    // Together with the next line: a transfer slower than 1 byte a second for the whole of
    // StallTime is given up, however much of its total time is left.
    o.low_speed_bytes = 1;
    o.low_speed_time = config.StallTime;
    o.tls.ca_pem = rest.CAData;
    o.tls.client_cert_pem = rest.CertData;
    o.tls.client_key_pem = rest.KeyData;
    o.tls.verify = !rest.Insecure;
    return o;
  }

  // Must stay declared before `client_`, whose options are built from it.
  RestConfig rest_;
  base::core::ContextPtr ctx_;
  std::chrono::milliseconds timeout_;
  size_t answer_bytes_;
  base::net::http::Client client_;
};

// ---------------------------------------------------------------------------
// Exec over WebSocket.

std::string Base64(const unsigned char* data, size_t n) {
  return base::core::Base64Encode(std::string_view(reinterpret_cast<const char*>(data), n));
}

// The exit status carried by the status channel's Status object.
system::execer::CmdExit StatusExit(const std::string& payload) {
  // Turns the status message into a result. A command that ended by itself gives its code with no
  // error, even when the code is not 0; -1 with an error means that no exit code could be read.
  auto parsed = base::core::ParseJson(payload);
  if (!parsed.ok() || !parsed->is_object()) return {-1, base::core::Errorf("exec: unreadable status {}", payload)};
  const base::core::Json& s = *parsed;
  if (s.value("status", "") == "Success") return {0, {}};
  // A command that ends with 3 comes as the reason NonZeroExitCode with a cause {reason: ExitCode,
  // message: "3"}, and gives {3, no error}.
  if (s.value("reason", "") == "NonZeroExitCode" && s.contains("details") && s["details"].is_object()) {
    const base::core::Json& causes = s["details"].value("causes", base::core::Json::array());
    for (const base::core::Json& c : causes) {
      if (c.is_object() && c.value("reason", "") == "ExitCode") {
        // stoi throws on text that is no number or does not fit an int. Such a cause is passed
        // over, and the result falls to the error at the end.
        try {
          return {std::stoi(c.value("message", "")), {}};
        } catch (...) {
        }
      }
    }
  }
  return {-1, base::core::MakeError(s.value("message", "exec failed"))};
}

// Standard input, read by a thread of its own and handed to the stream's
// loop, which writes it into the socket.
class StdinPump {
 public:
  // `wake_fd` stays the caller's: it must remain open until this object is destroyed, because the
  // thread writes to it after each chunk.
  StdinPump(std::shared_ptr<base::core::Reader> in, int wake_fd) : in_(std::move(in)), wake_(wake_fd) {
    thread_ = std::thread([this] { Run(); });
  }
  // The thread works on this object's members, so it has to be finished before they go. Stop wakes
  // it when it waits for room in the queue; a read already under way is waited for.
  ~StdinPump() {
    Stop();
    thread_.join();
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // The next chunk; an empty optional when nothing is waiting, an empty
  // string at the end of the input.
  std::optional<std::string> Next() {
    // Called by the stream's loop and never waits for input. The loop takes chunks until it gets
    // an empty optional and then sleeps in poll, from which the wake pipe brings it back.
    std::lock_guard lock(mu_);
    if (chunks_.empty()) return std::nullopt;
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    // Taking a chunk makes room, and the reading thread may be waiting for just that.
    cv_.notify_all();
    return c;
  }
  // Hands a sent chunk's memory back for a later read: a long input then
  // allocates no memory per chunk.
  void Recycle(std::string chunk) {
    std::lock_guard lock(mu_);
    // Spares beyond the queue's length would only hold memory, so they are let go.
    if (spare_.size() < kQueued) spare_.push_back(std::move(chunk));
  }

 private:
  // Bounds what waits in memory when the pod reads slower than the input comes: 16 chunks of 32
  // KiB, or 512 KiB in the queue.
  static constexpr size_t kQueued = 16;
  // 32 KiB: a frame as large as the pipe into the pod's
  // program (64 KiB) keeps the server's write waiting until the program has
  // drained the pipe whole (measured: 64 KiB chunks gave half the rate of
  // 32 KiB ones).
  static constexpr size_t kChunk = 1 << 15;

  void Run() {
    while (true) {
      std::string chunk;
      {
        std::unique_lock lock(mu_);
        // Waits for room before it reads, so a slow connection holds the input back at its source
        // instead of piling it up here.
        cv_.wait(lock, [&] { return stopped_ || chunks_.size() < kQueued; });
        if (stopped_) return;
        if (!spare_.empty()) {
          chunk = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      // A recycled chunk was cut to the length of its last read but keeps its capacity, so growing
      // it again normally allocates nothing.
      chunk.resize(kChunk);
      // Read without the lock held: it may block for long, and Next and Stop must still get
      // through meanwhile.
      auto n = in_->Read(chunk.data(), chunk.size());
      // A failed read and the end of the input both leave the chunk empty, which is the mark for
      // the end that Next hands on.
      chunk.resize(n.ok() ? *n : 0);
      // Noted before the chunk is moved into the queue, after which its size says nothing.
      const bool end = chunk.empty();
      {
        std::lock_guard lock(mu_);
        chunks_.push_back(std::move(chunk));
      }
      char one = 1;
      // The byte comes after the chunk is queued, so a woken loop finds it. The pipe does not
      // block; if it is full, the write fails harmlessly, since the bytes in it will wake the loop
      // anyway.
      if (::write(wake_, &one, 1) < 0) {
      }
      if (end) return;
    }
  }

  std::shared_ptr<base::core::Reader> in_;
  int wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  std::vector<std::string> spare_;
  bool stopped_ = false;
  std::thread thread_;
};

class KubeClient;

// The context of a run with the server: its parent's, ended with an error
// that says so once the run has taken `most`.
class RunContext {
 public:
  // Two contexts come from the parent: the one handed out, and a timer with the deadline. The
  // timer's end cancels the first with an error naming the limit, so users see why the run stopped
  // rather than a bare deadline.
  RunContext(const base::core::ContextPtr& parent, std::chrono::milliseconds most) {
    auto [ctx, cancel] = base::core::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    timer_ = base::core::Context::Derive(parent, base::core::Clock::now() + most);
    // The callback holds weak pointers, so it keeps neither context alive. The subscription is a
    // member and so lasts as long as this object.
    sub_ = timer_->OnDone(
        [run = std::weak_ptr<base::core::Context>(ctx_), parent = std::weak_ptr<base::core::Context>(parent), most] {
          auto p = parent.lock();
          if (p && p->Done()) return;  // the parent's end reaches the run by itself
          if (auto c = run.lock()) {
            c->CancelWithCause(base::core::Errorf("the collection has run longer than {}, the most one run may take",
                                                  base::core::FormatDuration(most)));
          }
        });
  }
  // Ends whatever still runs under this context, such as the detached thread of a command, which
  // looks at it on each turn of its loop.
  ~RunContext() { cancel_(); }
  const base::core::ContextPtr& Ctx() const { return ctx_; }

 private:
  base::core::ContextPtr ctx_, timer_;
  base::core::CancelFunc cancel_;
  base::core::Subscription sub_;
};

}  // namespace

namespace {

// Serves one run against one server. It has to be owned by a shared_ptr, because the command
// starters it hands out hold weak pointers to it and report an ended client when those lead
// nowhere. Discover must succeed before List is of use: without it no kind is known, and listings
// come back empty.
class KubeClient final : public system::Client, public std::enable_shared_from_this<KubeClient> {
 public:
  // `run_` is declared first, so the context it makes is there for `ctx_` and `http_`, which are
  // set up after it.
  KubeClient(const Config& config, RestConfig rest, base::text::StringSet namespaces)
      : run_(config.Ctx, config.RunTimeout),
        ctx_(run_.Ctx()),
        io_(config.IoManager),
        fs_(config.Fs),
        namespaces_(std::move(namespaces)),
        exec_timeout_(config.ExecTimeout),
        exec_idle_(config.ExecIdleTimeout),
        exec_output_bytes_(config.ExecOutputBytes),
        logs_bytes_(config.PodLogsTotalBytes),
        http_(std::move(rest), ctx_, config) {}

  // Asks for the core group first and then, for each other group, for its preferred version alone.
  // A group without one is skipped, while any request that fails ends the whole discovery.
  base::core::Error Discover() {
    auto core = http_.Get("/api/v1");
    if (!core.ok()) return core.error();
    if (core->Status != 200) return StatusError(*core);
    if (base::core::Error err = MapResources("v1", *core)) return err;
    auto groups = http_.Get("/apis");
    if (!groups.ok()) return groups.error();
    if (groups->Status != 200) return StatusError(*groups);
    auto parsed = base::core::ParseJson(groups->Body);
    if (!parsed.ok() || !parsed->is_object()) return base::core::MakeError("the API group list is not JSON");
    for (const base::core::Json& g : (*parsed).value("groups", base::core::Json::array())) {
      if (!g.is_object() || !g.contains("preferredVersion")) continue;
      std::string gv = g["preferredVersion"].value("groupVersion", "");
      auto list = http_.Get("/apis/" + gv);
      base::core::Error err =
          list.ok() ? (list->Status == 200 ? MapResources(gv, *list) : StatusError(*list)) : list.error();
      // Any group that does not answer ends the discovery: a collection
      // must not quietly miss the kinds of a group.
      if (err) return err;
    }
    return {};
  }

  // Makes the commander for one host. The chain built here ignores the context a caller passes
  // with a command and uses the run's own, so the run's end stops the command as well. A virtual
  // host has no pod behind it and gets a starter that does nothing.
  base::proc::Commander Commander(const fleet::system::HostPtr& host) override {
    std::weak_ptr<KubeClient> self = weak_from_this();
    system::execer::CmdStarter start = host->IsVirtual() ? system::execer::NoOpCmdStarter(*io_) : ExecStarter(host);
    auto factory = [ctx = ctx_, start, ns = host->Namespace(), pod = PodNameOf(*host)](
                       const base::core::ContextPtr&, const std::string& program,
                       const std::vector<std::string>& args) {
      return base::proc::CmdPtr(std::make_unique<system::execer::ExecCmd>(ctx, start, ns, pod, program, args));
    };
    return base::proc::NewCommander(
        {base::proc::Logger(base::io::LogfTo(*io_)), [factory](base::proc::Commander) { return factory; }});
  }

  // Files in the pod are reached by commands run there, through the same commander; `fs_` is the
  // file system the client was configured with.
  std::unique_ptr<host::connection::Fs> Fs(const fleet::system::HostPtr& host) override {
    return std::make_unique<system::PodFs>(Commander(host), fs_);
  }

  // Failures do not come back as an error: they are logged and noted for ListingFailures, and the
  // items of the other namespaces are still returned. An empty list can therefore mean no objects,
  // an unknown kind or a failed request.
  base::core::Result<std::vector<base::core::Json>> List(const graph::Kind& k,
                                                         const graph::ListOptions& options) override {
    std::vector<base::core::Json> out;
    auto found = resources_.find(k);
    if (found == resources_.end()) {
      io_->Logf("API resource of the kind {} is not found", k);
      return out;
    }
    const Resource& r = found->second;
    std::string query = Query(options);
    // Appends the items of one request to `out`, so it can run once for each namespace. An answer
    // without an items array adds nothing and is no error.
    auto collect = [&](const std::string& path) -> base::core::Error {
      auto resp = http_.Get(path + query);
      if (!resp.ok()) return resp.error();
      if (resp->Status != 200) return StatusError(*resp);
      auto parsed = base::core::ParseJson(resp->Body);
      if (!parsed.ok()) return parsed.error();
      // The items are moved out of the parsed list, not copied.
      base::core::Json& items = (*parsed)["items"];
      if (items.is_array()) {
        for (base::core::Json& item : items) out.push_back(std::move(item));
      }
      return {};
    };
    if (r.Namespaced) {
      for (const std::string& ns : Namespaces()) {
        // For Deployments in the namespace "shop" the path is
        // /apis/apps/v1/namespaces/shop/deployments.
        if (base::core::Error err = collect(r.Prefix() + "/namespaces/" + http_.Segment(ns) + "/" + r.Name)) {
          io_->Logf("An error occurred while listing {} in the namespace {}: {}", k, ns, err.Message());
          NoteFailure(fmt::format("{} in the namespace {}: {}", k, ns, err.Message()));
        }
      }
    } else if (base::core::Error err = collect(r.Prefix() + "/" + r.Name)) {
      io_->Logf("An error occurred while listing {} without a namespace indicated (the resource is not namespaced): {}",
                k, err.Message());
      NoteFailure(fmt::format("{}: {}", k, err.Message()));
      out.clear();
    }
    return out;
  }

  // Returns a copy made under the lock, so the caller can read it while further listings add to
  // the original.
  std::vector<std::string> ListingFailures() const override {
    std::lock_guard lock(failures_mu_);
    return failures_;
  }

  // Fetches the events of all objects in each namespace and groups them by the uid of the object
  // they are about. `k` appears only in the log line. A namespace that fails is logged and left
  // out.
  std::map<std::string, std::vector<base::core::Json>> ReadEvents(const graph::Kind& k) override {
    std::map<std::string, std::vector<base::core::Json>> out;
    for (const std::string& ns : Namespaces()) {
      auto resp = http_.Get("/api/v1/namespaces/" + http_.Segment(ns) + "/events?timeoutSeconds=60");
      base::core::Error err =
          resp.ok() ? (resp->Status == 200 ? base::core::Error() : StatusError(*resp)) : resp.error();
      // The body is parsed only when `err` is empty, which also means that `resp` holds an answer;
      // on a failed request it must not be touched.
      base::core::Result<base::core::Json> parsed =
          err ? base::core::Result<base::core::Json>(err) : base::core::ParseJson(resp->Body);
      if (!parsed.ok()) {
        io_->Sillyf("Couldn't read events for {} within the namespace {}: {}", k, ns, parsed.error().Message());
        continue;
      }
      base::core::Json& items = (*parsed)["items"];
      if (!items.is_array()) continue;
      for (base::core::Json& e : items) {
        // The uid has to be read before the event is moved into the map on the next line.
        std::string uid = graph::StringAt(e, {"involvedObject", "uid"});
        out[uid].push_back(std::move(e));
      }
    }
    return out;
  }

  // The log is limited twice: the URL asks the server for at most kPodLogBytes, and the read stops
  // at the smaller of that and what the run has left. With a total of 100 and 70 kept, 30 bytes
  // are read.
  base::core::Result<std::string> ReadPodLogs(const std::string& pod, const std::string& ns) override {
    // A server that sends more than it was asked for is not read past the
    // bound; the logs of many pods together are not kept past theirs.
    const size_t left = logs_bytes_ - std::min(logs_bytes_, logs_kept_);
    if (left == 0) {
      return base::core::Errorf(
          "the pod logs read so far hold {} bytes, the most a run keeps: the log of {} is not read", logs_bytes_, pod);
    }
    auto resp = http_.Get(fmt::format("/api/v1/namespaces/{}/pods/{}/log?limitBytes={}", http_.Segment(ns),
                                      http_.Segment(pod), kPodLogBytes),
                          std::min(kPodLogBytes, left));
    if (!resp.ok()) return resp.error();
    if (resp->Status != 200) return StatusError(*resp);
    // Only a log that is returned counts towards the total; the text of a failure does not.
    logs_kept_ += resp->Body.size();
    return resp->Body;
  }

 private:
  // One kind as discovery found it. Name is the plural used in paths, and Group is empty for the
  // core API, whose prefix is /api/v1, where the group apps has /apis/apps/v1.
  struct Resource {
    std::string Name, Kind, Group, Version;
    bool Namespaced = false;
    std::string Prefix() const { return Group.empty() ? "/api/" + Version : "/apis/" + Group + "/" + Version; }
  };

  // Sorted, so that requests, results and log lines come in the same order in each run.
  std::vector<std::string> Namespaces() const {
    std::vector<std::string> all = namespaces_.Elements();
    std::sort(all.begin(), all.end());
    return all;
  }

  // Only the options that are set take part. The label selector app=web with a limit of 5 gives
  // "?labelSelector=app%3Dweb&limit=5", and no option gives an empty string, without the question
  // mark.
  std::string Query(const graph::ListOptions& o) {
    std::vector<std::string> parts;
    if (!o.LabelSelector.empty()) parts.push_back("labelSelector=" + http_.EscapeText(o.LabelSelector));
    if (!o.FieldSelector.empty()) parts.push_back("fieldSelector=" + http_.EscapeText(o.FieldSelector));
    if (o.Limit > 0) parts.push_back(fmt::format("limit={}", o.Limit));
    if (o.TimeoutSeconds > 0) parts.push_back(fmt::format("timeoutSeconds={}", o.TimeoutSeconds));
    return parts.empty() ? "" : "?" + fmt::format("{}", fmt::join(parts, "&"));
  }

  // Adds the kinds of one group version to the table. The version text in the answer counts, with
  // `gv` as the fallback: "apps/v1" splits into apps and v1, and "v1" has an empty group.
  base::core::Error MapResources(const std::string& gv, const Response& r) {
    auto parsed = base::core::ParseJson(r.Body);
    if (!parsed.ok() || !parsed->is_object()) return base::core::Errorf("the resource list of {} is not JSON", gv);
    std::string text = (*parsed).value("groupVersion", gv);
    std::string group, version;
    size_t slash = text.find('/');
    if (slash == std::string::npos) {
      version = text;
    } else {
      group = text.substr(0, slash);
      version = text.substr(slash + 1);
      if (version.find('/') != std::string::npos || group.empty() || version.empty()) {
        return base::core::Errorf("failed parsing {} into GroupVersion: unexpected GroupVersion string: {}", text,
                                  text);
      }
    }
    for (const base::core::Json& res : (*parsed).value("resources", base::core::Json::array())) {
      if (!res.is_object()) continue;
      std::string name = res.value("name", "");
      // A name with a slash is a subresource, such as pods/log. It can't be listed by itself, and
      // its kind may be that of another resource, whose entry it would replace.
      if (name.empty() || name.find('/') != std::string::npos) continue;
      // The table is keyed by the kind alone, so when two groups have the same kind, the one read
      // later takes the place of the other.
      resources_[res.value("kind", "")] = Resource{name, res.value("kind", ""), group, version,
                                                   res.value("namespaced", false)};
    }
    return {};
  }

  // Reads the pod afresh for each command and takes the first container of its spec, the one the
  // command will run in.
  base::core::Result<std::string> ContainerName(const fleet::system::HostPtr& host) {
    auto resp = http_.Get("/api/v1/namespaces/" + http_.Segment(host->Namespace()) + "/pods/" +
                          http_.Segment(PodNameOf(*host)));
    if (!resp.ok()) return resp.error();
    if (resp->Status != 200) return StatusError(*resp);
    auto parsed = base::core::ParseJson(resp->Body);
    if (!parsed.ok()) return parsed.error();
    const base::core::Json* containers = nullptr;
    if (parsed->contains("spec") && (*parsed)["spec"].is_object() && (*parsed)["spec"].contains("containers")) {
      containers = &(*parsed)["spec"]["containers"];
    }
    if (!containers || !containers->is_array() || containers->empty() || !(*containers)[0].is_object()) {
      return base::core::Errorf("invalid pod {}: no containers found", PodNameOf(*host));
    }
    return (*containers)[0].value("name", "");
  }

  system::execer::CmdStarter ExecStarter(const fleet::system::HostPtr& host) {
    std::weak_ptr<KubeClient> weak = weak_from_this();
    // The starter may outlive the client, so it holds a weak pointer; the lock then keeps the
    // client alive while StartExec runs.
    return [weak, host](const std::string& program, const std::vector<std::string>& args,
                        const system::execer::ExecIO& io) {
      auto self = weak.lock();
      if (!self) return system::execer::Started{nullptr, -1, base::core::MakeError("the Kubernetes client has ended")};
      return self->StartExec(host, program, args, io);
    };
  }

  // Does everything that can fail early, up to the handshake, on the caller's thread and reports
  // it in the returned error. What happens after that comes through the outcome channel.
  system::execer::Started StartExec(const fleet::system::HostPtr& host, const std::string& program,
                                    const std::vector<std::string>& args, system::execer::ExecIO io) {
    auto container = ContainerName(host);
    if (!container.ok()) return {nullptr, -1, container.error()};
    // The API refuses an exec that asks for no stream at all. `io` is a copy, so the caller's own
    // stays unchanged.
    if (!io.Stdin && !io.Stdout && !io.Stderr) io.Stdout = std::make_shared<base::core::StringWriter>();
    std::string path = fmt::format("/api/v1/namespaces/{}/pods/{}/exec?container={}", http_.Segment(host->Namespace()),
                                   http_.Segment(PodNameOf(*host)), http_.EscapeText(*container));
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each argument is a parameter of its own: ls -l becomes &command=ls&command=-l. The server
    // passes them on as a list, and no shell splits or expands them.
    for (const std::string& a : argv) path += "&command=" + http_.EscapeText(a);
    if (io.Stdin) path += "&stdin=true";
    if (io.Stdout) path += "&stdout=true";
    if (io.Stderr) path += "&stderr=true";
    auto conn = http_.Connect(path);
    if (!conn.ok()) return {nullptr, -1, conn.error()};
    auto ws = std::make_shared<websocket::Connection>(std::move(*conn), ctx_, exec_idle_);
    std::string leftover;
    auto protocol = Handshake(*ws, http_.BasePath() + path, &leftover);
    if (!protocol.ok()) return {nullptr, -1, protocol.error()};
    system::execer::ExecDoneChan done = system::execer::NewExecDoneChan();
    // The outcome channel holds one value, so the thread ends even when
    // nobody waits for it any more.
    const Bounds bounds{exec_timeout_, exec_idle_, exec_output_bytes_};
    // The thread gets copies and shared pointers and nothing of `this`, because the client may be
    // gone while the command still runs; this is also why Stream is static. The copied context
    // then tells it to stop.
    std::thread([ws, io, done, ctx = ctx_, v5 = *protocol == "v5.channel.k8s.io", leftover, bounds] {
      done->Send(Stream(*ws, io, ctx, v5, leftover, bounds));
    }).detach();
    return {done, 0, {}};
  }

  // Sends the upgrade and reads up to the end of the answer's header. Bytes behind the header may
  // already be the first frames; they go to `leftover`, which Stream starts from, or they would be
  // lost. Returns the channel protocol chosen by the server.
  base::core::Result<std::string> Handshake(websocket::Connection& ws, const std::string& path, std::string* leftover) {
    if (!base::crypto::LoadCrypto().ok()) return base::crypto::LoadCrypto().error();
    unsigned char nonce[16];
    base::crypto::Crypto().RAND_bytes(nonce, sizeof nonce);
    std::string key = Base64(nonce, sizeof nonce);
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: v5.channel.k8s.io, v4.channel.k8s.io\r\n",
        path, http_.HostHeader(), key);
    if (!http_.Rest().Token.empty()) request += "Authorization: Bearer " + http_.Rest().Token + "\r\n";
    request += "\r\n";
    if (base::core::Error err = ws.SendAll(request)) return err;
    std::string reply;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Only the bytes that came last may complete the end of the header.
    size_t end = std::string::npos;
    while (end == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return base::core::MakeError("exec: no answer to the upgrade");
      if (reply.size() > kUpgradeHeaderBytes) {
        return base::core::Errorf("exec: the server's upgrade answer has no end of its header in {} bytes",
                                  kUpgradeHeaderBytes);
      }
      // A short wait, so that the deadline above is looked at about five times a second even when
      // the server sends nothing.
      struct pollfd p{ws.Socket(), POLLIN, 0};
      ::poll(&p, 1, 200);
      const size_t had = reply.size();
      auto more = ws.ReadSome(reply);
      if (!more.ok()) return more.error();
      // The blank line may be split between two reads. If 100 bytes were there and ended in
      // "\r\n\r", the search starts at 97 and finds the mark once the last byte comes.
      end = reply.find("\r\n\r\n", had < 3 ? 0 : had - 3);
      // A connection that closes together with the end of the header is not an error yet: the
      // answer, often a refusal, is still looked at below.
      if (!*more && end == std::string::npos) return base::core::MakeError("exec: connection closed");
    }
    std::string head = reply.substr(0, end);
    *leftover = reply.substr(end + 4);
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
      std::string status = head.substr(0, head.find("\r\n"));
      // The body of a refusal is a Status object.
      std::string body = *leftover;
      // StatusError serves here only to get the message out of the body; the status line itself is
      // already in `status`.
      Response r;
      r.Status = 0;
      r.Body = body;
      base::core::Error err = StatusError(r);
      return base::core::Errorf("exec: {}{}", status, body.empty() ? "" : ": " + err.Message());
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    // The proof that a WebSocket server read this very request: SHA-1 over the key and the fixed
    // GUID of RFC 6455, in base64.
    std::string accept_src = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    base::crypto::Crypto().SHA1(reinterpret_cast<const unsigned char*>(accept_src.data()), accept_src.size(), digest);
    std::string accept = Base64(digest, sizeof digest);
    // Header names may come in any case, so the protocol is looked for in the lowered text. The
    // accept value is base64, where case matters, and is compared with the original.
    const std::string lower = base::text::Lower(head);
    if (head.find(accept) == std::string::npos)
      return base::core::MakeError("exec: the server's upgrade answer is not valid");
    if (lower.find("sec-websocket-protocol: v5.channel.k8s.io") != std::string::npos) return std::string("v5.channel.k8s.io");
    if (lower.find("sec-websocket-protocol: v4.channel.k8s.io") != std::string::npos) return std::string("v4.channel.k8s.io");
    return base::core::MakeError("exec: the server chose no channel protocol");
  }

  // How long a command in a pod may run, and go without a byte either way.
  struct Bounds {
    // Total counts from the start of the stream. Idle counts from the last byte in either
    // direction, so a long command that keeps talking is stopped by Total alone.
    std::chrono::milliseconds Total, Idle;
    // Of the output held in memory (not streamed).
    size_t Output;
  };

  // Carries one command from its first frame to its result, on the thread StartExec made. Each
  // turn checks the bounds, hands on what has come, sends waiting input and then sleeps until
  // something happens. A received status decides the result; without one the answer is -1 and an
  // error.
  static system::execer::CmdExit Stream(websocket::Connection& ws, const system::execer::ExecIO& io,
                                        const base::core::ContextPtr& ctx, bool v5, std::string buffer, Bounds bounds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    Clock::time_point last_byte = started;
    int wake[2];
    // Not blocking at either end: the pump must not hang on a full pipe, and the loop that empties
    // it must stop when nothing is left.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return {-1, base::core::MakeError("exec: pipe failed")};
    std::optional<StdinPump> pump;
    if (io.Stdin) pump.emplace(io.Stdin, wake[1]);
    std::optional<system::execer::CmdExit> status;
    base::core::Error failure;
    bool stdin_done = !io.Stdin;
    bool closed = false;
    // Output goes to the streams and the status is kept; pings are
    // answered; a close frame ends the stream.
    // Output is counted against its bound unless its writer bounds it.
    auto kept = [](const std::shared_ptr<base::core::Writer>& w) {
      return w && !dynamic_cast<const system::execer::SelfBoundedWriter*>(w.get());
    };
    // Found once, before the loop, since the writers do not change while the command runs.
    const bool out_kept = kept(io.Stdout), err_kept = kept(io.Stderr);
    size_t held = 0;
    auto hold = [&](bool counted, size_t n) -> base::core::Error {
      if (!counted) return {};
      // Counts both streams together and before the write. With a bound of 100 and 90 held, a
      // piece of 20 makes 110: the command fails and that piece is not written.
      held += n;
      if (held <= bounds.Output) return {};
      return base::core::Errorf("exec: the command's output is larger than {} bytes, the most kept of one command",
                                bounds.Output);
    };
    websocket::Demux demux({
        .message =
            [&](int channel, std::string_view data) {
              // The protocol's channels: 1 is standard output, 2 standard error and 3 the final
              // status. Data for a stream nobody asked for is dropped.
              if (channel == 1 && io.Stdout) {
                if (base::core::Error err = hold(out_kept, data.size())) return err;
                return io.Stdout->Write(data);
              }
              if (channel == 2 && io.Stderr) {
                if (base::core::Error err = hold(err_kept, data.size())) return err;
                return io.Stderr->Write(data);
              }
              if (channel == 3) status = StatusExit(std::string(data));
              return base::core::Error();
            },
        .ping = [&](std::string_view payload) { return ws.SendFrame(websocket::kPong, payload); },
    });
    // Does nothing once the stream is closed or has failed, so the first failure is kept and later
    // calls can't overwrite it.
    auto hand_on = [&] {
      if (closed || failure) return;
      failure = demux.HandOn(buffer);
      closed = demux.Closed();
    };
    while (!closed && !failure) {
      if (ctx && ctx->Err()) {
        failure = ctx->Err();
        break;
      }
      const Clock::time_point now = Clock::now();
      if (now - started > bounds.Total) {
        failure = base::core::Errorf("exec: the command ran longer than {}", base::core::FormatDuration(bounds.Total));
        break;
      }
      if (now - last_byte > bounds.Idle) {
        failure = base::core::Errorf("exec: nothing came from or went to the pod for {}",
                                     base::core::FormatDuration(bounds.Idle));
        break;
      }
      // Comes before the first read, because `buffer` starts with the bytes that arrived behind
      // the upgrade's header and may already hold the status.
      hand_on();
      // The status ends the command, whether or not the server then closes
      // the stream: what came with it has been handed on.
      if (closed || failure || status) break;
      if (pump) {
        while (auto chunk = pump->Next()) {
          // An empty chunk marks the end of the input and is not sent as data. Version 4 of the
          // protocol has no message for closing standard input, so the frame below goes out under
          // version 5 only.
          if (chunk->empty()) {
            stdin_done = true;
            if (v5) {
              // Stream 255 with stream 0 closes standard input.
              if (base::core::Error err = ws.SendFrame(websocket::kBinary, std::string_view("\0", 1), 255))
                failure = err;
            }
            pump->Stop();
            break;
          }
          base::core::Error err = ws.SendFrame(websocket::kBinary, *chunk, 0);
          // Bytes sent count as life too: a long upload to a silent program does not run into the
          // idle bound.
          last_byte = Clock::now();
          pump->Recycle(std::move(*chunk));
          if (err) {
            failure = err;
            break;
          }
        }
        // The pump's thread returns after it has queued the empty chunk, so the join in this reset
        // does not wait for more input.
        if (stdin_done) pump.reset();
      }
      // poll sees only the socket, so when the connection reports pending bytes it must not wait.
      // Otherwise 100 ms is the most before the context and the time bounds are checked again.
      struct pollfd p[2] = {{ws.Socket(), POLLIN, 0}, {wake[0], POLLIN, 0}};
      ::poll(p, pump ? 2 : 1, ws.Pending() ? 0 : 100);
      // With the pump gone poll gets one entry, and the second keeps the zero it was set to, so
      // this is false.
      if (p[1].revents & POLLIN) {
        char drain[64];
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
      }
      const size_t had = buffer.size();
      auto more = ws.ReadSome(buffer);
      if (buffer.size() != had) last_byte = Clock::now();
      if (!more.ok() || !*more) {
        // What came before the end (or the failure) is still handed on: the
        // last output and the status may arrive together with the end.
        hand_on();
        // Set after hand_on, which does nothing on a closed stream and would drop the last output.
        closed = true;
        if (!more.ok() && !failure) failure = more.error();
      }
    }
    // The pump's thread may still write to the pipe, so it has to end before the descriptors are
    // closed; a number closed too early could be given to another file.
    pump.reset();
    ::close(wake[0]);
    ::close(wake[1]);
    // A status that has arrived outweighs a failure noted after it: the command did end, and its
    // code is known.
    if (failure && !status) return {-1, failure};
    if (status) return *status;
    return {-1, base::core::MakeError("exec: the stream ended without the command's status")};
  }

  RunContext run_;
  base::core::ContextPtr ctx_;
  base::io::API* io_;
  std::shared_ptr<base::fs::Fs> fs_;
  base::text::StringSet namespaces_;
  std::chrono::milliseconds exec_timeout_, exec_idle_;
  size_t exec_output_bytes_;
  size_t logs_bytes_;
  // The bytes of all pod logs returned so far. ReadPodLogs takes from `logs_bytes_` what this
  // leaves.
  size_t logs_kept_ = 0;
  Http http_;
  // Filled by Discover with the kind as the key, and only looked up in afterwards.
  std::map<std::string, Resource> resources_;
  // Mutable so that ListingFailures, which is const, can lock it.
  mutable std::mutex failures_mu_;
  std::vector<std::string> failures_;

  void NoteFailure(std::string text) {
    std::lock_guard lock(failures_mu_);
    failures_.push_back(std::move(text));
  }
};

}  // namespace

// The order matters: libcurl is loaded before any request, the token is checked and hidden before
// it is used, and discovery runs before the client is handed out, so a caller never gets one whose
// server did not answer.
base::core::Result<std::shared_ptr<system::Client>> NewClient(const Config& config) {
  if (!base::net::LoadCurl().ok()) return base::net::LoadCurl().error();
  auto path = ResolveKubeConfigPath(config.Ctx, config.Exec, *config.Fs, config.ConfigFilePath);
  // No kubeconfig is normal inside a pod, so this is only logged, and the in-cluster settings
  // below are used. A file that is found but can't be loaded does end the call.
  if (!path.ok()) config.IoManager->Sillyf("{}", path.error().Message());
  std::optional<KubeConfig> kubeconfig;
  RestConfig rest;
  if (path.ok()) {
    auto loaded = GetKubeConfig(config.Ctx, config.Exec, *config.Fs, *path, config.Context);
    if (!loaded.ok()) return loaded.error();
    kubeconfig = *loaded;
    rest = loaded->Rest;
  } else {
    std::string host = Printenv(config.Ctx, config.Exec, "KUBERNETES_SERVICE_HOST");
    std::string port = Printenv(config.Ctx, config.Exec, "KUBERNETES_SERVICE_PORT");
    if (host.empty() || port.empty()) {
      return base::core::MakeError(
          "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
          "defined");
    }
    auto token = base::fs::ReadFileAtMost(*config.Fs, base::fs::Join(config.ServiceAccountDir, "token"),
                                          base::fs::kMaxNamedFileBytes);
    if (!token.ok()) return token.error();
    auto ca = base::fs::ReadFileAtMost(*config.Fs, base::fs::Join(config.ServiceAccountDir, "ca.crt"),
                                       base::fs::kMaxNamedFileBytes);
    if (!ca.ok()) return ca.error();
    // An IPv6 host has colons of its own and needs brackets to keep the port apart: a:b with port
    // 443 gives [a:b]:443.
    rest.Server = fmt::format("https://{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
    // Without the trim, a line feed at the end of the file would be refused as a control character
    // by the check below.
    rest.Token = base::proc::TrimSpace(*token);
    rest.CAData = *ca;
  }
  // A token goes into a header line: a control character in it would end
  // the line and add headers (or a request) of its own.
  for (size_t i = 0; i < rest.Token.size(); ++i) {
    // As a signed char, a byte of 0x80 or more would be negative and count as below 0x20; the cast
    // keeps such bytes out of the check.
    const auto c = static_cast<unsigned char>(rest.Token[i]);
    if (c < 0x20 || c == 0x7f) {
      return base::core::Errorf(
          "the bearer token holds a control character (byte {} of it is 0x{:02x}); it is not sent", i + 1, c);
    }
  }
  // Registered before the first request carries the token, so that log lines from discovery
  // onwards can have it hidden.
  if (!rest.Token.empty()) config.IoManager->HideSecret(rest.Token);
  auto namespaces =
      ResolveNamespaces(config.Namespaces, kubeconfig ? &*kubeconfig : nullptr, *config.Fs, config.ServiceAccountDir);
  if (!namespaces.ok()) return namespaces.error();
  // Made through make_shared because the client's starters need weak pointers to it, which exist
  // only for an object owned by a shared_ptr.
  auto client = std::make_shared<KubeClient>(config, rest, *namespaces);
  if (base::core::Error err = client->Discover()) return err;
  return std::shared_ptr<system::Client>(client);
}

}  // namespace traskel::model::kube::client
