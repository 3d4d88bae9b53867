// The UI server over real HTTP: token scheme, envelope and codes, runs and
// their input, versions, routes, the packed files, forwarding and the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "deploy/setup_cluster/engine.h"
#include "deploy/ui/server.h"
#include "io/manager.h"
#include "tests/support/test_ca.h"
#include "tests/support/temp_dir.h"
#include "traskel/config/env/env.h"
#include "util/aes.h"
#include "util/core/json.h"

namespace deploy::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// What a browser of the token scheme sends.
struct Client {
  Token token;
  std::unique_ptr<httplib::Client> http;

  // The token is both the key and the plaintext, so the header proves knowledge of it without
  // showing it.
  httplib::Headers Auth() const {
    return {{"Authorization", "Bearer " + util::Base64Encode(token.EncryptBytes(token.Bytes()).value())}};
  }
  std::string Seal(std::string_view plain) const { return token.EncryptBytes(plain).value(); }
  httplib::Result Get(const std::string& path) { return http->Get(path.c_str(), Auth()); }
  // An empty body is sent as it is, matching the token's rule that empty input decrypts to empty
  // output.
  httplib::Result Post(const std::string& path, std::string_view plain) {
    return http->Post(path.c_str(), Auth(), plain.empty() ? std::string() : Seal(plain), "text/plain");
  }
};

// The caller must have checked that an answer came; a body that is not JSON throws.
json Body(const httplib::Result& r) { return json::parse(r->body); }

// Scripted runs: each step reads through the run's manager.
struct Script {
  std::mutex mu;
  std::vector<std::string> answers;  // what the run read, line by line
  std::function<util::Error(io::Manager&)> steps;
};

// A server running on its own thread for the life of the object. The constructor returns once the
// server listens, or after 10 s with the port still 0, which tests of a failed start rely on.
struct Served {
  traskel::config::Env env;
  std::shared_ptr<util::StringWriter> out = std::make_shared<util::StringWriter>();
  std::shared_ptr<util::StringWriter> log = std::make_shared<util::StringWriter>();
  setup_cluster::DeployCommander commander;
  Config config;
  util::SignalEvents interrupts = std::make_shared<util::Channel<int>>(1);
  std::future<util::Error> done;
  int port = 0;
  std::vector<std::string> versions_asked;
  // Mixes versions that are too old, good, malformed and a pre-release, so the default answer
  // exercises the filter.
  HTTPAnswer versions{200, R"({"versions":["6.7.9","6.8.0","7.1.2","bad","6.8.0-rc1","7.0.0"]})"};

  explicit Served(std::function<util::Error(const config::ClusterConfig&, io::Manager&)> setup = nullptr,
                  std::function<void(Config&)> adjust = nullptr, IndexVars vars = {"2030-01-02T03:04Z", ""},
                  std::function<void(Served&)> before_listening = nullptr) {
    env.Io = io::NewManager(std::make_shared<util::StringReader>(""), out, log);
    env.Io->SetVerbosity(1);
    env.BackgroundCtx = util::Context::Background();
    config = NewConfig().value();
    config.Host = "127.0.0.1";
    config.Port = 0;
    config.ServerTTL = 1h;
    config.AfterSuccessTTL = 1h;
    // Runs after the defaults and before the server starts, so a test can override any of them.
    if (adjust) adjust(config);
    ServeParts parts;
    parts.VersionsGet = [this](const std::string& url) -> util::Result<HTTPAnswer> {
      versions_asked.push_back(url);
      // A negative status stands for a request that got no answer at all.
      if (versions.Status < 0) return util::MakeError("dial tcp: connection refused");
      return versions;
    };
    parts.ReleaseBase = "https://release.test";
    if (setup) {
      parts.Setup = [setup](const config::ClusterConfig& c, const std::shared_ptr<io::Manager>& io) {
        return setup(c, *io);
      };
    }
    parts.Interrupts = interrupts;
    if (before_listening) parts.BeforeListening = [this, before_listening] { before_listening(*this); };
    std::promise<int> listening;
    auto got_port = listening.get_future();
    parts.OnListening = [&listening](int p) { listening.set_value(p); };
    // The parts and page variables are copied into the closure, but the rest is reached through
    // this object, so it must stay where it is.
    done = std::async(std::launch::async, [this, parts, vars] {
      return ServeWithListen(env, config, commander, vars, parts);
    });
    // If the server ends without listening, nothing sets the promise and this waits the full 10 s.
    if (got_port.wait_for(10s) == std::future_status::ready) port = got_port.get();
  }
  ~Served() { Stop(); }

  void Stop() {
    // Once a test has taken the result the future is no longer valid, so the destructor sends no
    // second interrupt.
    if (!done.valid()) return;
    interrupts->Send(2);
    done.wait_for(20s);
  }

  Client NewClient() const {
    Client c{config.AuthToken, std::make_unique<httplib::Client>("127.0.0.1", port)};
    c.http->set_read_timeout(20, 0);
    return c;
  }
};

// Polls the run until `pred` holds for its record (at most 10 s).
json WaitFor(Client& c, const std::string& id, const std::function<bool(const json&)>& pred) {
  // Keeps the latest record, so a timeout can show where the run got stuck.
  json last;
  for (int i = 0; i < 500; ++i) {
    auto r = c.Get("/api/deploy/clusters/" + id);
    if (r && r->status == 200) {
      last = Body(r)["data"];
      if (pred(last)) return last;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Records the failure but does not stop the test; the caller goes on with the last record seen.
  ADD_FAILURE() << "run never reached the state; last: " << last.dump();
  return last;
}

bool Blocked(const json& rec) { return rec["status"]["stdinBlocked"].get<bool>(); }
// Success and error both count as finished.
bool Finished(const json& rec) { return rec["status"]["state"] != "running"; }

// Gives an empty ID when no answer came, which callers check before using it.
std::string Start(Client& c, std::string_view description = "{}") {
  auto r = c.Post("/api/deploy/clusters", description);
  EXPECT_TRUE(r);
  if (!r) return "";
  EXPECT_EQ(r->status, 200) << r->body;
  return Body(r)["data"].value("deployId", "");
}

// Sends bad headers first, then a body sealed with the wrong key, then bodies around the size
// limit. Each group relies on the earlier ones having shown which check answers.
TEST(Auth, EveryRefusalAndTheBodyLimit) {
  Served s;
  ASSERT_NE(s.port, 0);
  Client c = s.NewClient();
  // Used once as the sealing key and once as the sealed value: the first fails in decryption, the
  // second decrypts but does not match the server's token.
  Token other(util::GenerateEncryptionKey().value());
  auto sealed = [&](const Token& with, std::string_view plain) { return with.EncryptBytes(plain).value(); };
  struct Case {
    std::string name;
    std::optional<std::string> header;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {"no header", std::nullopt, 403, "authorization token missing"},
      {"empty", "", 403, "authorization token missing"},
      {"lower-case bearer", "bearer " + util::Base64Encode(sealed(c.token, c.token.Bytes())), 403,
       "invalid token format, missing Bearer prefix"},
      {"two blanks", "Bearer  " + util::Base64Encode(sealed(c.token, c.token.Bytes())), 403,
       "illegal base64 data at input byte 80"},
      {"no blank", "Bearer" + util::Base64Encode(sealed(c.token, c.token.Bytes())), 403,
       "invalid token format, missing Bearer prefix"},
      // Header values lose their trailing blanks on the way in.
      {"Bearer and nothing", "Bearer ", 403, "invalid token format, missing Bearer prefix"},
      {"not base64", "Bearer abc$", 403, "illegal base64 data at input byte 3"},
      {"too short", "Bearer " + util::Base64Encode("short"), 403, "ciphertext too short"},
      {"other key", "Bearer " + util::Base64Encode(sealed(other, c.token.Bytes())), 403,
       "cipher: message authentication failed"},
      {"other value", "Bearer " + util::Base64Encode(sealed(c.token, other.Bytes())), 403,
       "invalid authorization token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    httplib::Headers h;
    // Without a value no header is sent at all, while an empty string sends an empty header; both
    // must give the same message.
    if (tc.header) h.emplace("Authorization", *tc.header);
    auto r = c.http->Get("/api/deploy/versions", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    // Compares the whole body, so an additional field would fail the case too.
    EXPECT_EQ(Body(r), json({{"error", {{"message", tc.message}, {"errCode", 5}}}}));
  }

  // The same header twice is fine: no nonce is remembered.
  auto header = c.Auth();
  for (int i = 0; i < 2; ++i) {
    auto r = c.http->Get("/api/deploy/versions", header);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }

  // A body sealed with another key, under a valid header.
  auto r = c.http->Post("/api/deploy/clusters", c.Auth(), sealed(other, "{}"), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(Body(r)["error"]["message"], "cipher: message authentication failed");

  // 5242879 sealed bytes are read and decrypted (the description is then
  // not JSON: code 4); 5242880 and more are refused with code 13.
  const size_t overhead = 28;
  for (size_t size : {size_t(5242879), size_t(5242880), size_t(5242881), size_t(6000000)}) {
    SCOPED_TRACE(size);
    auto body = sealed(c.token, std::string(size - overhead, 'x'));
    ASSERT_EQ(body.size(), size);
    auto r = c.http->Post("/api/deploy/clusters", c.Auth(), body, "text/plain");
    ASSERT_TRUE(r);
    if (size < 5242880) {
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(Body(r)["error"]["errCode"], 4);
    } else {
      EXPECT_EQ(r->status, 413);
      EXPECT_EQ(Body(r), json({{"error", {{"message", "payload is too large, limit is 5242880 bytes"}, {"errCode", 13}}}}));
    }
  }
  // An oversized body with a bad header is refused for the header.
  r = c.http->Post("/api/deploy/clusters", std::string(5242881, 'x'), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

// One server answers all the cases. The scripted answer is swapped between requests, so a cached
// list from the case before would fail the next.
TEST(Versions, FilteredSortedAndTheirFailures) {
  Served s;
  Client c = s.NewClient();
  struct Case {
    std::string name;
    HTTPAnswer answer;
    int status;
    json want;
  };
  // From the mixed list three versions remain, newest first; 6.7.9, "bad" and the release
  // candidate of 6.8.0 are dropped. When nothing is left the field is null, not an empty array.
  std::vector<Case> cases = {
      {"mixed list", s.versions, 200, json({{"data", {{"versions", {"7.1.2", "7.0.0", "6.8.0"}}}}})},
      {"nothing new enough", {200, R"({"versions":["6.7.9","6.8.0-rc1"]})"}, 200,
       json({{"data", {{"versions", nullptr}}}})},
      {"duplicates stay", {200, R"({"versions":["7.0.0","v7","7.0.0"],"other":1})"}, 200,
       json({{"data", {{"versions", {"7.0.0", "7.0.0"}}}}})},
      {"status", {503, ""}, 404,
       json({{"error", {{"message", "response status code 200 expected, got 503"}, {"errCode", 1}}}})},
      {"transport", {-1, ""}, 404, json({{"error", {{"message", "dial tcp: connection refused"}, {"errCode", 1}}}})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    s.versions = tc.answer;
    auto r = c.Get("/api/deploy/versions");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(Body(r), tc.want);
  }
  EXPECT_EQ(s.versions_asked.front(), "https://release.test/production/index/dravikserver/versions.json");
  EXPECT_THAT(s.log->str(), HasSubstr("Invalid version \"bad\": "));
}

// Drives one run through a password and five lines of text, while checking the record, the refusal
// of a second run and the input limits.
TEST(Runs, PromptsAnswersAndFinalStatus) {
  Script script;
  Served s([&](const config::ClusterConfig& c, io::Manager& io) -> util::Error {
    io.Write("plan <b>\n").Ignore();
    auto pw = io.PromptPassword("sudo password for h1");
    if (!pw.ok()) return pw.error();
    {
      std::lock_guard lock(script.mu);
      script.answers.push_back(*pw);
    }
    // Five reads match the four accepted text answers sent below, because "y\n" yields two lines.
    for (int i = 0; i < 5; ++i) {
      auto line = io.Readline();
      if (!line.ok()) return line.error();
      std::lock_guard lock(script.mu);
      script.answers.push_back(*line);
    }
    // The message holds the whole root password and two letters of the typed one. The first must
    // come back as asterisks, while the fragment "pw" stays readable.
    if (c.RootPassword) return util::Errorf("failed with {} and {}", *c.RootPassword, pw->substr(0, 2));
    return {};
  });
  Client c = s.NewClient();
  std::string id = Start(c, R"({"root_password":"rootpw"})");
  ASSERT_FALSE(id.empty());

  // Once the run waits for input it writes nothing more, so the chunks can be checked by index.
  auto rec = WaitFor(c, id, Blocked);
  EXPECT_EQ(rec["status"]["stdinBlockedType"], "password");
  EXPECT_EQ(rec["logChunks"][0]["output"], "plan <b>\n");
  EXPECT_EQ(rec["logChunks"][0]["source"], "stdout");
  EXPECT_TRUE(rec["logChunks"][0]["timestamp"].is_number_integer());
  EXPECT_EQ(rec["logChunks"][1]["output"], "sudo password for h1: ");

  // A second run waits for this one.
  auto refused = c.Post("/api/deploy/clusters", "{}");
  ASSERT_TRUE(refused);
  // The message names the running deploy, and the refused request must not disturb it: the prompts
  // below still work.
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(Body(refused)["error"], json({{"message", "a deploy is already running: " + id}, {"errCode", 14}}));

  // Posts one answer and, on success, pins the exact reply, including the line break at its end.
  auto answer = [&](std::string_view body, int want_status) {
    auto r = c.Post("/api/deploy/clusters/" + id + "/stdin", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, want_status) << r->body;
    if (want_status == 200) EXPECT_EQ(r->body, "{\"data\":{}}\n");
  };
  answer("pw-secret", 200);
  // Waiting for the type as well makes sure this is the text prompt and not the password prompt
  // just answered.
  WaitFor(c, id, [](const json& r) { return Blocked(r) && r["status"]["stdinBlockedType"] == "text"; });
  // 1 MiB is refused whole: the prompt still waits and gets the next answer.
  auto big = c.Post("/api/deploy/clusters/" + id + "/stdin", std::string(1048576, 'y'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(Body(big)["error"], json({{"message", "failed to fully copy input: too long"}, {"errCode", 9}}));
  answer("y", 200);
  answer("y\n", 200);  // "y" and an empty line
  answer("", 200);
  // The largest accepted answer: 1048575 bytes, which the added line break brings to 1048576, one
  // byte more than the run would get from nothing but the limit itself.
  answer(std::string(1048575, 'z'), 200);

  rec = WaitFor(c, id, Finished);
  EXPECT_THAT(rec["status"]["errorMessage"].get<std::string>(), ::testing::MatchesRegex("failed with \\*+ and pw"));
  // Removed after its own check, so the rest of the status can be compared exactly without knowing
  // the number of asterisks.
  rec["status"].erase("errorMessage");
  EXPECT_EQ(rec["status"], json({{"state", "error"}, {"stdinBlocked", false}, {"stdinBlockedType", "text"}}));
  // The script writes the answers on the run's thread, so they are read under its lock.
  std::lock_guard lock(script.mu);
  EXPECT_EQ(script.answers,
            (std::vector<std::string>{"pw-secret\n", "y\n", "y\n", "\n", "\n", std::string(1048575, 'z') + "\n"}));
  // The run's answers are secrets of its manager.
  EXPECT_THAT(rec.dump(), Not(HasSubstr("pw-secret")));
  // A finished run reads no more: the input fails at once.
  auto late = c.Post("/api/deploy/clusters/" + id + "/stdin", "y");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 500);
  EXPECT_EQ(Body(late)["error"], json({{"message", "io: read/write on closed pipe"}, {"errCode", 7}}));
}

// Once an answer's request has returned, no poll sees the answered prompt
// still waiting, however long the run takes to come back from its read.
TEST(Runs, AnAnsweredPromptNoLongerWaitsOnceItsAnswerReturns) {
  // Holds the run inside its read until the test releases it. The shared future can be copied,
  // which a closure stored in std::function needs.
  std::promise<void> back;
  auto back_later = back.get_future().share();
  Script script;
  Served s([&](const config::ClusterConfig&, io::Manager& io) -> util::Error {
    // A run slow to return from its read.
    io.AfterReadline([back_later] { back_later.wait(); });
    auto line = io.Readline();
    if (!line.ok()) return line.error();
    std::lock_guard lock(script.mu);
    script.answers.push_back(*line);
    return {};
  });
  Client c = s.NewClient();
  std::string id = Start(c);
  ASSERT_FALSE(id.empty());
  // The answer must find the prompt already waiting, or the check below would prove nothing.
  WaitFor(c, id, Blocked);

  auto r = c.Post("/api/deploy/clusters/" + id + "/stdin", "y");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto rec = c.Get("/api/deploy/clusters/" + id);
  ASSERT_TRUE(rec);
  // The run is still held at this point, so the flag must have been cleared by handling the answer
  // and not by the run going on.
  EXPECT_EQ(Body(rec)["data"]["status"]["stdinBlocked"], false) << rec->body;
  // Must come before the wait below, since the run cannot finish until it is released.
  back.set_value();
  WaitFor(c, id, Finished);
  std::lock_guard lock(script.mu);
  EXPECT_EQ(script.answers, std::vector<std::string>{"y\n"});
}

TEST(Runs, IDFormsBadDescriptionsAndAnEmptyRecord) {
  // Keeps the run open without output, so its first record can be compared exactly.
  std::promise<void> release;
  auto released = release.get_future().share();
  Served s([released](const config::ClusterConfig&, io::Manager&) -> util::Error {
    released.wait();
    return {};
  });
  Client c = s.NewClient();
  auto r = c.Post("/api/deploy/clusters", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(Body(r)["error"], json({{"message", "cannot parse cluster config: EOF"}, {"errCode", 4}}));
  r = c.Post("/api/deploy/clusters", "[1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  std::string id = Start(c);
  // The canonical form has 32 hex digits and 4 hyphens.
  ASSERT_EQ(id.size(), 36u);
  // Right after creation: no chunks, running, not blocked.
  r = c.Get("/api/deploy/clusters/" + id);
  ASSERT_TRUE(r);
  // Compared as text, which also pins the field order, the missing chunk list and the final line
  // break.
  EXPECT_EQ(r->body, "{\"data\":{\"status\":{\"state\":\"running\",\"stdinBlocked\":false,\"stdinBlockedType\":\"text\"}}}\n");

  std::string upper = id;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  std::string bare;
  for (char ch : id) {
    if (ch != '-') bare += ch;
  }
  // The same ID in upper case, without hyphens (32 characters), in braces (38) and as a URN (45)
  // must find the same run.
  for (const std::string& form : {upper, bare, "{" + id + "}", "urn:uuid:" + id, "URN:UUID:" + upper}) {
    SCOPED_TRACE(form);
    auto got = c.Get("/api/deploy/clusters/" + form);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
  }
  struct Case {
    std::string id;
    int status;
    json error;
  };
  // The first three IDs each break one rule: the length, the URN prefix at the right length, and
  // the hex digits. The last is well formed but unknown, and its message repeats it in lower case.
  for (const Case& tc : std::vector<Case>{
           {"123", 400, {{"message", "invalid UUID length: 3"}, {"errCode", 3}}},
           {"urn:uuix:" + id, 400, {{"message", "invalid urn prefix: \"urn:uuix:\""}, {"errCode", 3}}},
           {"X23E4567-E89B-12D3-A456-426614174000", 400, {{"message", "invalid UUID format"}, {"errCode", 3}}},
           {"123E4567-E89B-12D3-A456-426614174000", 404,
            {{"message", "no deploy found with id 123e4567-e89b-12d3-a456-426614174000"}, {"errCode", 2}}},
       }) {
    SCOPED_TRACE(tc.id);
    // Reading a record and sending input must refuse a bad ID in the same way.
    for (bool input : {false, true}) {
      auto got = input ? c.Post("/api/deploy/clusters/" + tc.id + "/stdin", "y") : c.Get("/api/deploy/clusters/" + tc.id);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, tc.status);
      EXPECT_EQ(Body(got)["error"], tc.error);
    }
  }
  // Lets the scripted run return, so it can end with success.
  release.set_value();
  auto rec = WaitFor(c, id, Finished);
  EXPECT_EQ(rec["status"], json({{"state", "success"}, {"stdinBlocked", false}, {"stdinBlockedType", "text"}}));
}

// Gunzips or inflates (zlib format) `data`.
std::string Inflate(const std::string& data, bool gzip) {
  z_stream zs{};
  // In zlib, 15 is the largest window and adding 16 selects the gzip wrapper; 15 alone expects the
  // zlib format, which HTTP calls deflate.
  inflateInit2(&zs, gzip ? 15 + 16 : 15);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  // All input and 1 MiB of output room are given in one call. Data that would not fit does not
  // reach the end of the stream, and the marker text is returned instead.
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<not a stream>";
}

TEST(Routes, FallThroughPackedFilesAndTheIndexPage) {
  // The second value tries to close the string and the script element. The page must show it with
  // the quote and angle brackets escaped.
  Served s(nullptr, nullptr, IndexVars{"2030-01-02T03:04Z", "http://x\"</script><script>alert(1)</script>"});
  Client c = s.NewClient();
  // Every unrouted path and method gets the page, without a header.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"}, {"GET", "/api/deploy/clusters"}, {"GET", "/api/deploy/nothing"}, {"POST", "/deep/path"},
           {"DELETE", "/api/deploy/versions"}}) {
    SCOPED_TRACE(method + " " + path);
    // A hand-built request allows any method and carries no token, so it shows the page needs
    // none.
    httplib::Request req;
    req.method = method;
    req.path = path;
    auto r = c.http->send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_THAT(r->get_header_value("Content-Type"), HasSubstr("text/html"));
    EXPECT_THAT(r->body, HasSubstr("\"http://x\\\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""));
    EXPECT_THAT(r->body, HasSubstr("\"2030-01-02T03:04Z\""));
  }
  // The plain contents of the packed file, against which each decoded answer is compared.
  const std::string file(GetStaticBox().Find("app.js").value());
  struct Case {
    std::string accept;
    std::string encoding;
  };
  // Gzip is preferred when both are accepted, a quality of 0 rules it out, and an unsupported or
  // absent list gives the plain file.
  for (const Case& tc : std::vector<Case>{{"gzip", "gzip"},
                                          {"deflate", "deflate"},
                                          {"gzip, deflate, br", "gzip"},
                                          {"br", ""},
                                          {"gzip;q=0, deflate", "deflate"},
                                          {"", ""}}) {
    SCOPED_TRACE(tc.accept);
    httplib::Headers h;
    if (!tc.accept.empty()) h.emplace("Accept-Encoding", tc.accept);
    // The client would otherwise decode the body itself, and the inflate step would get plain
    // data.
    c.http->set_decompress(false);
    auto r = c.http->Get("/dist/app.js", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Counting the header tells an absent one from an empty one, which reading its value does not.
    EXPECT_EQ(r->get_header_value_count("Content-Encoding"), tc.encoding.empty() ? 0u : 1u);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), tc.encoding);
    // Expected on the plain answer too, so a cache keeps the variants apart.
    EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_EQ(tc.encoding.empty() ? r->body : Inflate(r->body, tc.encoding == "gzip"), file);
  }
  auto missing = c.http->Get("/dist/nothing.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(Routes, WithoutTheUIOnlyTheAPIAnswers) {
  Served s(nullptr, [](Config& c) { c.NoUI = true; });
  Client c = s.NewClient();
  struct Case {
    std::string method, path;
    int status;
  };
  // Without the page an unknown path gives 404, and a known API path with the wrong method gives
  // 405.
  for (const Case& tc : std::vector<Case>{{"GET", "/", 404},
                                          {"GET", "/dist/app.js", 404},
                                          {"GET", "/api/deploy/nothing", 404},
                                          {"GET", "/api/deploy/clusters", 405},
                                          {"POST", "/api/deploy/versions", 405},
                                          {"DELETE", "/api/deploy/vistrel", 405}}) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    httplib::Request req;
    req.method = tc.method;
    req.path = tc.path;
    auto r = c.http->send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    // No token was sent, yet these are not token refusals: routing answers first and without the
    // JSON error.
    EXPECT_THAT(r->body, Not(HasSubstr("errCode")));
  }
  auto r = c.Get("/api/deploy/versions");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Forwards one query to a local upstream, then repeats it with the upstream gone, and ends with
// two requests that cannot be forwarded.
TEST(Vistrel, ForwardedAsItComesOr502) {
  httplib::Server upstream;
  std::string seen_body, seen_path;
  upstream.Post("/api/v1/query", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    // The target includes the query string, which the path alone would lose.
    seen_path = req.target;
    res.status = 201;
    res.set_header("X-Upstream", "yes");
    res.set_content("{\"rows\":[\"<a>\"]}", "application/x-custom");
  });
  // Bound before the thread starts, because the port is needed for the address.
  int up_port = upstream.bind_to_any_port("127.0.0.1");
  std::thread up([&] { upstream.listen_after_bind(); });
  Served s;
  Client c = s.NewClient();
  auto url = fmt::format("http://127.0.0.1:{}/api/v1/query?x=1", up_port);
  // The field is spelled with a capital O here and its value must still arrive upstream.
  auto r = c.Post("/api/deploy/vistrel", json({{"vistrelApiLocation", url}, {"OriginalRequest", "SELECT 1"}}).dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->get_header_value("X-Upstream"), "yes");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/x-custom");
  // Status, headers and body pass through unchanged; the angle brackets are not escaped on the
  // way.
  EXPECT_EQ(r->body, "{\"rows\":[\"<a>\"]}");
  EXPECT_EQ(seen_body, "SELECT 1");
  EXPECT_EQ(seen_path, "/api/v1/query?x=1");
  // The thread must be joined before it is destroyed. With the port closed, the next request gets
  // the 502.
  upstream.stop();
  up.join();

  r = c.Post("/api/deploy/vistrel", json({{"vistrelApiLocation", url}, {"originalRequest", ""}}).dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(Body(r)["error"]["errCode"], 12);
  // A location of the wrong JSON type gives code 10, while a string that is not a usable address
  // gives code 11.
  r = c.Post("/api/deploy/vistrel", "{\"vistrelApiLocation\": 3}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Body(r)["error"]["errCode"], 10);
  r = c.Post("/api/deploy/vistrel", "{\"vistrelApiLocation\": \"::nope\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(Body(r)["error"]["errCode"], 11);
}

TEST(Shutdown, ByTimeToLiveInterruptAndAfterSuccess) {
  // A time-to-live of zero stops the server before it listens (here it is
  // slow to start: it listens only once the stop has been said): that stop
  // must still end it.
  {
    Served s(nullptr, [](Config& c) { c.ServerTTL = 0s; }, {"2030-01-02T03:04Z", ""}, [](Served& self) {
      // Waits up to 5 s (500 times 10 ms) for the closing message, then a little longer, so that
      // listening starts after the stop.
      for (int i = 0; i < 500 && self.out->str().find("Closing connections") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(100ms);
    });
    ASSERT_EQ(s.done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(s.done.get());
    EXPECT_THAT(s.log->str(), HasSubstr("Terminating due to server time-to-live expiration"));
    EXPECT_THAT(s.out->str(), HasSubstr("Closing connections"));
  }
  {
    Served s;
    // Shows the server stays up by itself, so the interrupt sent next is what ends it.
    ASSERT_EQ(s.done.wait_for(300ms), std::future_status::timeout);
    s.interrupts->Send(2);
    ASSERT_EQ(s.done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(s.done.get());
    // This message belongs to the timers, so an interrupt must not log it.
    EXPECT_THAT(s.log->str(), Not(HasSubstr("Terminating")));
  }
  {
    // The run succeeds at once and starts the 300 ms timer; the server's own hour is far from
    // over.
    Served s([](const config::ClusterConfig&, io::Manager&) { return util::Error(); },
             [](Config& c) { c.AfterSuccessTTL = 300ms; });
    Client c = s.NewClient();
    std::string id = Start(c);
    ASSERT_EQ(s.done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(s.done.get());
    EXPECT_THAT(s.log->str(), HasSubstr("Terminating due to server time-to-live expiration"));
  }
}

// The timer fires while the run waits for input that nobody sends. The read has to fail so that
// the run can end, and the server may close only after that.
TEST(Shutdown, ATimerDuringARunLetsItEndFirst) {
  std::atomic<bool> asked{false};
  Served s(
      [&](const config::ClusterConfig&, io::Manager& io) -> util::Error {
        asked = true;
        auto line = io.Readline();
        // The wrapped text shows that the run's own error path was taken.
        if (!line.ok()) return util::Wrap(line.error(), "rolled back after");
        return {};
      },
      [](Config& c) { c.ServerTTL = 1500ms; });
  Client c = s.NewClient();
  std::string id = Start(c);
  ASSERT_FALSE(id.empty());
  // The run must reach its prompt within the 1.5 s the server has.
  WaitFor(c, id, Blocked);
  ASSERT_EQ(s.done.wait_for(15s), std::future_status::ready);
  EXPECT_FALSE(s.done.get());
  std::string out = s.out->str();
  EXPECT_THAT(out, HasSubstr("Waiting for deploy " + id + " to end\n"));
  EXPECT_THAT(out, HasSubstr("Deploy " + id + " failed: rolled back after"));
  // The position in the output gives the order: the run's failure is reported before the
  // connections are closed.
  EXPECT_LT(out.find("failed: rolled back"), out.find("Closing connections"));
}

TEST(TLS, ServesWithTheCertificateAndRefusesABadPair) {
  testsupport::TempDir dir;
  testsupport::TestCA ca(dir.path());
  ASSERT_EQ(ca.error(), "");
  auto cert = ca.Issue("server");
  Served s(nullptr, [&](Config& c) {
    c.HTTPSCertificateFile = cert.cert;
    c.HTTPSCertificateKeyFile = cert.key;
  });
  ASSERT_NE(s.port, 0);
  httplib::SSLClient https("127.0.0.1", s.port);
  // With verification on, the request succeeds only if the certificate leads back to the test's
  // own authority.
  https.set_ca_cert_path(ca.ca_file().c_str());
  https.enable_server_certificate_verification(true);
  // Only builds the header here, so it needs no HTTP client.
  Client c{s.config.AuthToken, nullptr};
  auto r = https.Get("/api/deploy/versions", c.Auth());
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  https.stop();
  EXPECT_THAT(s.out->str(), HasSubstr("HTTPS configuration detected, serving with HTTPS\nPlease open https://localhost:"));
  // Stopping waits for the server but does not take its result, so the future can still be read on
  // the next line.
  s.Stop();
  EXPECT_FALSE(s.done.get());

  auto other = ca.Issue("other");
  // Certificate and key are each valid but belong to different pairs, so the start must fail.
  Served bad(nullptr, [&](Config& c) {
    c.HTTPSCertificateFile = cert.cert;
    c.HTTPSCertificateKeyFile = other.key;
  });
  ASSERT_EQ(bad.done.wait_for(5s), std::future_status::ready);
  util::Error err = bad.done.get();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("cannot load the HTTPS certificate"));
  // The port stayed 0, so the server did not start listening before the error.
  EXPECT_EQ(bad.port, 0);
}

// Units that are zero are left out, so 90 minutes gives hours and minutes only; a duration of zero
// still prints its seconds.
TEST(Words, Durations) {
  EXPECT_EQ(DurationInWords(24h), "1 day");
  EXPECT_EQ(DurationInWords(30min), "30 minutes");
  EXPECT_EQ(DurationInWords(90min), "1 hour 30 minutes");
  EXPECT_EQ(DurationInWords(0s), "0 seconds");
  // 365 and 8 days make 373, which splits into a year of 365 days, a week and a day, with the
  // second on top.
  EXPECT_EQ(DurationInWords(std::chrono::hours(24 * 365 + 24 * 8) + 1s), "1 year 1 week 1 day 1 second");
}

}  // namespace
}  // namespace deploy::ui
