// The UI server over real HTTP: token scheme, envelope and codes, runs and
// their input, versions, routes, the packed files, forwarding and the stop.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include "base/core/interrupt.h"
#include "base/core/json.h"
#include "base/crypto/aes.h"
#include "base/fs/fs.h"
#include "base/io/manager.h"
#include "model/env/env.h"
#include "ops/setup_cluster/engine.h"
#include "programs/deploy/ui/server.h"
#include "tests/support/https_double.h"
#include "tests/support/processes.h"
#include "tests/support/raw_answer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace traskel::programs::deploy::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// What a browser of the token scheme sends.
struct Client {
  Token token;
  std::unique_ptr<httplib::Client> http;

  httplib::Headers Auth() const {
    return {{"Authorization", "Bearer " + base::core::Base64Encode(token.EncryptBytes(token.Bytes()).value())}};
  }
  std::string Seal(std::string_view plain) const { return token.EncryptBytes(plain).value(); }
  httplib::Result Get(const std::string& path) { return http->Get(path.c_str(), Auth()); }
  // Every call seals a new header and body, as the browser does.
  httplib::Result Post(const std::string& path, std::string_view plain) {
    return http->Post(path.c_str(), Auth(), Seal(plain), "text/plain");
  }
};

json Body(const httplib::Result& r) { return json::parse(r->body); }

// Scripted runs: each step reads through the run's manager.
struct Script {
  std::mutex mu;
  std::vector<std::string> answers;  // what the run read, line by line
  std::function<base::core::Error(base::io::Manager&)> steps;
};

struct Served {
  model::env::Env env;
  std::shared_ptr<base::core::StringWriter> out = std::make_shared<base::core::StringWriter>();
  std::shared_ptr<base::core::StringWriter> log = std::make_shared<base::core::StringWriter>();
  ops::setup_cluster::DeployCommander commander;
  Config config;
  base::proc::SignalEvents interrupts = std::make_shared<base::core::Channel<int>>(1);
  std::future<base::core::Error> done;
  int port = 0;
  std::vector<std::string> versions_asked;
  HTTPAnswer versions{200, R"({"versions":["6.7.9","6.8.0","7.1.2","bad","6.8.0-rc1","7.0.0"]})"};

  explicit Served(
      std::function<base::core::Error(const ops::cluster_config::ClusterConfig&, base::io::Manager&)> setup = nullptr,
      std::function<void(Config&)> adjust = nullptr, IndexVars vars = {"2030-01-02T03:04Z", ""},
      std::function<void(Served&)> before_listening = nullptr) {
    env.Io = base::io::NewManager(std::make_shared<base::core::StringReader>(""), out, log);
    env.Io->SetVerbosity(1);
    env.BackgroundCtx = base::core::Context::Background();
    config = NewConfig().value();
    config.Host = "127.0.0.1";
    config.Port = 0;
    config.ServerTTL = 1h;
    config.AfterSuccessTTL = 1h;
    if (adjust) adjust(config);
    ServeParts parts;
    parts.VersionsGet = [this](const std::string& url) -> base::core::Result<HTTPAnswer> {
      versions_asked.push_back(url);
      if (versions.Status < 0) return base::core::MakeError("dial tcp: connection refused");
      return versions;
    };
    parts.ReleaseBase = "https://release.test";
    if (setup) {
      parts.Setup = [setup](const ops::cluster_config::ClusterConfig& c, const std::shared_ptr<base::io::Manager>& io) {
        return setup(c, *io);
      };
    }
    parts.Interrupts = interrupts;
    if (before_listening) parts.BeforeListening = [this, before_listening] { before_listening(*this); };
    std::promise<int> listening;
    auto got_port = listening.get_future();
    parts.OnListening = [&listening](int p) { listening.set_value(p); };
    done = std::async(std::launch::async, [this, parts, vars] {
      return ServeWithListen(env, config, commander, vars, parts);
    });
    // Until it listens, or has failed to.
    for (int i = 0; i < 1000; ++i) {
      if (got_port.wait_for(10ms) == std::future_status::ready) {
        port = got_port.get();
        break;
      }
      if (done.wait_for(0s) == std::future_status::ready) break;
    }
  }
  ~Served() { Stop(); }

  void Stop() {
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
  json last;
  for (int i = 0; i < 500; ++i) {
    auto r = c.Get("/api/deploy/clusters/" + id);
    if (r && r->status == 200) {
      last = Body(r)["data"];
      if (pred(last)) return last;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "run never reached the state; last: " << last.dump();
  return last;
}

bool Blocked(const json& rec) { return rec["status"]["stdinBlocked"].get<bool>(); }
bool Finished(const json& rec) { return rec["status"]["state"] != "running"; }

std::string Start(Client& c, std::string_view description = "{}") {
  auto r = c.Post("/api/deploy/clusters", description);
  EXPECT_TRUE(r);
  if (!r) return "";
  EXPECT_EQ(r->status, 200) << r->body;
  return Body(r)["data"].value("deployId", "");
}

TEST(Auth, EveryRefusalAndTheBodyLimit) {
  Served s;
  ASSERT_NE(s.port, 0);
  Client c = s.NewClient();
  Token other(base::crypto::GenerateEncryptionKey().value());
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
      {"lower-case bearer", "bearer " + base::core::Base64Encode(sealed(c.token, c.token.Bytes())), 403,
       "invalid token format, missing Bearer prefix"},
      {"two blanks", "Bearer  " + base::core::Base64Encode(sealed(c.token, c.token.Bytes())), 403,
       "illegal base64 data at input byte 80"},
      {"no blank", "Bearer" + base::core::Base64Encode(sealed(c.token, c.token.Bytes())), 403,
       "invalid token format, missing Bearer prefix"},
      // Header values lose their trailing blanks on the way in.
      {"Bearer and nothing", "Bearer ", 403, "invalid token format, missing Bearer prefix"},
      {"not base64", "Bearer abc$", 403, "illegal base64 data at input byte 3"},
      {"too short", "Bearer " + base::core::Base64Encode("short"), 403, "ciphertext too short"},
      {"other key", "Bearer " + base::core::Base64Encode(sealed(other, c.token.Bytes())), 403,
       "cipher: message authentication failed"},
      {"other value", "Bearer " + base::core::Base64Encode(sealed(c.token, other.Bytes())), 403,
       "invalid authorization token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    httplib::Headers h;
    if (tc.header) h.emplace("Authorization", *tc.header);
    auto r = c.http->Get("/api/deploy/versions", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(Body(r), json({{"error", {{"message", tc.message}, {"errCode", 5}}}}));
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
  // An oversized body is refused before its header is looked at: it is
  // never read.
  r = c.http->Post("/api/deploy/clusters", std::string(5242881, 'x'), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(Body(r)["error"]["errCode"], 13);
}

// A captured request cannot be sent again, in whole or in part, and a
// request that changes state cannot go without a sealed body.
TEST(Auth, EachHeaderAndBodyPassOnceAndChangesNeedABody) {
  std::atomic<int> runs{0};
  Served s([&](const ops::cluster_config::ClusterConfig&, base::io::Manager&) -> base::core::Error {
    ++runs;
    return {};
  });
  Client c = s.NewClient();
  auto refused = [](const httplib::Result& r, const std::string& message) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(Body(r), json({{"error", {{"message", message}, {"errCode", 5}}}}));
  };

  auto header = c.Auth();
  auto first = c.http->Get("/api/deploy/versions", header);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;
  refused(c.http->Get("/api/deploy/versions", header), "authorization header already used");
  refused(c.http->Get("/api/deploy/clusters/123e4567-e89b-12d3-a456-426614174000", header),
          "authorization header already used");

  header = c.Auth();
  std::string body = c.Seal("{}");
  auto started = c.http->Post("/api/deploy/clusters", header, body, "text/plain");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  refused(c.http->Post("/api/deploy/clusters", header, body, "text/plain"), "authorization header already used");
  refused(c.http->Post("/api/deploy/clusters", c.Auth(), body, "text/plain"), "request body already used");
  std::string id = Body(started)["data"]["deployId"];
  WaitFor(c, id, Finished);
  EXPECT_EQ(runs.load(), 1);

  for (const std::string& path : {std::string("/api/deploy/clusters"), "/api/deploy/clusters/" + id + "/stdin",
                                  std::string("/api/deploy/vistrel")}) {
    SCOPED_TRACE(path);
    refused(c.http->Post(path.c_str(), c.Auth(), "", "text/plain"), "encrypted request body missing");
  }
  EXPECT_EQ(runs.load(), 1);
  // Reading needs no body.
  auto read = c.Get("/api/deploy/clusters/" + id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
}

TEST(Versions, FilteredSortedAndTheirFailures) {
  Served s;
  Client c = s.NewClient();
  struct Case {
    std::string name;
    HTTPAnswer answer;
    int status;
    json want;
  };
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

TEST(Runs, PromptsAnswersAndFinalStatus) {
  Script script;
  Served s([&](const ops::cluster_config::ClusterConfig& c, base::io::Manager& io) -> base::core::Error {
    io.Write("plan <b>\n").Ignore();
    auto pw = io.PromptPassword("sudo password for h1");
    if (!pw.ok()) return pw.error();
    {
      std::lock_guard lock(script.mu);
      script.answers.push_back(*pw);
    }
    for (int i = 0; i < 7; ++i) {
      auto line = io.Readline();
      if (!line.ok()) return line.error();
      std::lock_guard lock(script.mu);
      script.answers.push_back(*line);
    }
    if (c.RootPassword) return base::core::Errorf("failed with {} and {}", *c.RootPassword, pw->substr(0, 2));
    return {};
  });
  Client c = s.NewClient();
  std::string id = Start(c, R"({"root_password":"rootpw"})");
  ASSERT_FALSE(id.empty());

  auto rec = WaitFor(c, id, Blocked);
  EXPECT_EQ(rec["status"]["stdinBlockedType"], "password");
  EXPECT_EQ(rec["logChunks"][0]["output"], "plan <b>\n");
  EXPECT_EQ(rec["logChunks"][0]["source"], "stdout");
  EXPECT_TRUE(rec["logChunks"][0]["timestamp"].is_number_integer());
  EXPECT_EQ(rec["logChunks"][1]["output"], "sudo password for h1: ");

  auto answer = [&](const std::string& run, std::string_view body, int want_status) {
    auto r = c.Post("/api/deploy/clusters/" + run + "/stdin", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, want_status) << r->body;
    if (want_status == 200) EXPECT_EQ(r->body, "{\"data\":{}}\n");
  };
  // Another run executes beside this one, with a prompt of its own.
  std::string second = Start(c, R"({"root_password":"other"})");
  ASSERT_FALSE(second.empty());
  ASSERT_NE(second, id);
  WaitFor(c, second, Blocked);
  answer(second, "pw-second", 200);

  answer(id, "pw-secret", 200);
  WaitFor(c, id, [](const json& r) { return Blocked(r) && r["status"]["stdinBlockedType"] == "text"; });
  // From 1 MiB on, the first 1 MiB and a line feed reach the run, and the
  // answer says the rest did not.
  for (size_t size : {size_t(1048576), size_t(1048577)}) {
    auto big = c.Post("/api/deploy/clusters/" + id + "/stdin", std::string(size, 'y'));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(Body(big)["error"], json({{"message", "failed to fully copy input: too long"}, {"errCode", 9}}));
  }
  answer(id, "y", 200);
  answer(id, "y\n", 200);  // "y" and an empty line
  answer(id, "", 200);
  answer(id, std::string(1048575, 'z'), 200);

  rec = WaitFor(c, id, Finished);
  EXPECT_THAT(rec["status"]["errorMessage"].get<std::string>(), ::testing::MatchesRegex("failed with \\*+ and pw"));
  rec["status"].erase("errorMessage");
  EXPECT_EQ(rec["status"], json({{"state", "error"}, {"stdinBlocked", false}, {"stdinBlockedType", "text"}}));
  {
    std::lock_guard lock(script.mu);
    std::vector<std::string> mine;
    for (const auto& a : script.answers) {
      if (a != "pw-second\n") mine.push_back(a);
    }
    EXPECT_EQ(mine, (std::vector<std::string>{"pw-secret\n", std::string(1048576, 'y') + "\n",
                                              std::string(1048576, 'y') + "\n", "y\n", "y\n", "\n", "\n",
                                              std::string(1048575, 'z') + "\n"}));
  }
  // The run's answers are secrets of its manager.
  EXPECT_THAT(rec.dump(), Not(HasSubstr("pw-secret")));
  // A finished run reads no more: the input fails at once.
  auto late = c.Post("/api/deploy/clusters/" + id + "/stdin", "y");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 500);
  EXPECT_EQ(Body(late)["error"], json({{"message", "io: read/write on closed pipe"}, {"errCode", 7}}));
  // The second run is still waiting for its next line.
  EXPECT_TRUE(Blocked(WaitFor(c, second, Blocked)));
}

// Once an answer's request has returned, no poll sees the answered prompt
// still waiting, however long the run takes to come back from its read.
TEST(Runs, AnAnsweredPromptNoLongerWaitsOnceItsAnswerReturns) {
  std::promise<void> back;
  auto back_later = back.get_future().share();
  Script script;
  Served s([&](const ops::cluster_config::ClusterConfig&, base::io::Manager& io) -> base::core::Error {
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
  WaitFor(c, id, Blocked);

  auto r = c.Post("/api/deploy/clusters/" + id + "/stdin", "y");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto rec = c.Get("/api/deploy/clusters/" + id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(Body(rec)["data"]["status"]["stdinBlocked"], false) << rec->body;
  back.set_value();
  WaitFor(c, id, Finished);
  std::lock_guard lock(script.mu);
  EXPECT_EQ(script.answers, std::vector<std::string>{"y\n"});
}

// Two answers sent while the run is not reading: the second waits for its
// turn, and the run gets each whole, one per line.
TEST(Runs, ASecondAnswerWaitsForItsTurn) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Script script;
  Served s([&](const ops::cluster_config::ClusterConfig&, base::io::Manager& io) -> base::core::Error {
    released.wait();
    for (int i = 0; i < 2; ++i) {
      auto line = io.Readline();
      if (!line.ok()) return line.error();
      std::lock_guard lock(script.mu);
      script.answers.push_back(*line);
    }
    return {};
  });
  Client c = s.NewClient();
  std::string id = Start(c);
  ASSERT_FALSE(id.empty());
  std::vector<std::future<httplib::Result>> sent;
  for (const char* answer : {"first", "second"}) {
    std::string sealed = c.Seal(answer);
    httplib::Headers auth = c.Auth();
    sent.push_back(std::async(std::launch::async, [&s, sealed, auth, id] {
      httplib::Client one("127.0.0.1", s.port);
      one.set_read_timeout(20, 0);
      return one.Post(("/api/deploy/clusters/" + id + "/stdin").c_str(), auth, sealed, "text/plain");
    }));
  }
  // Both are on their way before the run reads (a refused one would be
  // back by now).
  std::this_thread::sleep_for(300ms);
  release.set_value();
  for (auto& f : sent) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  WaitFor(c, id, Finished);
  std::lock_guard lock(script.mu);
  EXPECT_THAT(script.answers, ::testing::UnorderedElementsAre("first\n", "second\n"));
}

// Without an ID for a new run no record is made, and the refusal carries no
// code that the API's table lacks: it is the server's own, outside the
// envelope.
// Every run's record comes back with its own ID, whatever its state.
TEST(Runs, AllRecordsEachWithItsID) {
  DeployRegistry registry;
  EXPECT_TRUE(registry.GetAllRecords().empty());
  std::map<base::crypto::UUID, std::string> want;  // the ID, the run's error ("" for none)
  for (const std::string error : {"", "no host answered"}) {
    auto made = registry.NewRecord();
    ASSERT_TRUE(made.ok()) << made.error().Message();
    registry.Start(made->first, made->second, ops::cluster_config::ClusterConfig{},
                   [error](const ops::cluster_config::ClusterConfig&, const std::shared_ptr<base::io::Manager>&) {
                     return error.empty() ? base::core::Error() : base::core::MakeError(error);
                   });
    want[made->second] = error;
  }
  ASSERT_TRUE(
      registry.WaitRuns(base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(60)).first));
  std::vector<RecordUUID> all = registry.GetAllRecords();
  ASSERT_EQ(all.size(), 2u);
  for (const RecordUUID& r : all) {
    ASSERT_EQ(want.count(r.UUID), 1u) << base::crypto::FormatUUID(r.UUID);
    const std::string& error = want[r.UUID];
    EXPECT_EQ(r.Record.Status.State, error.empty() ? ClusterState::Success : ClusterState::Error);
    EXPECT_EQ(r.Record.Status.ErrorMessage, error);
    want.erase(r.UUID);
  }
}

TEST(Runs, WithoutAnIDNoRecordAndNoCodeOutsideTheTable) {
  model::env::Env env;
  auto log = std::make_shared<base::core::StringWriter>();
  auto io = base::io::NewManager(std::make_shared<base::core::StringReader>(""), log, log);
  io->SetVerbosity(1);
  DeployRegistry registry([]() -> base::core::Result<base::crypto::UUID> {
    return base::core::MakeError("cannot draw a deploy ID: no entropy");
  });
  APIOptions o;
  o.Registry = &registry;
  o.AuthToken = Token(base::crypto::GenerateEncryptionKey().value());
  o.Setup = [](const ops::cluster_config::ClusterConfig&, const std::shared_ptr<base::io::Manager>&) {
    return base::core::Error();
  };
  httplib::Server server;
  HandleAPI(server, *io, o, true);
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  Client c{o.AuthToken, std::make_unique<httplib::Client>("127.0.0.1", port)};
  auto r = c.Post("/api/deploy/clusters", "{}");
  server.stop();
  serving.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "cannot draw a deploy ID: no entropy\n");
  EXPECT_THAT(log->str(), HasSubstr("cannot draw a deploy ID: no entropy"));
}

TEST(Runs, IDFormsBadDescriptionsAndAnEmptyRecord) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Served s([released](const ops::cluster_config::ClusterConfig&, base::io::Manager&) -> base::core::Error {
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
  ASSERT_EQ(id.size(), 36u);
  // Right after creation: no chunks, running, not blocked.
  r = c.Get("/api/deploy/clusters/" + id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"data\":{\"status\":{\"state\":\"running\",\"stdinBlocked\":false,\"stdinBlockedType\":\"text\"}}}\n");

  std::string upper = id;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  std::string bare;
  for (char ch : id) {
    if (ch != '-') bare += ch;
  }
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
  for (const Case& tc : std::vector<Case>{
           {"123", 400, {{"message", "invalid UUID length: 3"}, {"errCode", 3}}},
           {"urn:uuix:" + id, 400, {{"message", "invalid urn prefix: \"urn:uuix:\""}, {"errCode", 3}}},
           {"X23E4567-E89B-12D3-A456-426614174000", 400, {{"message", "invalid UUID format"}, {"errCode", 3}}},
           {"123E4567-E89B-12D3-A456-426614174000", 404,
            {{"message", "no deploy found with id 123e4567-e89b-12d3-a456-426614174000"}, {"errCode", 2}}},
       }) {
    SCOPED_TRACE(tc.id);
    for (bool input : {false, true}) {
      auto got = input ? c.Post("/api/deploy/clusters/" + tc.id + "/stdin", "y") : c.Get("/api/deploy/clusters/" + tc.id);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, tc.status);
      EXPECT_EQ(Body(got)["error"], tc.error);
    }
  }
  release.set_value();
  auto rec = WaitFor(c, id, Finished);
  EXPECT_EQ(rec["status"], json({{"state", "success"}, {"stdinBlocked", false}, {"stdinBlockedType", "text"}}));
}

// Gunzips or inflates (zlib format) `data`.
std::string Inflate(const std::string& data, bool gzip) {
  z_stream zs{};
  inflateInit2(&zs, gzip ? 15 + 16 : 15);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<not a stream>";
}

TEST(Routes, FallThroughPackedFilesAndTheIndexPage) {
  Served s(nullptr, nullptr, IndexVars{"2030-01-02T03:04Z", "http://x\"</script><script>alert(1)</script>"});
  Client c = s.NewClient();
  // Every unrouted path and method gets the page, without a header.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"}, {"GET", "/api/deploy/clusters"}, {"GET", "/api/deploy/nothing"}, {"POST", "/deep/path"},
           {"DELETE", "/api/deploy/versions"}}) {
    SCOPED_TRACE(method + " " + path);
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
  const std::string file(GetStaticBox().Find("app.js").value());
  struct Case {
    std::string accept;
    std::string encoding;
  };
  for (const Case& tc : std::vector<Case>{{"gzip", "gzip"},
                                          {"deflate", "deflate"},
                                          {"gzip, deflate, br", "gzip"},
                                          {"br", ""},
                                          {"gzip;q=0, deflate", "deflate"},
                                          {"", ""}}) {
    SCOPED_TRACE(tc.accept);
    httplib::Headers h;
    if (!tc.accept.empty()) h.emplace("Accept-Encoding", tc.accept);
    c.http->set_decompress(false);
    auto r = c.http->Get("/dist/app.js", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value_count("Content-Encoding"), tc.encoding.empty() ? 0u : 1u);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), tc.encoding);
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
    EXPECT_THAT(r->body, Not(HasSubstr("errCode")));
  }
  auto r = c.Get("/api/deploy/versions");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Vistrel, ForwardedAsItComesOr502) {
  httplib::Server upstream;
  std::string seen_body, seen_path;
  std::atomic<int> hits{0};
  upstream.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    seen_body = req.body;
    seen_path = req.target;
    res.status = 201;
    res.set_header("X-Upstream", "yes");
    res.set_content("{\"rows\":[\"<a>\"]}", "application/x-custom");
  });
  int up_port = upstream.bind_to_any_port("127.0.0.1");
  std::thread up([&] { upstream.listen_after_bind(); });
  std::string location = fmt::format("http://127.0.0.1:{}/api", up_port);
  Served s(nullptr, nullptr, IndexVars{"2030-01-02T03:04Z", location});
  Client c = s.NewClient();
  auto url = location + "/v1/query?x=1";
  auto r = c.Post("/api/deploy/vistrel", json({{"vistrelApiLocation", url}, {"OriginalRequest", "SELECT 1"}}).dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  // The body and its type pass; the instance's other fields stay behind.
  EXPECT_FALSE(r->has_header("X-Upstream"));
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/x-custom");
  EXPECT_EQ(r->body, "{\"rows\":[\"<a>\"]}");
  EXPECT_EQ(seen_body, "SELECT 1");
  EXPECT_EQ(seen_path, "/api/v1/query?x=1");

  // Nothing outside the location is asked: the server is no open proxy.
  for (const std::string& outside : {fmt::format("http://127.0.0.1:{}/admin", up_port),
                                     fmt::format("http://127.0.0.1:{}/apix", up_port),
                                     fmt::format("http://127.0.0.1:{}/api/../admin", up_port),
                                     fmt::format("http://127.0.0.1:{}@127.0.0.1:{}/api", up_port, up_port)}) {
    SCOPED_TRACE(outside);
    r = c.Post("/api/deploy/vistrel", json({{"vistrelApiLocation", outside}, {"originalRequest", "x"}}).dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(Body(r)["error"]["errCode"], 11);
    EXPECT_THAT(Body(r)["error"]["message"].get<std::string>(), ::testing::StartsWith("error creating request: "));
  }
  EXPECT_EQ(hits.load(), 1);
  upstream.stop();
  up.join();

  r = c.Post("/api/deploy/vistrel", json({{"vistrelApiLocation", url}, {"originalRequest", ""}}).dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(Body(r)["error"]["errCode"], 12);
  r = c.Post("/api/deploy/vistrel", "{\"vistrelApiLocation\": 3}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Body(r)["error"]["errCode"], 10);
  r = c.Post("/api/deploy/vistrel", "{\"vistrelApiLocation\": \"::nope\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(Body(r)["error"]["errCode"], 11);

  // Without a location nothing is forwarded.
  Served none;
  Client n = none.NewClient();
  r = n.Post("/api/deploy/vistrel", json({{"vistrelApiLocation", url}, {"originalRequest", ""}}).dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(Body(r)["error"], json({{"message", "error creating request: no vistrel location is configured "
                                                "(--vistrel-location)"},
                                    {"errCode", 11}}));
}

// The vistrel instance's answer is taken up to its bounds: one larger than
// the bound (5 MiB, chunked, and then nothing, so that only the UI's own
// bound can end it before its time) and one that drips past the whole
// answer's time are cut off and answered 502 naming the bound; one within
// both passes whole.
TEST(Vistrel, AnAnswerIsBoundedInSizeAndTime) {
  tests::support::HttpsDouble upstream(tests::support::CertFiles{});
  ASSERT_EQ(upstream.Start(), "");
  using Reply = tests::support::HttpsDouble::Reply;
  upstream.Answer([](const tests::support::HttpsDouble::Request& r) -> std::optional<Reply> {
    if (r.path == "/api/large") return Reply{.body = std::string(1 << 20, 'x'), .repeat = 5, .hold = true};
    if (r.path == "/api/drip") return Reply{.body = std::string(4096, 'x'), .pause = 100ms, .piece = 64};
    if (r.path == "/api/fits") return Reply{.body = std::string(3 << 20, 'y'), .content_type = "text/csv"};
    return std::nullopt;
  });
  const std::string location = upstream.URL("/api");
  Served s(
      nullptr,
      [](Config& c) {
        c.Vistrel.AnswerBytes = 4 << 20;
        c.Vistrel.Whole = 2s;
      },
      IndexVars{"2030-01-02T03:04Z", location});
  Client c = s.NewClient();
  auto ask = [&](const std::string& path) {
    return c.Post("/api/deploy/vistrel",
                  json({{"vistrelApiLocation", location + path}, {"originalRequest", "q"}}).dump());
  };
  struct Case {
    const char* path;
    const char* cut;
  };
  for (const Case& tc :
       {Case{"/large", "the answer is larger than 4194304 bytes"}, Case{"/drip", "no whole answer within 2s"}}) {
    SCOPED_TRACE(tc.path);
    auto r = ask(tc.path);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(Body(r)["error"],
              json({{"message", fmt::format("Post \"{}\": {}", location + tc.path, tc.cut)}, {"errCode", 12}}));
  }
  auto r = ask("/fits");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv");
  EXPECT_EQ(r->body, std::string(3 << 20, 'y'));
}

TEST(Vistrel, OnlyAddressesUnderTheLocation) {
  struct Case {
    std::string location, address;
    std::string target;  // empty: refused
  };
  for (const Case& tc : std::vector<Case>{
           {"http://127.0.0.1:8081", "http://127.0.0.1:8081/api/v2/q?a=b", "/api/v2/q?a=b"},
           {"http://127.0.0.1:8081/", "http://127.0.0.1:8081", "/"},
           {"HTTP://Vistrel.Example:80/ui/", "http://vistrel.example/ui/x", "/ui/x"},
           {"https://v.example", "https://v.example:443/a", "/a"},
           {"http://v.example/ui", "http://v.example/ui", "/ui"},
           {"http://v.example/ui", "http://v.example/uix", ""},
           {"http://v.example/ui", "http://v.example/ui/%2e%2E/admin", ""},
           {"http://v.example/ui", "http://v.example/ui/%2e%2e%2fadmin", ""},
           {"http://v.example/ui", "http://v.example/ui/./x", ""},
           {"http://v.example", "https://v.example/", ""},
           {"http://v.example", "http://v.example:8080/", ""},
           {"http://v.example", "http://v.example.evil/", ""},
           {"http://v.example", "http://evil@v.example/", ""},
           {"http://v.example", "http://v.example/#x", ""},
           {"http://v.example", "ftp://v.example/", ""},
           {"", "http://v.example/", ""},
           {"not an address", "http://v.example/", ""},
       }) {
    SCOPED_TRACE(tc.location + " " + tc.address);
    auto got = VistrelTarget(tc.location, tc.address);
    if (tc.target.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, tc.target);
    }
  }
}

TEST(Shutdown, ByTimeToLiveInterruptAndAfterSuccess) {
  // A time-to-live of zero stops the server before it listens (here it is
  // slow to start: it listens only once the stop has been said): that stop
  // must still end it.
  {
    Served s(nullptr, [](Config& c) { c.ServerTTL = 0s; }, {"2030-01-02T03:04Z", ""}, [](Served& self) {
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
    ASSERT_EQ(s.done.wait_for(300ms), std::future_status::timeout);
    s.interrupts->Send(2);
    ASSERT_EQ(s.done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(s.done.get());
    EXPECT_THAT(s.log->str(), Not(HasSubstr("Terminating")));
  }
  {
    Served s([](const ops::cluster_config::ClusterConfig&, base::io::Manager&) { return base::core::Error(); },
             [](Config& c) { c.AfterSuccessTTL = 300ms; });
    Client c = s.NewClient();
    std::string id = Start(c);
    ASSERT_EQ(s.done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(s.done.get());
    EXPECT_THAT(s.log->str(), HasSubstr("Terminating due to server time-to-live expiration"));
  }
}

// The stop waits for no run: a run still waiting for an answer when the
// time-to-live ends has its input closed, and the server's new runs are
// never refused.
TEST(Shutdown, ATimerDuringARunDoesNotWaitForIt) {
  std::promise<base::core::Error> read;
  auto read_ended = read.get_future();
  Served s(
      [&](const ops::cluster_config::ClusterConfig&, base::io::Manager& io) -> base::core::Error {
        auto line = io.Readline();
        read.set_value(line.ok() ? base::core::Error() : line.error());
        return line.ok() ? base::core::Error() : line.error();
      },
      [](Config& c) { c.ServerTTL = 1500ms; });
  Client c = s.NewClient();
  std::string id = Start(c);
  ASSERT_FALSE(id.empty());
  WaitFor(c, id, Blocked);
  ASSERT_EQ(s.done.wait_for(15s), std::future_status::ready);
  EXPECT_FALSE(s.done.get());
  ASSERT_EQ(read_ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(read_ended.get());
  std::string out = s.out->str();
  EXPECT_THAT(out, HasSubstr("Closing connections\n"));
  EXPECT_THAT(out, Not(HasSubstr("Waiting for deploy")));
  EXPECT_THAT(out, Not(HasSubstr("HTTP server Shutdown")));
}

// A raw client of the server on loopback.
struct Peer {
  int fd = -1;
  explicit Peer(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  bool Send(std::string_view data) const {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
  }
  // One answer with a Content-Length (status line, headers and body),
  // waiting at most `wait`; what came when it ends early.
  std::string Answer(std::chrono::milliseconds wait) const {
    std::string got;
    auto until = std::chrono::steady_clock::now() + wait;
    size_t want = std::string::npos;
    while (got.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
      size_t end = got.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t at = got.find("Content-Length: ");
        size_t length = at < end ? std::stoul(got.substr(at + 16)) : 0;
        want = end + 4 + length;
      }
    }
    return got;
  }
  // What the server sent until it closed the connection, waiting at most
  // `wait`; nullopt while it is still open.
  std::optional<std::string> Closed(std::chrono::milliseconds wait = 0ms) const {
    std::string got;
    auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
      pollfd p{fd, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (::poll(&p, 1, int(std::max<int64_t>(0, left.count()))) <= 0) return std::nullopt;
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, size_t(n));
    }
  }
};

TEST(TLS, ServesWithTheCertificateAndRefusesABadPair) {
  tests::support::TempDir dir;
  tests::support::TestCA ca(dir.path());
  ASSERT_EQ(ca.error(), "");
  auto cert = ca.Issue("server");
  Served s(nullptr, [&](Config& c) {
    c.HTTPSCertificateFile = cert.cert;
    c.HTTPSCertificateKeyFile = cert.key;
    c.Limits.Headers = 2s;
  });
  ASSERT_NE(s.port, 0);
  // Peers that never begin their handshake delay no one and are closed.
  std::vector<std::unique_ptr<Peer>> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(std::make_unique<Peer>(s.port));
  httplib::SSLClient https("127.0.0.1", s.port);
  https.set_ca_cert_path(ca.ca_file().c_str());
  https.enable_server_certificate_verification(true);
  https.set_read_timeout(5, 0);
  Client c{s.config.AuthToken, nullptr};
  auto r = https.Get("/api/deploy/versions", c.Auth());
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  https.stop();
  for (auto& p : silent) EXPECT_TRUE(p->Closed(15s));
  EXPECT_THAT(s.out->str(), HasSubstr("HTTPS configuration detected, serving with HTTPS\nPlease open https://localhost:"));
  s.Stop();
  EXPECT_FALSE(s.done.get());

  auto other = ca.Issue("other");
  Served bad(nullptr, [&](Config& c) {
    c.HTTPSCertificateFile = cert.cert;
    c.HTTPSCertificateKeyFile = other.key;
  });
  ASSERT_EQ(bad.done.wait_for(5s), std::future_status::ready);
  base::core::Error err = bad.done.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), fmt::format("cannot load the HTTPS certificate \"{}\" and key \"{}\": the key is not the "
                                       "certificate's",
                                       cert.cert, other.key));
  EXPECT_EQ(bad.port, 0);
}

// The certificate and the key are read through the bounded reader and
// handed to OpenSSL as text: a pipe (the shell's <(...)) whose writer comes
// serves as a file does (here the certificate and the chain after it), and
// a file without end is refused at the bound, before the port is bound.
TEST(TLS, TheFilesAreReadWithinTheirBoundAPipeToo) {
  tests::support::TempDir dir;
  tests::support::TestCA ca(dir.path());
  ASSERT_EQ(ca.error(), "");
  auto cert = ca.Issue("server");
  const std::string fifo = dir.path() + "/cert.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string chain =
      *base::fs::ReadFile(*base::fs::NewOsFs(), cert.cert) + *base::fs::ReadFile(*base::fs::NewOsFs(), ca.ca_file());
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    (void)!::write(fd, chain.data(), chain.size());
    ::close(fd);
  });
  {
    Served s(nullptr, [&](Config& c) {
      c.HTTPSCertificateFile = fifo;
      c.HTTPSCertificateKeyFile = cert.key;
    });
    writer.join();
    ASSERT_NE(s.port, 0) << (s.done.valid() ? s.done.get().Message() : "");
    httplib::SSLClient https("127.0.0.1", s.port);
    https.set_ca_cert_path(ca.ca_file());
    https.enable_server_certificate_verification(true);
    Client c{s.config.AuthToken, nullptr};
    auto r = https.Get("/api/deploy/versions", c.Auth());
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  Served endless(nullptr, [&](Config& c) {
    c.HTTPSCertificateFile = "/dev/zero";
    c.HTTPSCertificateKeyFile = cert.key;
  });
  ASSERT_EQ(endless.done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(endless.done.get().Message(),
            "cannot read the HTTPS certificate \"/dev/zero\": /dev/zero is larger than 16 MiB, more than such a file "
            "may hold");
  EXPECT_EQ(endless.port, 0);
}

// A pipe whose writer never comes holds the start only until the program's
// interrupt (which can't be undone: it is noted in a child process).
TEST(TLSDeathTest, APipeWithoutAWriterEndsAtTheInterrupt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tests::support::TempDir dir;
  tests::support::TestCA ca(dir.path());
  ASSERT_EQ(ca.error(), "");
  auto cert = ca.Issue("server");
  const std::string fifo = dir.path() + "/key.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        // Opened and waited on, as a FIFO's reader does.
        std::thread interrupt([&] {
          for (int i = 0; i < 1000 && !tests::support::OpenHere(fifo); ++i) std::this_thread::sleep_for(10ms);
          base::core::NoteInterrupt();
        });
        Served s(nullptr, [&](Config& c) {
          c.HTTPSCertificateFile = cert.cert;
          c.HTTPSCertificateKeyFile = fifo;
        });
        interrupt.join();
        bool ended = s.done.wait_for(20s) == std::future_status::ready;
        ended = ended && s.done.get().Is(base::core::ErrInterrupted);
        // _Exit runs no destructor: the child's own directory goes here.
        std::error_code ec;
        std::filesystem::remove_all(dir.path(), ec);
        std::_Exit(ended ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Listen, ASecondServerOnThePortFails) {
  Served first;
  ASSERT_NE(first.port, 0);
  Served second(nullptr, [&](Config& c) { c.Port = first.port; });
  ASSERT_EQ(second.done.wait_for(10s), std::future_status::ready);
  base::core::Error err = second.done.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), fmt::format("port {} is in use", first.port));
  EXPECT_THAT(second.out->str(), Not(HasSubstr("Listening on")));
  // Every request still reaches the first one.
  Client c = first.NewClient();
  for (int i = 0; i < 8; ++i) {
    auto r = c.Get("/api/deploy/versions");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// The stop closes the port at once and lets an answer in the making
// finish; a further interrupt closes that connection too.
TEST(Shutdown, ABusyAnswerFinishesUnlessInterruptedAgain) {
  for (bool again : {false, true}) {
    SCOPED_TRACE(again ? "interrupted again" : "one interrupt");
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> entered{false};
    httplib::Server upstream;
    upstream.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
      entered = true;
      released.wait_for(20s);
      res.status = 201;
      res.set_content("done", "text/plain");
    });
    int up_port = upstream.bind_to_any_port("127.0.0.1");
    std::thread up([&] { upstream.listen_after_bind(); });
    std::string location = fmt::format("http://127.0.0.1:{}", up_port);
    Served s(nullptr, nullptr, IndexVars{"2030-01-02T03:04Z", location});
    Client c = s.NewClient();
    auto answer = std::async(std::launch::async, [&] {
      return c.Post("/api/deploy/vistrel", json({{"vistrelApiLocation", location + "/q"}, {"originalRequest", ""}}).dump());
    });
    for (int i = 0; i < 1000 && !entered; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(entered);
    s.interrupts->Send(2);
    for (int i = 0; i < 1000 && s.out->str().find("Closing connections") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // No new connection is taken any more.
    httplib::Client late("127.0.0.1", s.port);
    late.set_connection_timeout(2, 0);
    EXPECT_FALSE(late.Get("/"));
    if (again) {
      s.interrupts->Send(2);
      for (int i = 0; i < 1000 && s.out->str().find("HTTP server Shutdown: ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_EQ(s.done.wait_for(0s), std::future_status::timeout) << "the stop did not wait for the answer";
    release.set_value();
    auto r = answer.get();
    ASSERT_EQ(s.done.wait_for(15s), std::future_status::ready);
    EXPECT_FALSE(s.done.get());
    if (again) {
      EXPECT_FALSE(r) << "the busy connection outlived a second interrupt";
      EXPECT_THAT(s.out->str(), HasSubstr("HTTP server Shutdown: context canceled\n"));
    } else {
      ASSERT_TRUE(r) << httplib::to_string(r.error());
      EXPECT_EQ(r->status, 201);
      EXPECT_EQ(r->body, "done");
      EXPECT_THAT(s.out->str(), Not(HasSubstr("HTTP server Shutdown")));
    }
    upstream.stop();
    up.join();
  }
}

// Peers that connect and say nothing, or drip their headers or their body,
// hold no thread that the others need, and are closed by their deadlines;
// past the bound on connections, a new one is turned away at once.
TEST(Connections, SlowPeersNeitherDelayNorBlockTheOthers) {
  Served s(nullptr, [](Config& c) {
    c.Limits.Headers = 3s;
    c.Limits.Body = 3s;
    c.Limits.Idle = 3s;
    c.Limits.MaxConnections = 48;
  });
  ASSERT_NE(s.port, 0);
  std::vector<std::unique_ptr<Peer>> idle, headers, body;
  for (int i = 0; i < 14; ++i) {
    idle.push_back(std::make_unique<Peer>(s.port));
    headers.push_back(std::make_unique<Peer>(s.port));
    body.push_back(std::make_unique<Peer>(s.port));
    ASSERT_GE(idle.back()->fd, 0);
    ASSERT_TRUE(headers.back()->Send("GET /api/deploy/versions HTTP/1.1\r\nHost: localhost\r\nX-Slow: "));
    ASSERT_TRUE(
        body.back()->Send("POST /api/deploy/clusters HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4096\r\n\r\n"));
  }
  // The drip: one byte per peer every 100 ms, until the server has closed
  // them all (or 20 s have passed).
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    for (int round = 0; round < 200 && dripping; ++round) {
      for (auto* group : {&headers, &body}) {
        for (auto& p : *group) (void)p->Send("a");
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  // Meanwhile others are served at once: well within the time the slow
  // peers are allowed, before any of them was closed.
  Client c = s.NewClient();
  c.http->set_read_timeout(3, 0);
  c.http->set_connection_timeout(3, 0);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto r = c.Get("/api/deploy/versions");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  for (auto* group : {&idle, &headers, &body}) {
    for (auto& p : *group) EXPECT_FALSE(p->Closed());
  }
  // Then each slow peer is closed by its deadline.
  for (auto* group : {&idle, &headers, &body}) {
    for (auto& p : *group) {
      EXPECT_TRUE(p->Closed(15s)) << "a slow peer is still connected";
    }
  }
  dripping = false;
  drip.join();
}

// The resident memory of this process, which serves the tests' servers.
size_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  size_t pages = 0, resident = 0;
  if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// `body` as chunks of `chunk` bytes, with the last chunk.
std::string Chunked(std::string_view body, size_t chunk) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += chunk) {
    auto part = body.substr(at, chunk);
    out += fmt::format("{:x}\r\n", part.size());
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The status line of what the server sent until it closed the connection.
std::string StatusLine(const std::optional<std::string>& got) {
  if (!got) return "(still open)";
  return got->substr(0, got->find("\r\n"));
}

// A body's bound holds whatever its framing: with a length, chunked (in big
// or in small chunks) or running to the end of the connection, a body that
// reaches the limit is refused as a Content-Length one is, before the token
// is looked at, and one within it is read and checked as usual.
TEST(Connections, EveryBodyFramingHasTheSameBound) {
  Served s;
  ASSERT_NE(s.port, 0);
  Client c = s.NewClient();
  enum class Framing { Length, BigChunks, SmallChunks, ToTheEnd };
  const size_t overhead = 28;
  for (Framing framing : {Framing::Length, Framing::BigChunks, Framing::SmallChunks, Framing::ToTheEnd}) {
    for (size_t size : {size_t(5242879), size_t(5242880), size_t(5242881), size_t(6000000)}) {
      for (bool token : {true, false}) {
        SCOPED_TRACE(fmt::format("framing {} size {} token {}", int(framing), size, token));
        std::string body = c.Seal(std::string(size - overhead, 'x'));
        std::string head = "POST /api/deploy/clusters HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
        if (token) head += "Authorization: " + c.Auth().begin()->second + "\r\n";
        switch (framing) {
          case Framing::Length: head += fmt::format("Content-Length: {}\r\n\r\n", body.size()); break;
          case Framing::BigChunks:
            head += "Transfer-Encoding: chunked\r\n\r\n";
            body = Chunked(body, 1 << 20);
            break;
          case Framing::SmallChunks:
            head += "Transfer-Encoding: Chunked\r\n\r\n";
            body = Chunked(body, 1000);
            break;
          case Framing::ToTheEnd: head += "\r\n"; break;
        }
        Peer p(s.port);
        ASSERT_GE(p.fd, 0);
        ASSERT_TRUE(p.Send(head));
        (void)p.Send(body);  // the server may refuse before the end
        if (framing == Framing::ToTheEnd) ::shutdown(p.fd, SHUT_WR);
        auto got = p.Closed(20s);
        ASSERT_TRUE(got) << "no answer";
        auto envelope = json::parse(got->substr(std::min(got->size(), got->find("\r\n\r\n") + 4)), nullptr, false);
        if (!token && size < 5242880) {
          EXPECT_EQ(StatusLine(got), "HTTP/1.1 403 Forbidden");
          EXPECT_EQ(envelope["error"]["errCode"], 5) << *got;
        } else if (size < 5242880) {
          EXPECT_EQ(StatusLine(got), "HTTP/1.1 400 Bad Request");
          EXPECT_EQ(envelope["error"]["errCode"], 4) << *got;
        } else {
          EXPECT_EQ(StatusLine(got), "HTTP/1.1 413 Payload Too Large");
          EXPECT_EQ(envelope,
                    json({{"error", {{"message", "payload is too large, limit is 5242880 bytes"}, {"errCode", 13}}}}));
        }
      }
    }
  }
  // Outside the API the bound holds too: the page is not served for it.
  Peer p(s.port);
  ASSERT_TRUE(p.Send("POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"));
  (void)p.Send(Chunked(std::string(6000000, 'x'), 1 << 20));
  EXPECT_EQ(StatusLine(p.Closed(20s)), "HTTP/1.1 413 Payload Too Large");
  // Headers without an end are cut off too.
  Peer endless(s.port);
  ASSERT_TRUE(endless.Send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Long: "));
  std::string line(1 << 20, 'a');
  bool sending = true;
  for (int i = 0; i < 256 && sending; ++i) sending = endless.Send(line);
  EXPECT_FALSE(sending) << "256 MiB of one header line were taken";
  EXPECT_TRUE(endless.Closed(20s));
}

// A request is answered only under the server's own names (here its
// address, localhost and this machine's name), with any port: a page of
// another site whose name a browser was made to resolve here (DNS
// rebinding) reaches neither the pages nor the API, with the token or not.
TEST(Routes, OnlyItsOwnNamesAreAnswered) {
  Served s;
  ASSERT_NE(s.port, 0);
  Client c = s.NewClient();
  const std::string token = "Authorization: " + c.Auth().begin()->second + "\r\n";
  struct Case {
    std::string headers;
    std::string status;
  };
  const std::string port = std::to_string(s.port);
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", "HTTP/1.1 200 OK"},
      {"Host: localhost:" + port + "\r\n", "HTTP/1.1 200 OK"},
      {"Host: evil.example:" + port + "\r\n", "HTTP/1.1 421 Misdirected Request"},
      {"Host: evil.example:" + port + "\r\n" + token, "HTTP/1.1 421 Misdirected Request"},
      {"Host: 127.0.0.1:1\r\n", "HTTP/1.1 200 OK"},
      {"Host: 127.0.0.2:" + port + "\r\n", "HTTP/1.1 421 Misdirected Request"},
      {"", "HTTP/1.1 400 Bad Request"},
      {"Host: localhost\r\nHost: evil.example\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& tc : cases) {
    for (const char* path : {"/", "/api/deploy/versions"}) {
      SCOPED_TRACE(tc.headers + path);
      Peer p(s.port);
      ASSERT_TRUE(p.Send(std::string("GET ") + path + " HTTP/1.1\r\n" + tc.headers + "Connection: close\r\n\r\n"));
      auto got = p.Closed(20s);
      ASSERT_TRUE(got);
      std::string status = StatusLine(got);
      if (tc.status == "HTTP/1.1 200 OK" && std::string(path) != "/") {
        EXPECT_EQ(status, "HTTP/1.1 403 Forbidden");  // no token: refused by the API itself
      } else {
        EXPECT_EQ(status, tc.status) << *got;
      }
    }
  }
  EXPECT_TRUE(s.versions_asked.empty());
}

// Framing that two readers could take two ways (a proxy in front may) is
// answered 400 and the connection closed: what follows on it is never read
// as a request. Each case is one request with a second one behind it in
// the same bytes; a request framed plainly keeps the connection.
TEST(Connections, AmbiguousFramingIsRefusedAndClosesTheConnection) {
  Served s;
  ASSERT_NE(s.port, 0);
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", s.port);
  const std::string post = "POST /api/deploy/clusters HTTP/1.1\r\n" + host;
  const std::string next = "GET /api/deploy/versions HTTP/1.1\r\n" + host + "\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"a length and chunked", post + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"an unknown coding", post + "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
      {"a blank before the colon", post + "Transfer-Encoding : chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
      {"a coding after chunked", post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n"},
      {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"a folded coding", post + "X-A: b\r\n Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
      {"two lengths", post + "Content-Length: 0\r\nContent-Length: 5\r\n\r\nhello"},
      {"a length list", post + "Content-Length: 5, 6\r\n\r\nhello"},
      {"a signed length", post + "Content-Length: +5\r\n\r\nhello"},
      {"a bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nZZ\r\nhello\r\n0\r\n\r\n"},
      {"a prefixed chunk size", post + "Transfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n"},
      {"chunk data too long", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n"},
      {"a trailer field", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n"},
      {"a body on a GET", "GET /api/deploy/versions HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello"},
      {"a bare line feed", post + "X-A: b\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p(s.port);
    ASSERT_GE(p.fd, 0);
    ASSERT_TRUE(p.Send(c.request + next));
    auto got = p.Closed(20s);
    ASSERT_TRUE(got) << "the connection stayed open";
    EXPECT_EQ(StatusLine(got), "HTTP/1.1 400 Bad Request") << *got;
    EXPECT_THAT(*got, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(got->find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << *got;
  }
  // Plain framing, chunked or by length: both requests are answered on the
  // one connection, which stays open.
  Peer p(s.port);
  ASSERT_TRUE(p.Send(post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + post +
                     "Content-Length: 5\r\n\r\nhello" + next));
  // The answers may come in one read or in several.
  std::string answers;
  auto count = [&answers](std::string_view what) {
    size_t n = 0;
    for (size_t at = answers.find(what); at != std::string::npos; at = answers.find(what, at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 3 && count("HTTP/1.1 ") < 3; ++i) answers += p.Answer(20s);
  EXPECT_EQ(count("HTTP/1.1 403 Forbidden\r\n"), 3u) << answers;
  EXPECT_EQ(count("HTTP/1.1 "), 3u) << answers;
  EXPECT_FALSE(p.Closed(100ms));
}

// A peer that streams a chunked body without end, with no token, costs the
// server neither its memory nor more than the body's deadline.
TEST(Connections, AnEndlessChunkedBodyEndsAtItsDeadlineInBoundedMemory) {
  Served s(nullptr, [](Config& c) { c.Limits.Body = 2s; });
  ASSERT_NE(s.port, 0);
  Peer p(s.port);
  ASSERT_TRUE(p.Send("POST /api/deploy/clusters HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string(1 << 20, 'x'));
  const size_t before = ResidentBytes();
  size_t grown = 0, sent = 0;
  bool refused = false;
  for (int i = 0; i < 4096 && grown < (128u << 20) && !refused; ++i) {
    refused = !p.Send(chunk);
    if (!refused) sent += chunk.size();
    if (i % 16 == 0) grown = std::max(grown, ResidentBytes() - std::min(before, ResidentBytes()));
  }
  grown = std::max(grown, ResidentBytes() - std::min(before, ResidentBytes()));
  EXPECT_LT(grown, size_t(64) << 20) << "the server kept the body: " << (sent >> 20) << " MiB sent";
  EXPECT_TRUE(refused) << "the server still read after 4 GiB";
  std::cout << (sent >> 20) << " MiB sent, resident memory grown by " << (grown >> 20) << " MiB\n";
  // The refusal of the body's size, unless the peer was still sending when
  // the connection closed (its unread bytes then reset the connection).
  auto got = p.Closed(20s);
  ASSERT_TRUE(got) << "the server still reads the body";
  if (!got->empty()) {
    EXPECT_EQ(StatusLine(got), "HTTP/1.1 413 Payload Too Large");
  }
}

// A vistrel answer without a body goes back as one, at once; the server
// still stops on its interrupt.
TEST(Vistrel, AnEmptyAnswerIsPassedOnAndTheServerStillStops) {
  httplib::Server upstream;
  upstream.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("X-Upstream", "empty");
  });
  int up_port = upstream.bind_to_any_port("127.0.0.1");
  std::thread up([&] { upstream.listen_after_bind(); });
  std::string location = fmt::format("http://127.0.0.1:{}/api", up_port);
  Served s(nullptr, nullptr, IndexVars{"2030-01-02T03:04Z", location});
  Client c = s.NewClient();
  c.http->set_read_timeout(5, 0);
  for (int i = 0; i < 2; ++i) {
    auto r =
        c.Post("/api/deploy/vistrel", json({{"vistrelApiLocation", location + "/q"}, {"originalRequest", ""}}).dump());
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->has_header("X-Upstream"));
    EXPECT_EQ(r->get_header_value("Content-Length"), "0");
    EXPECT_EQ(r->body, "");
  }
  s.interrupts->Send(2);
  EXPECT_EQ(s.done.wait_for(10s), std::future_status::ready);
  upstream.stop();
  up.join();
}

// A peer that has just connected keeps its place on a full server until its
// request is due: room is made by one whose request has been arriving
// longer, and the new peer, writing a moment later, is answered.
TEST(Connections, APeerJustConnectedIsNotClosedToMakeRoom) {
  Served s(nullptr, [](Config& c) {
    c.Limits.Idle = 20s;
    c.Limits.Headers = 20s;
    c.Limits.MaxConnections = 4;
  });
  ASSERT_NE(s.port, 0);
  std::vector<std::unique_ptr<Peer>> dripping;
  for (int i = 0; i < 3; ++i) {
    dripping.push_back(std::make_unique<Peer>(s.port));
    ASSERT_TRUE(dripping.back()->Send("GET / HTTP/1.1\r\nHost: localhost\r\n"));
  }
  std::this_thread::sleep_for(200ms);  // their requests have begun to arrive
  Peer fresh(s.port);
  ASSERT_GE(fresh.fd, 0);
  std::this_thread::sleep_for(300ms);  // accepted, nothing written yet
  Peer next(s.port);
  ASSERT_TRUE(next.Send("GET / HTTP/1.1\r\nHost: localhost\r\n"));
  int closed = 0;
  for (int look = 0; look < 500 && closed == 0; ++look) {
    if (look) std::this_thread::sleep_for(20ms);
    for (auto& p : dripping) closed += p->Closed().has_value();
  }
  EXPECT_EQ(closed, 1) << "room was made by a peer dripping its headers";
  EXPECT_FALSE(fresh.Closed()) << "the peer that had just connected lost its place";
  ASSERT_TRUE(fresh.Send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(StatusLine(fresh.Closed(10s)), "HTTP/1.1 200 OK");
}

// Peers beyond the bound that drip their headers and come back as soon as
// they are closed do not keep the others out: a full server makes room by
// closing the connection idle longest, else the one whose request has been
// arriving longest; only when every connection is being answered is a new
// one turned away.
TEST(Connections, SlowPeersBeyondTheBoundLeaveRoomForOthers) {
  Served s(nullptr, [](Config& c) { c.Limits.MaxConnections = 16; });
  ASSERT_NE(s.port, 0);
  auto slow = [&] {
    auto p = std::make_unique<Peer>(s.port);
    (void)p->Send("GET / HTTP/1.1\r\nHost: localhost\r\n");
    return p;
  };
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 24; ++i) peers.push_back(slow());
  std::atomic<bool> done{false};
  std::atomic<int> reconnects{0};
  // Each comes back within 200 ms of being closed, and drips a header line
  // a second.
  std::thread attack([&] {
    for (int round = 0; round < 3000 && !done; ++round) {
      for (auto& p : peers) {
        if (p->fd < 0 || p->Closed()) {
          p = slow();
          ++reconnects;
        } else if (round % 5 == 0) {
          (void)p->Send("X-Slow: a\r\n");
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  Client c = s.NewClient();
  c.http->set_read_timeout(5, 0);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto r = c.Get("/api/deploy/versions");
    EXPECT_TRUE(r) << httplib::to_string(r.error());
    if (r) EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  attack.join();
  EXPECT_GT(reconnects.load(), 0) << "the slow peers were never closed to make room";
  peers.clear();

  // Eight idle peers fill the server; a ninth closes the first of them
  // (without an answer) and is served.
  Served bounded(nullptr, [](Config& c) {
    c.Limits.Idle = 20s;
    c.Limits.Headers = 20s;
    c.Limits.MaxConnections = 8;
  });
  // Each peer is answered once, in turn, and then waits idle.
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Peer>(bounded.port));
    ASSERT_TRUE(idle.back()->Send("GET /dist/none HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_THAT(idle.back()->Answer(10s), ::testing::StartsWith("HTTP/1.1 404 ")) << i;
  }
  // An answered peer's thread marks it idle once it is back from writing:
  // on a busy machine that can come after the peer has read its answer.
  std::this_thread::sleep_for(300ms);
  Peer ninth(bounded.port);
  ASSERT_TRUE(ninth.Send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(StatusLine(ninth.Closed(10s)), "HTTP/1.1 200 OK");
  int closed = 0;
  for (auto& p : idle) {
    if (auto got = p->Closed(closed ? 0ms : 2000ms)) {
      EXPECT_EQ(*got, "") << "a peer closed to make room got an answer";
      ++closed;
    }
  }
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(idle[0]->Closed()) << "not the peer idle longest was closed";
  idle.clear();

  // Every place taken by an answer in the making: a new peer is turned away.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> entered{0};
  httplib::Server upstream;
  upstream.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++entered;
    released.wait_for(20s);
    res.set_content("done", "text/plain");
  });
  int up_port = upstream.bind_to_any_port("127.0.0.1");
  std::thread up([&] { upstream.listen_after_bind(); });
  std::string location = fmt::format("http://127.0.0.1:{}", up_port);
  Served busy(
      nullptr, [](Config& c) { c.Limits.MaxConnections = 4; }, IndexVars{"2030-01-02T03:04Z", location});
  Client b = busy.NewClient();
  std::vector<std::future<httplib::Result>> answers;
  for (int i = 0; i < 4; ++i) {
    std::string sealed = b.Seal(json({{"vistrelApiLocation", location + "/q"}, {"originalRequest", ""}}).dump());
    httplib::Headers auth = b.Auth();
    answers.push_back(std::async(std::launch::async, [&busy, sealed, auth] {
      httplib::Client one("127.0.0.1", busy.port);
      one.set_read_timeout(20, 0);
      return one.Post("/api/deploy/vistrel", auth, sealed, "text/plain");
    }));
  }
  for (int i = 0; i < 1000 && entered < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(entered.load(), 4);
  Peer away(busy.port);
  EXPECT_EQ(StatusLine(away.Closed(10s)), "HTTP/1.1 503 Service Unavailable");
  release.set_value();
  for (auto& a : answers) {
    auto r = a.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  }
  upstream.stop();
  up.join();
}

TEST(Words, Durations) {
  EXPECT_EQ(DurationInWords(24h), "1 day");
  EXPECT_EQ(DurationInWords(30min), "30 minutes");
  EXPECT_EQ(DurationInWords(90min), "1 hour 30 minutes");
  EXPECT_EQ(DurationInWords(0s), "0 seconds");
  EXPECT_EQ(DurationInWords(std::chrono::hours(24 * 365 + 24 * 8) + 1s), "1 year 1 week 1 day 1 second");
}

}  // namespace
}  // namespace traskel::programs::deploy::ui

namespace traskel::programs::deploy::ui {
namespace {

// What the library itself refuses (a line longer than it takes, an unknown
// method or version, a CR or NUL inside a line) and too many header lines
// are refused and the connection closed: the rest of the request, a body
// holding a request included, is never served. A request the server
// answers without taking its body (here for its Host) closes it too.
TEST(Connections, EveryRefusalClosesTheConnection) {
  Served s;
  ASSERT_NE(s.port, 0);
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", s.port);
  const std::string next = "GET /api/deploy/versions HTTP/1.1\r\n" + host + "\r\n";
  // A request that carries `next` as its body.
  auto carrying = [&](const std::string& line, const std::string& headers) {
    return line + "\r\n" + headers + fmt::format("Content-Length: {}\r\n\r\n", next.size()) + next;
  };
  const std::string post = "POST /api/deploy/clusters HTTP/1.1";
  std::string tiny;
  for (int i = 0; i < 100000; ++i) tiny += "a:b\r\n";
  std::string hundred_and_one;
  for (int i = 0; i < 100; ++i) hundred_and_one += fmt::format("X-{}: v\r\n", i);
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"a header line of 8193 bytes", carrying(post, host + "X-L: " + std::string(8186, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a request line of 8193 bytes", carrying("POST /" + std::string(8176, 'a') + " HTTP/1.1", host),
       "HTTP/1.1 414 URI Too Long"},
      {"an unknown method", carrying("FOO /api/deploy/clusters HTTP/1.1", host), "HTTP/1.1 400 Bad Request"},
      {"an unknown version", carrying("POST /api/deploy/clusters HTTP/9.9", host), "HTTP/1.1 400 Bad Request"},
      {"two blanks in the request line", carrying("POST  /api/deploy/clusters HTTP/1.1", host),
       "HTTP/1.1 400 Bad Request"},
      {"a NUL in a header value", carrying(post, host + std::string("X-A: a\0b\r\n", 10)), "HTTP/1.1 400 Bad Request"},
      {"a bare CR in a header value", carrying(post, host + "X-A: a\rb\r\n"), "HTTP/1.1 400 Bad Request"},
      {"a NUL in the target", carrying(std::string("POST /a\0b HTTP/1.1", 18), host), "HTTP/1.1 400 Bad Request"},
      {"101 header lines", carrying(post, host + hundred_and_one), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"100000 tiny headers", "GET / HTTP/1.1\r\n" + host + tiny + "\r\n" + next,
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"another site's Host with a body", carrying(post, "Host: evil.example\r\n"), "HTTP/1.1 421 Misdirected Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p(s.port);
    ASSERT_GE(p.fd, 0);
    (void)p.Send(c.request);  // the server may refuse before the end
    auto got = p.Closed(20s);
    ASSERT_TRUE(got) << "the connection stayed open";
    EXPECT_EQ(StatusLine(got), c.status) << *got;
    EXPECT_EQ(got->find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << *got;
  }
  // At the bounds both requests are answered on the one connection: a
  // header line of 8192 bytes and 100 header lines in all.
  std::string ninety_nine;
  for (int i = 0; i < 98; ++i) ninety_nine += fmt::format("X-{}: v\r\n", i);
  Peer p(s.port);
  ASSERT_TRUE(p.Send("GET /api/deploy/versions HTTP/1.1\r\n" + host + ninety_nine + "X-L: " + std::string(8185, 'a') +
                     "\r\n\r\n" + next));
  std::string answers;
  for (int i = 0; i < 2 && answers.find("HTTP/1.1", 1) == std::string::npos; ++i) answers += p.Answer(20s);
  EXPECT_EQ(answers.find("HTTP/1.1 403 Forbidden\r\n"), 0u) << answers;
  EXPECT_NE(answers.find("HTTP/1.1 403 Forbidden\r\n", 1), std::string::npos) << answers;
  EXPECT_FALSE(p.Closed(100ms));
}

// A Content-Length that reaches the body limit is answered 413 as soon as
// the headers have come, without the body: the peer need not send it.
TEST(Connections, ABodyTooLargeForItsLengthIsRefusedUnread) {
  Served s;
  ASSERT_NE(s.port, 0);
  Client c = s.NewClient();
  for (bool token : {false, true}) {
    for (const char* path : {"/api/deploy/clusters", "/"}) {
      SCOPED_TRACE(fmt::format("{} token {}", path, token));
      Peer p(s.port);
      std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", path, s.port);
      if (token) head += "Authorization: " + c.Auth().begin()->second + "\r\n";
      ASSERT_TRUE(p.Send(head + "Content-Length: 524288000\r\n\r\n" + std::string(1000, 'x')));
      auto got = p.Closed(5s);
      ASSERT_TRUE(got) << "no answer before the body";
      EXPECT_EQ(StatusLine(got), "HTTP/1.1 413 Payload Too Large") << *got;
      if (std::string(path) != "/") {
        auto envelope = json::parse(got->substr(got->find("\r\n\r\n") + 4), nullptr, false);
        EXPECT_EQ(envelope,
                  json({{"error", {{"message", "payload is too large, limit is 5242880 bytes"}, {"errCode", 13}}}}));
      }
    }
  }
}

// The vistrel answer's header section is bounded in size and in time as
// its body is: header lines without end, a header that drips, and one that
// stops, each answered 502 naming the bound, within it (a header section
// counts as no progress of the answer). The bound in size is the UI's own:
// given header lines just past it and then nothing, the UI refuses at once,
// long before its time bounds could end the wait, on the 72,980 bytes that
// were all there was to read, whatever the socket buffers held.
TEST(Vistrel, TheAnswersHeadersAreBoundedInSizeAndTime) {
  using tests::support::RawAnswer;
  struct Case {
    const char* name;
    RawAnswer::Pieces pieces;
    std::chrono::milliseconds pause;
    std::chrono::milliseconds whole, step;
    std::string cut;
    RawAnswer::AtTheEnd at_the_end = RawAnswer::AtTheEnd::kClose;
  };
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string line = "X-h: " + std::string(8100, 'v') + "\r\n";
  // The status line and eight lines hold 64,873 bytes, within the bound of
  // 65,536; the ninth passes it.
  auto past_the_bound = [&](size_t i) -> std::optional<std::string> {
    if (i > 9) return std::nullopt;
    return i == 0 ? status : line;
  };
  auto drip = [&](size_t i) { return i == 0 ? status + "X-a: " : std::string("v"); };
  const Case cases[] = {
      {"endless header lines", [&](size_t i) { return i == 0 ? status : line; }, 0ms, 3s, 1s,
       "the answer's header section is larger than 65536 bytes"},
      {"header lines just past the bound, then nothing", past_the_bound, 0ms, 20s, 20s,
       "the answer's header section is larger than 65536 bytes", RawAnswer::AtTheEnd::kHold},
      {"a header that drips within the step", drip, 200ms, 2s, 20s, "no whole answer within 2s"},
      {"a header that drips past the step", drip, 1500ms, 20s, 1s, "the answer stalled for 1s"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawAnswer upstream(tc.pieces, tc.pause, RawAnswer::Speaks::kAfterTheRequest, tc.at_the_end);
    ASSERT_NE(upstream.Port(), 0);
    const std::string location = fmt::format("http://127.0.0.1:{}/api", upstream.Port());
    Served s(
        nullptr,
        [&](Config& c) {
          c.Vistrel.Whole = tc.whole;
          c.Vistrel.Step = tc.step;
        },
        IndexVars{"2030-01-02T03:04Z", location});
    Client c = s.NewClient();
    // The words name the bound that ended the answer.
    auto r =
        c.Post("/api/deploy/vistrel", json({{"vistrelApiLocation", location + "/q"}, {"originalRequest", "q"}}).dump());
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(Body(r)["error"],
              json({{"message", fmt::format("Post \"{}/q\": {}", location, tc.cut)}, {"errCode", 12}}));
  }
}

// A ReadCloser over a string, or one that sends a byte and then nothing
// until its context ends.
class ListBody final : public base::net::ReadCloser {
 public:
  ListBody(base::core::ContextPtr ctx, std::string data, size_t repeat)
      : ctx_(std::move(ctx)), data_(std::move(data)), left_(repeat) {}
  base::core::Result<size_t> Read(char* buffer, size_t size) override {
    if (data_.empty()) {
      ctx_->Wait();
      return base::core::Wrap(ctx_->Err(), "failed to read the list");
    }
    if (left_ == 0) return size_t{0};
    size = std::min(size, data_.size());
    std::memcpy(buffer, data_.data(), size);
    --left_;
    return size;
  }
  void Close() override {}

 private:
  base::core::ContextPtr ctx_;
  std::string data_;
  size_t left_;
};

// A request whose headers or body do not arrive within their time, stalled
// or dripped a byte at a time, is answered 408 naming the bound, and its
// connection closes after the answer.
TEST(Connections, ALateRequestIsAnswered408NamingItsBound) {
  Served s(nullptr, [](Config& c) {
    c.Limits.Headers = 1s;
    c.Limits.Body = 1s;
  });
  ASSERT_NE(s.port, 0);
  const std::string headers = "GET /api/deploy/versions HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
  const std::string body = "POST /api/deploy/clusters HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4096\r\n\r\n";
  struct Case {
    std::string name, start;
    bool drip;
    std::string text;
  };
  const Case cases[] = {
      {"headers that stall", headers, false, "the request's headers did not arrive within 1s"},
      {"headers that drip", headers, true, "the request's headers did not arrive within 1s"},
      {"a body that stalls", body, false, "the request's body did not arrive within 1s"},
      {"a body that drips", body, true, "the request's body did not arrive within 1s"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Peer p(s.port);
    ASSERT_TRUE(p.Send(tc.start));
    std::atomic<bool> dripping{tc.drip};
    std::thread drip([&] {
      for (int i = 0; i < 100 && dripping; ++i) {
        (void)p.Send("a");
        std::this_thread::sleep_for(100ms);
      }
    });
    auto got = p.Closed(15s);
    dripping = false;
    drip.join();
    ASSERT_TRUE(got) << "the connection is still open";
    EXPECT_EQ(*got, fmt::format("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Type: text/plain; "
                                "charset=utf-8\r\nContent-Length: {}\r\n\r\n{}\r\n",
                                tc.text.size() + 2, tc.text));
  }
}

// Of the vistrel instance's answer only a final one passes on to the UI's
// client, with its body and what reading it needs (its type and coding):
// a 1xx (a 101 above all: the client, or a proxy before the UI, would take
// the connection for switched) or a status outside 200 to 599 is answered
// 502 naming the status, and a kept field holding a control byte 502 naming
// the field; every other field stays behind, well formed or not: those of
// the connection to the instance (Upgrade, Connection, Keep-Alive, TE,
// Trailer) and those that would act on the UI's own origin (cookies, CORS
// grants).
TEST(Vistrel, OnlyAFinalAnswerAndWhatItsBodyNeedsPassOn) {
  const std::string esc = "\x1b[2J";
  struct Case {
    std::string name;
    std::string answer;  // status line and header lines, the blank line and the body
    int status;
    std::string refusal;  // of the 502; empty: passed on
    std::string type;     // the Content-Type passed on
    std::string coding;   // the Content-Encoding passed on
  };
  const Case cases[] = {
      {"a switch of protocols",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
       "after-101-bytes",
       502, "the answer's status 101 is not that of a final answer (200 to 599)", "", ""},
      {"a status past 599", "HTTP/1.1 999 Whatever\r\nContent-Length: 2\r\n\r\nok", 502,
       "the answer's status 999 is not that of a final answer (200 to 599)", "", ""},
      {"fields that are not the body's",
       "HTTP/1.1 200 OK\r\nBad Name: x\r\nX-Esc: " + esc +
           "z\r\nSet-Cookie: sid=evil; Path=/\r\n"
           "Access-Control-Allow-Origin: *\r\nUpgrade: h2c\r\nConnection: Upgrade, close\r\nTE: trailers\r\n"
           "Trailer: X-T\r\nKeep-Alive: timeout=99\r\nX-Upstream: yes\r\nContent-Type: application/json\r\n"
           "Content-Encoding: identity\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
       200, "", "application/json", "identity"},
      {"no type", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "", "application/octet-stream", ""},
      {"a control byte in the type", "HTTP/1.1 200 OK\r\nContent-Type: text/" + esc + "\r\nContent-Length: 2\r\n\r\nok",
       502, "the answer's Content-Type holds a control byte", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tests::support::RawAnswer upstream([&](size_t i) -> std::optional<std::string> {
      if (i > 0) return std::nullopt;
      return tc.answer;
    });
    ASSERT_NE(upstream.Port(), 0);
    const std::string location = fmt::format("http://127.0.0.1:{}/api", upstream.Port());
    Served s(nullptr, nullptr, IndexVars{"2030-01-02T03:04Z", location});
    Client c = s.NewClient();
    // No body: nothing is left unread when the instance closes.
    auto r =
        c.Post("/api/deploy/vistrel", json({{"vistrelApiLocation", location + "/q"}, {"originalRequest", ""}}).dump());
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, tc.status);
    if (!tc.refusal.empty()) {
      const json refused = json::parse(r->body, nullptr, false);
      EXPECT_TRUE(refused.is_object() &&
                  refused["error"] ==
                      json({{"message", fmt::format("Post \"{}/q\": {}", location, tc.refusal)}, {"errCode", 12}}))
          << r->body;
      continue;
    }
    // The body's fields, beside the UI's own framing of its answer.
    std::vector<std::string> names, passed = {"Content-Type"};
    for (const auto& [name, value] : r->headers) {
      if (name != "Content-Length" && name != "Connection" && name != "Keep-Alive") names.push_back(name);
    }
    if (!tc.coding.empty()) passed.push_back("Content-Encoding");
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(passed));
    EXPECT_EQ(r->get_header_value("Content-Type"), tc.type);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), tc.coding);
  }
}

// The release service's version list is read up to its bounds: one larger
// than the bound, or still coming at the deadline, fails naming the list's
// address and the bound; one within both is the answer.
TEST(Versions, TheListIsBoundedInSizeAndTime) {
  struct Case {
    const char* name;
    std::string data;
    size_t repeat;
    std::string error;  // empty: the answer
  };
  const std::string url = "https://release.test/production/index/dravikserver/versions.json";
  const Case cases[] = {
      {"endless", std::string(16384, ' '), SIZE_MAX,
       "failed to read " + url + ": the release service's version list is larger than 1048576 bytes"},
      {"stalled", "", 0, "failed to read " + url + ": the release service sent no whole answer within 500ms"},
      {"within", R"({"versions":["7.1.2"]})", 1, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::net::URLDownloader download =
        [&](const base::core::ContextPtr& ctx,
            const std::string&) -> base::core::Result<std::unique_ptr<base::net::ReadCloser>> {
      return std::unique_ptr<base::net::ReadCloser>(new ListBody(ctx, tc.data, tc.repeat));
    };
    auto get = VersionListGet(download, base::core::Context::Background(), {.Whole = 500ms});
    auto got = get(url);
    if (tc.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->Body, tc.data);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), tc.error);
    }
  }
}

}  // namespace
}  // namespace traskel::programs::deploy::ui
