/*
 * Serves the HTTP side of a deployment tool: it lists release versions, starts cluster setups,
 * reports on them, feeds their prompts and forwards requests to one configured instance. HandleAPI
 * copies the options into one shared object, wraps each handler in AuthHandler and registers it.
 * HandleUI renders the index page once and adds static files that are compressed on demand. Its
 * ".*" route takes whatever is left, so HandleAPI has to run before it on the same server. The log
 * is held by reference and the registry by pointer; both must outlive the server.
 */
#include "programs/deploy/ui/api.h"

#include <fmt/format.h>
#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <regex>
#include <strings.h>
#include <nlohmann/json.hpp>

#include "base/core/json.h"
#include "base/core/textcompat.h"
#include "base/io/manager.h"
#include "base/net/http_client.h"
#include "base/text/semver.h"
#include "base/text/text_format.h"
#include "db/dravik/server_version.h"

namespace traskel::programs::deploy::ui {

// The front end's files, packed at build time.
const base::resources_packer::Box& DeployUIFiles();

const base::resources_packer::Box& GetStaticBox() { return DeployUIFiles(); }

namespace {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The path constants below are built from this one at start-up, in the order they are written, so
// it has to stay first.
const std::string kPrefix(kAPIPrefix);
const std::string kClustersPath = kPrefix + "/clusters";
// The capture is what the handlers read as req.matches[1]. It takes no slash, so
// "/clusters/abc/stdin" matches kStdinPath and not this pattern.
const std::string kClusterPath = kPrefix + "/clusters/([^/]+)";
const std::string kStdinPath = kPrefix + "/clusters/([^/]+)/stdin";
// The route on this server; kVersionsPath is the path asked of the release service.
const std::string kVersionsRoute = kPrefix + "/versions";
const std::string kVistrelPath = kPrefix + "/vistrel";

void Log(base::io::Manager& log, std::string_view message) { log.LogLine(1, std::source_location::current(), message); }

// True for an empty text too, since the search finds nothing in it. The callers report "EOF" for
// such a body instead of handing it to a JSON parser.
bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Runs the query anew for each request and keeps nothing in between; any failure of it goes out as
// kCodeVersions.
void GetVersions(const APIOptions& o, base::io::Manager& log, httplib::Response& res) {
  auto versions = QueryVersions(o.Get, o.ReleaseBase);
  if (!versions.ok()) {
    Respond(res, base::core::Json(), ErrorResponse{versions.error().Message(), kCodeVersions}, log);
    return;
  }
  auto kept = ProcessVersions(*versions, log);
  base::core::Json data = base::core::Json::object();
  // When no version is left the value is null and not [], so a reader of "versions" has to take
  // both null and a list.
  if (kept.empty()) {
    data["versions"] = nullptr;
  } else {
    data["versions"] = kept;
  }
  Respond(res, data, std::nullopt, log);
}

// The body is parsed before a record is asked for, so one that does not parse never reaches the
// registry.
void PostCluster(const APIOptions& o, base::io::Manager& log, const std::string& body, httplib::Response& res) {
  base::core::Result<ops::cluster_config::ClusterConfig> description =
      IsBlank(body) ? base::core::Result<ops::cluster_config::ClusterConfig>(base::core::MakeError("EOF"))
                    : ops::cluster_config::UnmarshalClusterConfigJSON(body);
  if (!description.ok()) {
    Respond(res, base::core::Json(),
            ErrorResponse{fmt::format("cannot parse cluster config: {}", description.error().Message()),
                          kCodeBadClusterConfig},
            log);
    return;
  }
  auto made = o.Registry->NewRecord();
  if (!made.ok()) {
    // No code of the API's table means this: the refusal goes out as the
    // server's own, outside the envelope (as the router's 404 and 405).
    log.LogLine(1, std::source_location::current(), made.error().Message());
    res.status = 500;
    res.set_content(made.error().Message() + "\n", "text/plain; charset=utf-8");
    return;
  }
  auto [rec, id] = *made;
  // The description is given away here; nothing below may read it.
  o.Registry->Start(rec, id, std::move(*description), o.Setup);
  base::core::Json data = base::core::Json::object();
  data["deployId"] = base::crypto::FormatUUID(id);
  Respond(res, data, std::nullopt, log);
}

// An id that the registry refuses is answered with the registry's own error. Otherwise the record
// supplies its encoded form, which goes out without a Json value being built here.
void GetCluster(const APIOptions& o, base::io::Manager& log, const httplib::Request& req, httplib::Response& res) {
  RecordPtr rec;
  if (auto err = o.Registry->GetRecordPtr(req.matches[1], &rec)) {
    Respond(res, base::core::Json(), *err, log);
    return;
  }
  RespondEncoded(res, rec->EncodedRecord());
}

// The answers have a rank: a failed copy first, then the length, then any other failure of the
// write. A body that is too long and whose write failed in another way is therefore told as too
// long.
void PostStdin(const APIOptions& o, base::io::Manager& log, const httplib::Request& req, const std::string& body,
               httplib::Response& res) {
  RecordPtr rec;
  if (auto err = o.Registry->GetRecordStdin(req.matches[1], &rec)) {
    Respond(res, base::core::Json(), *err, log);
    return;
  }
  // The first 1 MiB and a line feed reach the run; a longer answer is
  // refused after that, so the prompt still gets one whole line.
  bool too_long = body.size() >= kMaxInputBytes;
  auto failed = rec->WriteInput(std::string_view(body).substr(0, kMaxInputBytes), o.InputLimit);
  if (failed && failed->Code == kCodeInputCopy) {
    Respond(res, base::core::Json(), failed, log);
    return;
  }
  if (too_long) {
    Respond(res, base::core::Json(), ErrorResponse{"failed to fully copy input: too long", kCodeInputTooLong}, log);
    return;
  }
  // On success `failed` is empty and the client gets an empty object; otherwise it holds a failure
  // other than kCodeInputCopy.
  Respond(res, base::core::Json::object(), failed, log);
}

struct VistrelRequest {
  std::string Location;
  std::string Original;
};

// Lenient like the cluster request: exact key, else any letter case.
base::core::Result<VistrelRequest> GetVistrelRequest(const std::string& body) {
  if (IsBlank(body)) return base::core::MakeError("EOF");
  auto json = base::core::ParseJson(body);
  if (!json.ok()) return json.error();
  if (!json->is_object()) {
    return base::core::Errorf("json: cannot unmarshal {} into Go value of type api.VistrelRequest", json->type_name());
  }
  VistrelRequest r;
  // Fills `out` from one key. A missing key or a null leaves it "" without an error, while a value
  // of another type fails the request. An empty location is refused later, when VistrelTarget
  // parses it.
  auto field = [&](const char* name, std::string& out) -> base::core::Error {
    const base::core::Json* found = nullptr;
    if (json->contains(name)) {
      found = &(*json)[name];
    } else {
      // Reached only without the exact key: {"ORIGINALREQUEST": "x"} fills Original, but beside an
      // exact "originalRequest" it is ignored.
      for (auto it = json->begin(); it != json->end(); ++it) {
        if (strcasecmp(it.key().c_str(), name) == 0) {
          found = &it.value();
          break;
        }
      }
    }
    if (!found || found->is_null()) return {};
    if (!found->is_string()) {
      return base::core::Errorf("json: cannot unmarshal {} into Go struct field VistrelRequest.{} of type string",
                                found->type_name(), name);
    }
    out = found->get<std::string>();
    return {};
  };
  if (auto err = field("vistrelApiLocation", r.Location)) return err;
  if (auto err = field("originalRequest", r.Original)) return err;
  return r;
}

// scheme://host[:port], then the path and the query. No user part (an "@"
// would make the host something else than it looks) and no fragment.
struct Address {
  std::string Scheme;  // lower case
  std::string Host;    // lower case
  int Port = 0;
  std::string Path;  // "/" at least
  std::string Query;  // with its "?"
};

base::core::Result<Address> ParseAddress(std::string_view text) {
  static const std::regex kURL(R"(^([A-Za-z]+)://(\[[0-9A-Fa-f:.]+\]|[^/?#@\s\\:\[\]]+)(?::([0-9]{1,5}))?(/[^?#\s\\]*)?(\?[^#\s]*)?$)");
  std::string s(text);
  std::smatch m;
  auto invalid = [&] { return base::core::Errorf("parse {}: invalid address", base::core::Quote(s)); };
  if (!std::regex_match(s, m, kURL)) return invalid();
  Address a;
  a.Scheme = base::text::Lower(m[1].str());
  if (a.Scheme != "http" && a.Scheme != "https") return invalid();
  a.Host = base::text::Lower(m[2].str());
  // The pattern lets at most five digits through, so stoi cannot overflow; 0 or 70000 gets this
  // far and is refused by the range check below.
  a.Port = m[3].matched ? std::stoi(m[3].str()) : (a.Scheme == "https" ? 443 : 80);
  if (a.Port < 1 || a.Port > 65535) return invalid();
  a.Path = m[4].matched ? m[4].str() : "/";
  a.Query = m[5].str();
  return a;
}

// True when a segment of `path` is "." or "..", also written with %2e and
// %2f: such a path may leave the location once the peer resolves it.
bool HasDotSegment(std::string path) {
  // The path with these escapes undone, in either letter case: "/a/%2E%2e/b" becomes "/a/../b",
  // whose third segment gives true. %5c, a backslash, counts as a separator as well. Other escapes
  // are copied as they stand.
  std::string plain;
  for (size_t i = 0; i < path.size(); ++i) {
    // The bound makes sure that two characters follow the "%"; an escape cut short at the end is
    // copied as plain text.
    if (path[i] == '%' && i + 2 < path.size()) {
      std::string hex = base::text::Lower(path.substr(i + 1, 2));
      if (hex == "2e") {
        plain += '.';
        // Two here and one by the loop's own step pass the three characters of the escape.
        i += 2;
        continue;
      }
      if (hex == "2f" || hex == "5c") {
        plain += '/';
        i += 2;
        continue;
      }
    }
    plain += path[i];
  }
  size_t start = 0;
  // With "<=" the last segment is looked at even when it is empty; after it `start` is size + 1
  // and the loop ends.
  while (start <= plain.size()) {
    size_t end = plain.find('/', start);
    if (end == std::string::npos) end = plain.size();
    std::string_view seg(plain.data() + start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

// A header value that holds a control byte (a tab aside): it would reach
// the browser, or a terminal that shows the log, as it is.
bool HoldsControlByte(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    // Goes through unsigned char because a byte from 0x80 up is negative where char is signed, and
    // would then count as below 0x20.
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// What of the vistrel answer reaches the UI's client: its status, its body
// and what the body needs to be read (its type and its coding). Everything
// else stays behind: fields that belong to the connection to the instance
// (Connection, Upgrade, Keep-Alive, TE, Trailer, Proxy-*), and fields that
// would act on the UI's own origin (Set-Cookie, Access-Control-*, ...).
struct PassedOn {
  int Status = 0;
  std::string Type;     // Content-Type; "" for none
  std::string Coding;   // Content-Encoding; "" for none
  std::string Refusal;  // why the answer cannot be passed on; "" when it can
};

// Judges the answer before anything is written to the client's response. With a Refusal set the
// other fields may be half filled, so the caller has to look at it first. A final status such as
// 404 or 503 passes like a 200.
PassedOn WhatPassesOn(const base::net::http::Response& answer) {
  PassedOn out;
  // A 1xx is no answer to pass on: it has no body of its own, and a 101
  // would tell the client (or a proxy before the UI) that HTTP on the
  // connection has ended.
  if (answer.status < 200 || answer.status > 599) {
    out.Refusal = fmt::format("the answer's status {} is not that of a final answer (200 to 599)", answer.status);
    return out;
  }
  out.Status = int(answer.status);
  for (const auto& [name, value] : answer.headers) {
    const std::string lower = base::text::Lower(name);
    if (lower != "content-type" && lower != "content-encoding") continue;
    if (HoldsControlByte(value)) {
      out.Refusal = fmt::format("the answer's {} holds a control byte", name);
      return out;
    }
    // Of several Content-Type fields the last one wins. Codings are joined in their order, as each
    // was applied on top of the one before: "gzip" and then "br" give "gzip, br".
    if (lower == "content-type") {
      out.Type = value;
    } else if (!value.empty()) {
      out.Coding += (out.Coding.empty() ? "" : ", ") + value;
    }
  }
  return out;
}

void RefuseBuild(httplib::Response& res, base::io::Manager& log, std::string_view reason) {
  Respond(res, base::core::Json(),
          ErrorResponse{fmt::format("error creating request: {}", reason), kCodeVistrelRequestBuild}, log);
}

}  // namespace

base::core::Result<std::string> VistrelTarget(std::string_view location, std::string_view address) {
  if (location.empty()) return base::core::MakeError("no vistrel location is configured (--vistrel-location)");
  auto loc = ParseAddress(location);
  if (!loc.ok()) return base::core::Wrap(loc.error(), "the configured vistrel location is not an http(s) address");
  auto to = ParseAddress(address);
  if (!to.ok()) return to.error();
  std::string base = loc->Path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The prefix test alone is not enough: "/api/../x" begins with "/api/" and yet resolves to a
  // place outside it, hence the test for dot segments.
  bool under = to->Scheme == loc->Scheme && to->Host == loc->Host && to->Port == loc->Port &&
               (to->Path == base || to->Path.rfind(base + "/", 0) == 0) && !HasDotSegment(to->Path);
  if (!under) {
    return base::core::Errorf("{} is not under the vistrel location {}", base::core::Quote(address),
                              base::core::Quote(location));
  }
  // The origin is left out; PostVistrel puts it in front from its own parse of the same address.
  return to->Path + to->Query;
}

namespace {

// Parses the body, holds its address against the configured location, fetches the whole answer and
// then passes it on. Failures before the exchange give kCodeBadVistrelRequest or
// kCodeVistrelRequestBuild, those of the exchange kCodeVistrelForward. Nothing of the answer is
// written to `res` until all of it is in memory, so a transfer that breaks midway can still be
// told as an error.
void PostVistrel(const APIOptions& o, base::io::Manager& log, const std::string& body, httplib::Response& res) {
  auto request = GetVistrelRequest(body);
  if (!request.ok()) {
    Respond(res, base::core::Json(),
            ErrorResponse{fmt::format("cannot parse vistrel request: {}", request.error().Message()),
                          kCodeBadVistrelRequest},
            log);
    return;
  }
  // Only the configured instance: the server is no proxy to anywhere else.
  auto target = VistrelTarget(o.VistrelLocation, request->Location);
  if (!target.ok()) {
    RefuseBuild(res, log, target.error().Message());
    return;
  }
  // value() holds here, since VistrelTarget has already parsed the same text with success.
  auto to = ParseAddress(request->Location).value();
  std::string origin = to.Scheme + "://" + to.Host + ":" + std::to_string(to.Port);
  // Straight to the instance (no proxy), one connection per request, the
  // body as it comes (no encoding asked for or undone). A connect, and any
  // stretch of the answer, within the step; the whole answer within its
  // time and its bytes, its header section included.
  base::net::http::ClientOptions options;
  options.connect_timeout = o.Vistrel.Step;
  // One byte per second is the least that counts as progress; a slower stretch of low_speed_time
  // ends the transfer.
  options.low_speed_bytes = 1;
  // The bound is in whole seconds, and libcurl takes 0 as no bound at all. The step is therefore
  // rounded down but kept at 1 or more: 20 s stays 20, 1500 ms gives 1, and 400 ms gives 1 instead
  // of 0.
  options.low_speed_time =
      std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(o.Vistrel.Step));
  options.proxy_from_environment = false;
  options.max_idle = 0;
  base::net::http::Client client(options);
  base::net::http::Request forwarded;
  forwarded.method = "POST";
  forwarded.url = origin + *target;
  forwarded.body = request->Original;
  // No headers of its own: none that libcurl would add for a POST.
  forwarded.headers = {{"Content-Type", ""}, {"Expect", ""}, {"Accept", ""}};
  forwarded.timeout = o.Vistrel.Whole;
  forwarded.max_header_bytes = o.Vistrel.HeaderBytes;
  const auto started = std::chrono::steady_clock::now();
  auto answer = client.Do(base::core::Context::Background(), forwarded, nullptr, o.Vistrel.AnswerBytes);
  if (!answer.ok()) {
    std::string why = answer.error().Message();
    // Only timeouts are reworded, to name the limit that was hit. Other failures, and a timeout
    // while connecting, keep the client's own message.
    if (const auto* failed = answer.error().As<base::net::http::TransferError>(); failed && failed->TimedOut()) {
      // libcurl's low-speed bound (less than a byte a second of the body
      // for a step; the header section counts as none) says "Operation too
      // slow"; its timeout and its connect timeout say "timed out".
      bool stalled = failed->Detail.rfind("Operation too slow", 0) == 0;
      // "onnect" fits both "Connect" and "connect". The clock is asked as well: once the whole
      // time is used up, the message names that limit even if the detail speaks of a connection.
      bool connecting = std::chrono::steady_clock::now() - started < o.Vistrel.Whole &&
                        failed->Detail.find("onnect") != std::string::npos;
      if (stalled) {
        why = fmt::format("the answer stalled for {}", base::core::FormatDuration(o.Vistrel.Step));
      } else if (!connecting) {
        why = fmt::format("no whole answer within {}", base::core::FormatDuration(o.Vistrel.Whole));
      }
    }
    Respond(res, base::core::Json(),
            ErrorResponse{fmt::format("Post {}: {}", base::core::Quote(request->Location), why), kCodeVistrelForward},
            log);
    return;
  }
  const PassedOn passed = WhatPassesOn(*answer);
  if (!passed.Refusal.empty()) {
    Respond(res, base::core::Json(),
            ErrorResponse{fmt::format("Post {}: {}", base::core::Quote(request->Location), passed.Refusal),
                          kCodeVistrelForward},
            log);
    return;
  }
  // `passed` holds its own copies of the header values, so the body can be moved out of the answer
  // instead of being copied.
  std::string received = std::move(answer->body);
  res.status = passed.Status;
  // The body is still in the instance's coding, and the client needs this field to read it.
  if (!passed.Coding.empty()) res.set_header("Content-Encoding", passed.Coding);
  // An empty body goes out as one (the library's content provider would
  // wait without end for a body of no size).
  if (received.empty()) {
    if (!passed.Type.empty()) res.set_header("Content-Type", passed.Type);
    return;
  }
  // A sized body goes out as it came, without a second encoding.
  auto bytes = std::make_shared<std::string>(std::move(received));
  // Without a type of the instance's, bytes of no known type (the library
  // would send an empty one, or text/plain).
  res.set_content_provider(bytes->size(), passed.Type.empty() ? "application/octet-stream" : passed.Type,
                           [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                             // The library asks for the bytes after the handler has returned; the
                             // captured shared pointer keeps them alive until then.
                             sink.write(bytes->data() + offset, length);
                             return true;
                           });
}

// The encodings that the request accepts (a q of 0 refuses).
std::string PickEncoding(const std::string& accept) {
  // gzip wins over deflate whatever their order or weight: "deflate, gzip;q=0.5" gives "gzip",
  // while "gzip;q=0, deflate" gives "deflate". Other names, "*" included, count for nothing. An
  // empty header gives "", and the file then goes out uncompressed.
  bool gzip = false;
  bool deflate = false;
  size_t start = 0;
  while (start <= accept.size()) {
    size_t end = accept.find(',', start);
    if (end == std::string::npos) end = accept.size();
    std::string item = accept.substr(start, end - start);
    start = end + 1;
    std::string name = item.substr(0, item.find(';'));
    name.erase(0, name.find_first_not_of(" \t"));
    // For a blank item the name is already empty here; npos + 1 wraps to 0 and the erase changes
    // nothing.
    name.erase(name.find_last_not_of(" \t") + 1);
    name = base::text::Lower(name);
    size_t q = item.find("q=");
    if (q != std::string::npos && std::strtod(item.c_str() + q + 2, nullptr) <= 0) continue;
    if (name == "gzip") gzip = true;
    if (name == "deflate") deflate = true;
  }
  if (gzip) return "gzip";
  if (deflate) return "deflate";
  return "";
}

base::core::Result<std::string> Compress(std::string_view data, bool gzip) {
  z_stream zs{};
  // The window bits also choose the wrapper: 15 alone writes the zlib format, which HTTP calls
  // "deflate", and 16 more makes it the gzip format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::core::MakeError("compression failed");
  }
  // deflateBound gives the worst-case size for this stream's settings, so one Z_FINISH call can
  // end the stream. Any result but Z_STREAM_END means that it did not, and the output is dropped.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::core::MakeError("compression failed");
  out.resize(written);
  return out;
}

// The text from the last dot on decides, letter case included: "js/app.min.js" is looked up as
// ".js", while "LOGO.PNG" gets the general type. std::less<> lets the map be searched with a
// string_view, without building a string.
std::string ContentType(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = kTypes.find(path.substr(dot));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

void NotFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

// The packed files, each compressed at most once per encoding.
class StaticFiles {
 public:
  // Only a reference is kept, so the box must outlive this object, which lives as long as the
  // "/dist" handlers do.
  explicit StaticFiles(const base::resources_packer::Box& box) : box_(box) {}

  // The five characters cut are "/dist": "/dist/js/app.js" becomes "js/app.js". "/dist" and
  // "/dist/" leave nothing and get a 404, as there is no listing of a directory.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path.substr(std::min(req.path.size(), size_t(5)));
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    auto file = path.empty() ? base::core::Result<std::string_view>(base::core::MakeError("dir")) : box_.Find(path);
    if (!file.ok()) {
      NotFound(res);
      return;
    }
    std::string encoding = PickEncoding(req.get_header_value("Accept-Encoding"));
    std::shared_ptr<const std::string> bytes;
    if (encoding.empty()) {
      bytes = std::make_shared<const std::string>(*file);
    } else {
      bytes = Encoded(path, *file, encoding);
      // A failed compression is no error for the client: the file goes out plain, and `encoding`
      // is cleared so that no Content-Encoding is announced.
      if (!bytes) bytes = std::make_shared<const std::string>(*file), encoding.clear();
    }
    res.status = 200;
    // Set on the plain answer too, so that a cache between does not give compressed bytes to a
    // client that did not ask for them.
    res.set_header("Vary", "Accept-Encoding");
    if (!encoding.empty()) res.set_header("Content-Encoding", encoding);
    res.set_content_provider(bytes->size(), ContentType(path),
                             [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                               sink.write(bytes->data() + offset, length);
                               return true;
                             });
  }

 private:
  // The lock is held while compressing, so two first requests for the same file do the work once;
  // requests for other compressed files wait meanwhile. A failure returns null and is not stored,
  // so the next request tries again.
  std::shared_ptr<const std::string> Encoded(const std::string& path, std::string_view data,
                                             const std::string& encoding) {
    std::lock_guard lock(mu_);
    // The encoding is part of the key because one path can have two packed forms, "gzip:js/app.js"
    // and "deflate:js/app.js".
    auto key = encoding + ":" + path;
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    auto packed = Compress(data, encoding == "gzip");
    if (!packed.ok()) return nullptr;
    auto shared = std::make_shared<const std::string>(std::move(*packed));
    cache_[key] = shared;
    return shared;
  }

  const base::resources_packer::Box& box_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> cache_;
};

// HEAD needs no line of its own: httplib answers it through the Get handlers.
void ForEveryMethod(httplib::Server& server, const std::string& pattern, const Handler& h) {
  server.Get(pattern, h);
  server.Post(pattern, h);
  server.Put(pattern, h);
  server.Patch(pattern, h);
  server.Delete(pattern, h);
  server.Options(pattern, h);
}

}  // namespace

// A missing or null "versions" is an empty list and no error. One element that is not a string
// fails the whole query, so a caller never gets part of a list.
base::core::Result<std::vector<std::string>> QueryVersions(const HTTPGet& get, const std::string& base_url) {
  auto answer = get(base_url + std::string(kVersionsPath));
  if (!answer.ok()) return answer.error();
  if (answer->Status != 200) return base::core::Errorf("response status code 200 expected, got {}", answer->Status);
  auto json = base::core::ParseJson(answer->Body);
  if (!json.ok()) return json.error();
  std::vector<std::string> out;
  if (!json->is_object())
    return base::core::Errorf("json: cannot unmarshal {} into Go value of type api.GetVersionsData", json->type_name());
  auto it = json->find("versions");
  if (it == json->end() || it->is_null()) return out;
  if (!it->is_array()) return base::core::MakeError("json: cannot unmarshal versions: not a list of strings");
  for (const auto& v : *it) {
    if (!v.is_string()) return base::core::MakeError("json: cannot unmarshal versions: not a list of strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// From "6.7.9", "6.10.1", "x" and "7.0.0" come "7.0.0" and "6.10.1"; "x" goes to the log and
// "6.7.9" is dropped silently. A version listed twice stays in twice.
std::vector<std::string> ProcessVersions(const std::vector<std::string>& versions, base::io::Manager& log) {
  const base::text::SemVer minimum{6, 8, 0, "", ""};
  std::vector<base::text::SemVer> kept;
  for (const auto& text : versions) {
    auto v = base::text::ParseSemVer(text);
    if (!v.ok()) {
      Log(log, fmt::format("Invalid version {}: {}", base::core::Quote(text), v.error().Message()));
      continue;
    }
    if (base::text::CompareSemVer(*v, minimum) < 0) continue;
    kept.push_back(*v);
  }
  // The comparison has to be strict: std::sort has undefined behaviour when equal elements compare
  // as true.
  std::sort(kept.begin(), kept.end(), [](const base::text::SemVer& a, const base::text::SemVer& b) {
    return base::text::CompareSemVer(a, b) > 0;
  });
  std::vector<std::string> out;
  for (const auto& v : kept) out.push_back(v.String());
  return out;
}

void HandleAPI(httplib::Server& server, base::io::Manager& log, const APIOptions& options, bool no_ui) {
  // The handlers share this copy, so the caller's options need not outlive the call.
  auto o = std::make_shared<APIOptions>(options);
  // A caller may have set the pointer to null. Filling it before the first guard gives all five
  // routes the same set.
  if (!o->Nonces) o->Nonces = std::make_shared<AcceptedNonces>();
  auto& token = o->AuthToken;
  // The token check sits in this wrapper alone; a route registered without it would run its
  // handler for any request.
  auto guard = [&](BodyHandler next, BodyRule rule) { return AuthHandler(std::move(next), token, log, o->Nonces, rule); };
  server.Get(kVersionsRoute, guard([o, &log](const httplib::Request&, const std::string&,
                                             httplib::Response& res) { GetVersions(*o, log, res); },
                                   BodyRule::Optional));
  server.Post(kClustersPath, guard([o, &log](const httplib::Request&, const std::string& body,
                                             httplib::Response& res) { PostCluster(*o, log, body, res); },
                                   BodyRule::Sealed));
  server.Get(kClusterPath, guard([o, &log](const httplib::Request& req, const std::string&,
                                           httplib::Response& res) { GetCluster(*o, log, req, res); },
                                 BodyRule::Optional));
  server.Post(kStdinPath, guard([o, &log](const httplib::Request& req, const std::string& body,
                                          httplib::Response& res) { PostStdin(*o, log, req, body, res); },
                                BodyRule::Sealed));
  server.Post(kVistrelPath, guard([o, &log](const httplib::Request&, const std::string& body,
                                            httplib::Response& res) { PostVistrel(*o, log, body, res); },
                                  BodyRule::Sealed));
  // With the UI, these requests are left to HandleUI's ".*" route, so a known path asked with
  // another method gets the index page.
  if (!no_ui) return;
  // Without the UI nothing falls through: a known path asked with another
  // method is refused as such.
  Handler not_allowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_content("", "text/plain; charset=utf-8");
  };
  // Each path is refused for the one of GET and POST that it does not serve; the last loop adds
  // the remaining methods to all five.
  for (const auto& path : {kVersionsRoute, kClusterPath}) {
    server.Post(path, not_allowed);
  }
  for (const auto& path : {kClustersPath, kStdinPath, kVistrelPath}) {
    server.Get(path, not_allowed);
  }
  for (const auto& path : {kVersionsRoute, kClustersPath, kClusterPath, kStdinPath, kVistrelPath}) {
    server.Put(path, not_allowed);
    server.Patch(path, not_allowed);
    server.Delete(path, not_allowed);
    server.Options(path, not_allowed);
  }
}

bool AnswerOversizedAPIBody(const httplib::Request& req, httplib::Response& res, const APIOptions& options,
                            base::io::Manager& log) {
  // These pairs mirror the routes that HandleAPI registers. A route added there has to be added
  // here too, or its oversized bodies do not get the API's refusal. The patterns are compiled
  // once, on the first call.
  static const std::vector<std::pair<std::string, std::regex>> kRoutes = {
      {"GET", std::regex(kVersionsRoute)},  {"POST", std::regex(kClustersPath)},
      {"GET", std::regex(kClusterPath)},    {"POST", std::regex(kStdinPath)},
      {"POST", std::regex(kVistrelPath)},
  };
  for (const auto& [method, pattern] : kRoutes) {
    // HEAD counts as GET because httplib serves it through the same handlers. The whole path has
    // to match, so "/api/deploy/clusters/a/b" finds no route and gives false.
    if ((req.method == method || (method == "GET" && req.method == "HEAD")) && std::regex_match(req.path, pattern)) {
      RefuseTooLarge(res, log);
      return true;
    }
  }
  return false;
}

base::core::Result<std::string> RenderIndex(std::string_view page, const IndexVars& vars) {
  // Copies the page from left to right and replaces each action. With the value x"y, the text a={{
  // .JsExpirationDate }}; becomes a="x\"y"; and the quotes come from the JSON form, so the page
  // must not add its own.
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = page.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(page.substr(pos));
      return out;
    }
    // Looked for only after an opening pair; a "}}" elsewhere in the page is copied as plain text.
    size_t close = page.find("}}", open);
    if (close == std::string_view::npos) return base::core::MakeError("template: index.html: unclosed action");
    out.append(page.substr(pos, open - pos));
    std::string action(page.substr(open + 2, close - open - 2));
    action.erase(0, action.find_first_not_of(' '));
    action.erase(action.find_last_not_of(' ') + 1);
    const std::string* value = nullptr;
    if (action == ".JsExpirationDate") value = &vars.JsExpirationDate;
    if (action == ".JsVistrelLocation") value = &vars.JsVistrelLocation;
    if (!value) return base::core::Errorf("template: index.html: unknown action {}", base::core::Quote(action));
    // A JSON string: quotes, "</script>" and the like cannot leave it.
    auto text = base::core::Marshal(base::core::Json(*value));
    if (!text.ok()) return text.error();
    out.append(*text);
    // The search goes on in the page behind the action and not in the inserted text, so a value
    // that holds "{{" is not read as an action.
    pos = close + 2;
  }
}

base::core::Error HandleUI(httplib::Server& server, base::io::Manager& log, const base::resources_packer::Box& box,
                           const IndexVars& vars) {
  auto page_text = box.Find("index-deploy.html");
  auto rendered = RenderIndex(page_text.ok() ? *page_text : std::string_view(), vars);
  // Returns before any route is registered, so a bad template leaves the server as it was.
  if (!rendered.ok()) return rendered.error();
  auto files = std::make_shared<StaticFiles>(box);
  // Has to come before the ".*" route: httplib takes the first pattern that matches, and ".*"
  // matches these paths too.
  ForEveryMethod(server, "/dist(/.*)?",
                 [files](const httplib::Request& req, httplib::Response& res) { files->Serve(req, res); });
  // Rendered once and shared by all requests, so later changes to `vars` do not show. Both lambdas
  // hold the pointer, which keeps the page alive while it is being sent.
  auto page = std::make_shared<const std::string>(std::move(*rendered));
  ForEveryMethod(server, ".*", [page, &log](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(page->size(), "text/html; charset=utf-8",
                             [page, &log](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (sink.write(page->data() + offset, length)) return true;
                               // The status is out already: the failure can only be told here.
                               Log(log, "failed to fully copy the index.html file");
                               return false;
                             });
  });
  return {};
}

}  // namespace traskel::programs::deploy::ui
