// The deployment UI server over loopback HTTP. Baselines on the same server:
// a handler that answers a run's record prebuilt (against the record of a
// run with 10,000 log chunks, answered from its chunks as encoded when they
// were written), and an unauthenticated POST of the same 1 KiB (against the
// token check and the body's decryption).
//
// The POSTs come in two authenticated forms: the API's cluster route with a
// body that decrypts and is then refused as a description (code 4), and the
// baseline's own handler behind the token check, which differs from the
// baseline by the check and the decryption alone. BM_PostsSideBySide sends
// the three in turn within each iteration, so that a loaded machine slows
// them alike; its counters are the rates and their ratios to the baseline.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/io/manager.h"
#include "model/env/env.h"
#include "ops/setup_cluster/engine.h"
#include "programs/deploy/ui/auth.h"
#include "programs/deploy/ui/server.h"

namespace traskel::bench {
namespace {

using namespace std::chrono_literals;

struct Server {
  model::env::Env env;
  ops::setup_cluster::DeployCommander commander;
  programs::deploy::ui::Config config = programs::deploy::ui::NewConfig().value();
  base::proc::SignalEvents interrupts = std::make_shared<base::core::Channel<int>>(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<base::core::Error> done;
  std::string prebuilt;
  std::mutex mu;
  int port = 0;
  std::string id;

  Server() {
    env.Io = base::io::NewManager(std::make_shared<base::core::StringReader>(""),
                                  std::make_shared<base::core::StringWriter>(),
                                  std::make_shared<base::core::StringWriter>());
    env.BackgroundCtx = base::core::Context::Background();
    config.Host = "127.0.0.1";
    config.Port = 0;
    config.ServerTTL = 24h;
    config.AfterSuccessTTL = 24h;
    programs::deploy::ui::ServeParts parts;
    parts.ReleaseBase = "https://release.test";
    parts.VersionsGet = [](const std::string&) -> base::core::Result<programs::deploy::ui::HTTPAnswer> {
      return programs::deploy::ui::HTTPAnswer{200, "{}"};
    };
    parts.Interrupts = interrupts;
    parts.Setup = [this](const ops::cluster_config::ClusterConfig&, const std::shared_ptr<base::io::Manager>& io) {
      for (int i = 0; i < 10000; ++i)
        io->Writef("✓ Step {} of the set-up finished on host 10.0.0.{}\n", i, i % 250).Ignore();
      released.wait();
      return base::core::Error();
    };
    parts.ExtraRoutes = [this](httplib::Server& s) {
      s.Get("/bench/prebuilt", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mu);
        res.set_content(prebuilt, "application/json");
      });
      s.Post("/bench/plain", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body.size() > 0 ? "{\"data\":{}}\n" : "", "application/json");
      });
      s.Post("/bench/authenticated",
             programs::deploy::ui::AuthHandler(
                 [](const httplib::Request&, const std::string& body, httplib::Response& res) {
                   res.set_content(body.size() > 0 ? "{\"data\":{}}\n" : "", "application/json");
                 },
                 config.AuthToken, *env.Io, std::make_shared<programs::deploy::ui::AcceptedNonces>(),
                 programs::deploy::ui::BodyRule::Sealed));
    };
    std::promise<int> listening;
    auto got = listening.get_future();
    parts.OnListening = [&listening](int p) { listening.set_value(p); };
    done = std::async(std::launch::async, [this, parts] {
      return programs::deploy::ui::ServeWithListen(env, config, commander, {"2030-01-01T00:00Z", ""}, parts);
    });
    port = got.get();
    httplib::Client c("127.0.0.1", port);
    auto r = c.Post("/api/deploy/clusters", Auth(), Seal("{}"), "text/plain");
    id = nlohmann::json::parse(r->body)["data"]["deployId"];
    // Wait for all chunks.
    while (true) {
      auto rec = c.Get(("/api/deploy/clusters/" + id).c_str(), Auth());
      auto j = nlohmann::json::parse(rec->body);
      if (j["data"].contains("logChunks") && j["data"]["logChunks"].size() == 10000) {
        std::lock_guard lock(mu);
        prebuilt = rec->body;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Server() {
    release.set_value();
    interrupts->Send(2);
    done.wait();
  }
  httplib::Headers Auth() const {
    return {{"Authorization",
             "Bearer " + base::core::Base64Encode(config.AuthToken.EncryptBytes(config.AuthToken.Bytes()).value())}};
  }
  std::string Seal(std::string_view plain) const { return config.AuthToken.EncryptBytes(plain).value(); }
};

Server& Shared() {
  static Server* s = new Server();  // lives for the program
  return *s;
}

void BM_RecordOf10000Chunks(benchmark::State& state) {
  Server& s = Shared();
  httplib::Client c("127.0.0.1", s.port);
  const std::string path = "/api/deploy/clusters/" + s.id;
  for (auto _ : state) {
    // Every header is good for one request.
    auto r = c.Get(path.c_str(), s.Auth());
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordOf10000Chunks)->UseRealTime();

void BM_PrebuiltRecordBaseline(benchmark::State& state) {
  Server& s = Shared();
  httplib::Client c("127.0.0.1", s.port);
  for (auto _ : state) {
    auto r = c.Get("/bench/prebuilt");
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrebuiltRecordBaseline)->UseRealTime();

void BM_AuthenticatedPost1KiB(benchmark::State& state) {
  Server& s = Shared();
  httplib::Client c("127.0.0.1", s.port);
  // A body that decrypts and is then refused by the description decoder
  // (code 4): the token check and decryption, no run.
  const std::string plain(1024 - 28, 'x');
  for (auto _ : state) {
    // Every header and body is good for one request.
    auto r = c.Post("/api/deploy/clusters", s.Auth(), s.Seal(plain), "text/plain");
    if (!r || r->status != 400) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthenticatedPost1KiB)->UseRealTime();

void BM_PlainPost1KiBBaseline(benchmark::State& state) {
  Server& s = Shared();
  httplib::Client c("127.0.0.1", s.port);
  const std::string body(1024, 'x');
  for (auto _ : state) {
    auto r = c.Post("/bench/plain", body, "text/plain");
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainPost1KiBBaseline)->UseRealTime();

void BM_AuthenticatedPost1KiBSameHandler(benchmark::State& state) {
  Server& s = Shared();
  httplib::Client c("127.0.0.1", s.port);
  const std::string plain(1024 - 28, 'x');
  for (auto _ : state) {
    auto r = c.Post("/bench/authenticated", s.Auth(), s.Seal(plain), "text/plain");
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthenticatedPost1KiBSameHandler)->UseRealTime();

// The process's processor time (every thread, user and system): what a
// request costs apart from waiting for a turn on a loaded machine.
std::chrono::nanoseconds ProcessCPU() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

void BM_PostsSideBySide(benchmark::State& state) {
  Server& s = Shared();
  httplib::Client c("127.0.0.1", s.port);
  const std::string plain(1024, 'x');
  const std::string inner(1024 - 28, 'x');
  // Every header and body is good for one request: each send takes fresh
  // ones, sealed before its clock starts.
  httplib::Headers auth;
  std::string sealed;
  struct Kind {
    const char* name;
    std::function<httplib::Result()> send;
    int status;
    std::chrono::nanoseconds wall{};
    std::chrono::nanoseconds cpu{};
  };
  std::vector<Kind> kinds = {
      {"plain", [&] { return c.Post("/bench/plain", plain, "text/plain"); }, 200},
      {"authenticated", [&] { return c.Post("/bench/authenticated", auth, sealed, "text/plain"); }, 200},
      {"api_refusal", [&] { return c.Post("/api/deploy/clusters", auth, sealed, "text/plain"); }, 400},
  };
  size_t turn = 0;
  for (auto _ : state) {
    // Each iteration starts with another kind: none always follows the same one.
    for (size_t i = 0; i < kinds.size(); ++i) {
      Kind& k = kinds[(turn + i) % kinds.size()];
      auth = s.Auth();
      sealed = s.Seal(inner);
      auto cpu = ProcessCPU();
      auto start = std::chrono::steady_clock::now();
      auto r = k.send();
      k.wall += std::chrono::steady_clock::now() - start;
      k.cpu += ProcessCPU() - cpu;
      if (!r || r->status != k.status) state.SkipWithError("request failed");
    }
    ++turn;
  }
  const double n = double(state.iterations());
  auto per_second = [n](std::chrono::nanoseconds d) { return n / std::chrono::duration<double>(d).count(); };
  for (const Kind& k : kinds) {
    state.counters[std::string(k.name) + "/s"] = per_second(k.wall);
    state.counters[std::string(k.name) + "_cpu_us"] = std::chrono::duration<double, std::micro>(k.cpu).count() / n;
    if (&k == &kinds[0]) continue;
    state.counters[std::string(k.name) + "_ratio"] = per_second(k.wall) / per_second(kinds[0].wall);
    state.counters[std::string(k.name) + "_cpu_ratio"] =
        std::chrono::duration<double>(kinds[0].cpu) / std::chrono::duration<double>(k.cpu);
  }
}
BENCHMARK(BM_PostsSideBySide)->UseRealTime();

}  // namespace
}  // namespace traskel::bench
