/*
 * Builds the UI's web server, runs it until something stops it, and defines the command that does
 * so from parsed flags. The flags become a Config and the page's IndexVars; ServeWithListen turns
 * these into a bound server with routes, handlers and limits, then blocks in the accept loop. One
 * thread beside it waits out the time-to-live and another waits for an interrupt or the end of the
 * shared shutdown context, then carries out the stop. Set-up runs have a context of their own,
 * which ends after serving has, so beginning a stop does not by itself cancel them. Setting up
 * comes first and may return early; once the threads have started, control must reach their joins.
 */
#include "programs/deploy/ui/server.h"

#include <CLI/CLI.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/core/errors.h"
#include "base/core/textcompat.h"
#include "base/flags/time.h"
#include "base/fs/fs.h"
#include "base/io/action_with_plan.h"
#include "base/io/manager.h"
#include "base/net/downloader.h"
#include "base/text/outline/outline.h"
#include "cli/shape.h"
#include "fleet/brisel/release_service.h"
#include "model/env/env.h"
#include "model/outputv1/common.h"
#include "ops/setup_cluster/engine.h"
#include "programs/deploy/ui/served_names.h"

namespace traskel::programs::deploy::ui {

namespace {

// The location is taken here, so these lines carry this function's position and not the caller's.
void LogServerLine(base::io::Manager& io, std::string_view message) {
  io.LogLine(1, std::source_location::current(), message);
}

// "127.0.0.1 - - [02/Jan/2006:15:04:05 +0000] "GET / HTTP/1.1" 200 12"
std::string AccessLine(const httplib::Request& req, const httplib::Response& res) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills a local struct: the logger can run on several connection threads at
  // once, and gmtime's shared buffer would mix their times.
  gmtime_r(&now, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0000", &tm);
  // A response streamed from a provider has no body text; its declared length is logged instead.
  size_t size = res.body.empty() ? res.content_length_ : res.body.size();
  std::string target = req.target.empty() ? req.path : req.target;
  return fmt::format("{} - - [{}] \"{} {} {}\" {} {}\n", req.remote_addr.empty() ? "-" : req.remote_addr, when,
                     req.method, target, req.version, res.status, size);
}

// The certificate (the server's own first, then the chain that vouches for
// it) and its key, given as PEM text, into `ctx`, with the library's own
// settings of a server context; why it cannot be, or "".
std::string UseCertificateAndKey(SSL_CTX& ctx, const std::string& cert_pem, const std::string& key_pem) {
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  // These BIOs read the strings in place without a copy, so both strings must outlive them. The
  // unique_ptrs free them on every way out.
  std::unique_ptr<BIO, int (*)(BIO*)> certs(BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size())), BIO_free);
  std::unique_ptr<BIO, int (*)(BIO*)> key(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())), BIO_free);
  if (!certs || !key) return "out of memory";
  std::string why;
  // Position decides the role: of three certificates, n = 0 is the server's own and 1 and 2 go to
  // its chain. The reader's null ends the loop and is an error only when nothing came before it.
  for (int n = 0;; ++n) {
    X509* cert = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      if (n == 0) why = "the certificate file holds no PEM certificate";
      break;
    }
    // Both calls take a reference of their own, which is why the local one is freed next whatever
    // the outcome. The add0 form of the chain call would take over this reference and make that
    // free one too many.
    bool used = n == 0 ? SSL_CTX_use_certificate(&ctx, cert) == 1 : SSL_CTX_add1_chain_cert(&ctx, cert) == 1;
    X509_free(cert);
    if (!used) {
      why = "the certificate file holds a certificate that cannot be used";
      break;
    }
  }
  if (why.empty()) {
    // An encrypted key asks for its passphrase on the terminal, as a key
    // named by its file would.
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
    if (pkey == nullptr) {
      why = "the key file holds no PEM private key";
    } else {
      // The comparison is with the certificate already in the context, so the certificates must be
      // loaded before the key.
      if (SSL_CTX_use_PrivateKey(&ctx, pkey) != 1 || SSL_CTX_check_private_key(&ctx) != 1) {
        why = "the key is not the certificate's";
      }
      EVP_PKEY_free(pkey);
    }
  }
  // Running out of certificates leaves a "no start line" error in this thread's OpenSSL queue even
  // on success. Left there, it could be taken for the failure of a later TLS call.
  ERR_clear_error();
  return why;
}

// An unset downloader or background context in the environment is replaced by the default one, so
// VersionListGet gets both.
HTTPGet DownloaderGet(model::env::Env& env) {
  base::net::URLDownloader download = env.Downloader;
  if (!download) download = base::net::DefaultDownloader;
  auto background = env.BackgroundCtx ? env.BackgroundCtx : base::core::Context::Background();
  return VersionListGet(download, background);
}

}  // namespace

// The returned function holds copies of its arguments and may outlive this call. It starts a new
// deadline each time it is called, so slow requests do not eat into the time of later ones.
HTTPGet VersionListGet(base::net::URLDownloader download, base::core::ContextPtr background, VersionListLimits limits) {
  return [download, background, limits](const std::string& url) -> base::core::Result<HTTPAnswer> {
    auto [ctx, cancel] = base::core::WithTimeout(background, limits.Whole);
    // Cut short by its own deadline (not by the server's end): it says so.
    auto late = [&, ctx = ctx](base::core::Error err) {
      // If the background context has ended too, the stop came from outside, and the original
      // error is kept instead of the one about the time limit.
      if (!ctx->Done() || background->Done()) return err;
      return base::core::Errorf("failed to read {}: the release service sent no whole answer within {}", url,
                                base::core::FormatDuration(limits.Whole));
    };
    auto body = download(ctx, url);
    if (!body.ok()) {
      // late() must look at the context before cancel() ends it; the other way round, any failure
      // would be reported as a timeout.
      auto err = late(body.error());
      cancel();
      // A refusal by status is still an answer: the caller gets the code, such as 404, with an
      // empty body. Transport failures and timeouts stay errors.
      if (const auto* status = err.As<base::net::HTTPStatusError>()) return HTTPAnswer{int(status->Code), ""};
      return err;
    }
    std::string text;
    char buf[16384];
    while (true) {
      auto n = (*body)->Read(buf, sizeof buf);
      if (!n.ok()) {
        auto err = late(n.error());
        cancel();
        return err;
      }
      if (*n == 0) break;
      // Checked before appending, so the text does not grow past the limit. With the default of
      // 1048576 bytes, 64 full reads of 16384 fit exactly and one further byte fails.
      if (text.size() + *n > limits.Bytes) {
        cancel();
        return base::core::Errorf("failed to read {}: the release service's version list is larger than {} bytes", url,
                                  limits.Bytes);
      }
      text.append(buf, *n);
    }
    (*body)->Close();
    cancel();
    return HTTPAnswer{200, std::move(text)};
  };
}

std::string PflagDuration::String() const { return base::core::FormatDuration(value_); }

// A text that does not parse leaves the earlier value, such as the flag's default, in place.
base::core::Error PflagDuration::Set(std::string_view text) {
  auto d = base::flags::ParseDuration(text);
  if (!d.ok()) return d.error();
  value_ = *d;
  return {};
}

std::string Config::Address() const { return fmt::format("{}:{}", Host, Port); }
std::string Config::LocalhostAddress() const { return fmt::format("localhost:{}", Port); }

// Makes a fresh token on each call. Both times-to-live stay zero, and a zero ServerTTL stops the
// server as soon as it starts, so a caller has to set them.
base::core::Result<Config> NewConfig() {
  auto token = Token::New();
  if (!token.ok()) return token.error();
  Config c;
  c.AuthToken = *token;
  return c;
}

// Host, Limits and Vistrel are not options and keep Config's defaults, so the command listens on
// 0.0.0.0. VistrelLocation travels by ToVars instead.
base::core::Result<Config> ToConfig(const UIOptions& o) {
  auto c = NewConfig();
  if (!c.ok()) return c.error();
  c->Port = int(o.Port.Int());
  c->HTTPSCertificateFile = o.HTTPSCertificateFile.Path();
  c->HTTPSCertificateKeyFile = o.HTTPSCertificateKeyFile.Path();
  c->ServerTTL = o.ServerTTL.Value();
  c->AfterSuccessTTL = o.AfterSuccessTTL.Value();
  c->NoUI = o.NoUI;
  return c;
}

// Seconds are cut off, not rounded: 10:00:59 plus 24h reads 10:00Z on the next day, so the time
// shown can be up to a minute early.
IndexVars ToVars(const UIOptions& o, std::chrono::system_clock::time_point now) {
  auto at = std::chrono::time_point_cast<std::chrono::seconds>(now) +
            std::chrono::duration_cast<std::chrono::seconds>(o.ServerTTL.Value());
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%MZ", &tm);
  return IndexVars{text, o.VistrelLocation};
}

// Takes the largest units first and passes on the remainder: 5400 seconds give 1 hour, the 1800
// left give 30 minutes, hence "1 hour 30 minutes". Fractions of a second are dropped.
std::string DurationInWords(nanoseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Also covers negative durations and those below a second; without it a zero would leave the
  // loop with an empty text.
  if (secs <= 0) return "0 seconds";
  struct Unit {
    const char* name;
    long long seconds;
  };
  // Must stay in descending order, since each unit divides what the larger ones left. A year
  // counts as 365 days, and there are no months: 30 days read "4 weeks 2 days".
  static constexpr Unit kUnits[] = {{"year", 365LL * 86400}, {"week", 7LL * 86400}, {"day", 86400},
                                    {"hour", 3600},          {"minute", 60},        {"second", 1}};
  std::string out;
  for (const auto& u : kUnits) {
    long long n = secs / u.seconds;
    secs %= u.seconds;
    if (n == 0) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{} {}{}", n, u.name, n == 1 ? "" : "s");
  }
  return out;
}

base::core::Error ServeWithListen(model::env::Env& env, const Config& config, ops::setup_cluster::Commander& commander,
                                  const IndexVars& vars, ServeParts parts) {
  base::io::Manager& io = *env.Io;
  auto background = env.BackgroundCtx ? env.BackgroundCtx : base::core::Context::Background();
  auto [shutdown_ctx, cancel_shutdown] = base::core::WithCancel(background);
  // Shared by the time-to-live thread and the after-success timer, hence its own copy of the
  // cancel function.
  std::function<void()> expire = [&io, cancel = cancel_shutdown] {
    LogServerLine(io, "Terminating due to server time-to-live expiration");
    cancel();
  };
  // The runs' own context: it ends when serving has ended.
  auto [runs_ctx, end_runs] = base::core::WithCancel(background);

  // Declared before the server, and so destroyed after it: the handlers reach the registry through
  // the plain pointer kept in `api`.
  DeployRegistry registry;
  APIOptions api;
  api.Get = parts.VersionsGet ? parts.VersionsGet : DownloaderGet(env);
  // The environment is consulted only when the caller gives no address, so a bad setting there
  // cannot fail a caller that brings its own.
  if (!parts.ReleaseBase.empty()) {
    api.ReleaseBase = parts.ReleaseBase;
  } else {
    auto service = fleet::brisel::ReleaseServiceFromEnv();
    if (!service.ok()) return service.error();
    api.ReleaseBase = service->BaseURL;
  }
  api.Registry = &registry;
  // The engine gets the runs' context and the timer the shutdown one: a stop ends the timer's
  // context at once, while a run keeps its own until serving is over.
  api.Setup = WithSuccessTimer(parts.Setup ? parts.Setup : EngineSetuper(env, commander, runs_ctx), expire,
                               config.AfterSuccessTTL, shutdown_ctx);
  api.AuthToken = config.AuthToken;
  api.VistrelLocation = vars.JsVistrelLocation;
  api.Vistrel = config.Vistrel;

  bool tls = !config.HTTPSCertificateFile.empty() && !config.HTTPSCertificateKeyFile.empty();
  auto guard = std::make_shared<ConnectionGuard>(config.Limits);
  std::unique_ptr<httplib::Server> server;
  // The plain and the TLS server are different types, and these operations are not part of
  // httplib::Server. They are bound to the concrete object before it moves into the base pointer;
  // the move leaves its address unchanged.
  std::function<void()> widen_backlog, close_listener, forget_listener;
  if (tls) {
    // Loaded before listening: a bad pair fails the command at once. Read
    // here through the bounded reader and handed to OpenSSL as text: given
    // the names, OpenSSL would wait without end, deaf to the interrupt, for
    // the writer of a pipe (the shell's <(...)) that does not come.
    std::shared_ptr<base::fs::Fs> own_fs = env.Fs ? nullptr : base::fs::NewOsFs();
    base::fs::Fs& fs = env.Fs ? *env.Fs : *own_fs;
    auto cert_pem = base::fs::ReadFileAtMost(fs, config.HTTPSCertificateFile, base::fs::kMaxNamedFileBytes);
    if (!cert_pem.ok()) {
      return base::core::Wrapf(cert_pem.error(), "cannot read the HTTPS certificate {}",
                               base::core::Quote(config.HTTPSCertificateFile));
    }
    auto key_pem = base::fs::ReadFileAtMost(fs, config.HTTPSCertificateKeyFile, base::fs::kMaxNamedFileBytes);
    if (!key_pem.ok()) {
      return base::core::Wrapf(key_pem.error(), "cannot read the HTTPS key {}",
                               base::core::Quote(config.HTTPSCertificateKeyFile));
    }
    // Filled by the callback while the server is being constructed. If it is still empty although
    // the server is invalid, the context itself could not be made.
    std::string unusable;
    auto ssl = std::make_unique<GuardedServer<httplib::SSLServer>>(guard, [&](SSL_CTX& ctx) {
      unusable = UseCertificateAndKey(ctx, *cert_pem, *key_pem);
      return unusable.empty();
    });
    if (!ssl->is_valid()) {
      return base::core::Errorf("cannot load the HTTPS certificate {} and key {}: {}",
                                base::core::Quote(config.HTTPSCertificateFile),
                                base::core::Quote(config.HTTPSCertificateKeyFile),
                                unusable.empty() ? "the server's TLS context cannot be made" : unusable);
    }
    widen_backlog = [s = ssl.get()] { s->WidenBacklog(); };
    close_listener = [s = ssl.get()] { s->CloseListener(); };
    forget_listener = [s = ssl.get()] { s->ForgetListener(); };
    server = std::move(ssl);
  } else {
    auto plain = std::make_unique<GuardedServer<httplib::Server>>(guard);
    widen_backlog = [s = plain.get()] { s->WidenBacklog(); };
    close_listener = [s = plain.get()] { s->CloseListener(); };
    forget_listener = [s = plain.get()] { s->ForgetListener(); };
    server = std::move(plain);
  }
  // Answered only under its own names and addresses.
  auto own_names = std::make_shared<ServedNames>();
  own_names->ListenHost = config.Host;
  // The cast holds because `tls` chose the SSL server above. The certificate is already loaded by
  // now, so its names can be read.
  if (tls) own_names->CertificateNames = CertificateNames(static_cast<httplib::SSLServer&>(*server).ssl_context());
  server->set_pre_routing_handler([own_names](const httplib::Request& req, httplib::Response& res) {
    // Counted first because reading the header yields just one value: with two Host lines the
    // second would go unnoticed.
    const size_t hosts = req.get_header_value_count("Host");
    if (hosts == 1 && NamesThisServer(*own_names, req.get_header_value("Host"))) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // An HTTP/1.0 client may send none.
    if (hosts == 0 && req.version == "HTTP/1.0") return httplib::Server::HandlerResponse::Unhandled;
    // One foreign name, such as evil.example, gets 421 (misdirected request). Several Host
    // headers, or none in HTTP/1.1, make the request malformed: 400.
    res.status = hosts == 1 ? 421 : 400;
    res.set_content(
        hosts == 1 ? "this server answers only under its own names and addresses\n" : "a request names its host once\n",
        "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  server->set_payload_max_length(kMaxBodyBytes);
  server->set_logger([&io](const httplib::Request& req, const httplib::Response& res) {
    io.Write(AccessLine(req, res)).Ignore();
  });
  // What the answers announce; the guard closes an idle connection then.
  server->set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(config.Limits.Idle).count()));
  server->set_keep_alive_max_count(100);
  // A body over the limit is refused before any handler or the token check
  // has seen it: one whose Content-Length says so before a byte of it is
  // read, a chunked one (or one without a length) once it passes the limit;
  // the connection closes after the answer. An API route answers in its own
  // terms.
  server->set_error_handler([&io, api](const httplib::Request& req, httplib::Response& res) {
    // A body already set stands, such as the text that goes with the 421 above.
    if (!res.body.empty()) return;
    // The status is set first because the next line tests it.
    if (RequestBodyOverLimit()) res.status = 413;
    if (res.status == 413 && AnswerOversizedAPIBody(req, res, api, io)) return;
    if (res.status == 404) res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  });
  // Routes are tried in the order they are registered, so the API comes before a caller's extra
  // routes and the UI's files come last.
  HandleAPI(*server, io, api, config.NoUI);
  if (parts.ExtraRoutes) parts.ExtraRoutes(*server);
  if (!config.NoUI) {
    if (auto err = HandleUI(*server, io, parts.Files ? *parts.Files : GetStaticBox(), vars)) return err;
  }

  int port = config.Port;
  if (port == 0) {
    port = server->bind_to_any_port(config.Host);
    if (port < 0) return base::core::Errorf("listen tcp {}: cannot bind", config.Address());
  } else if (!server->bind_to_port(config.Host, port)) {
    // Saved at once, as later library calls may overwrite errno before the message is built.
    int bind_errno = errno;
    // The port is this server's alone: a second server never shares it.
    if (bind_errno == EADDRINUSE) return base::core::Errorf("port {} is in use", port);
    return base::core::Errorf("listen tcp {}: bind: {}", config.Address(), base::core::ErrnoText(bind_errno));
  }
  // Has to follow the binding: before it there is no listening socket to change.
  widen_backlog();
  // The given config is constant and its port may be 0. The copy carries the port really bound,
  // which the printed addresses need.
  Config bound = config;
  bound.Port = port;
  io.Writef("Listening on {}\n", bound.Address()).Ignore();
  if (parts.OnListening) parts.OnListening(port);

  // A caller's own channel is used as it is, and stop_watch then does nothing. Signals are hooked
  // only when none is given.
  base::proc::SignalEvents interrupts = parts.Interrupts;
  std::function<void()> stop_watch = [] {};
  if (!interrupts) std::tie(interrupts, stop_watch) = base::proc::SignalChannel({SIGINT, SIGTERM});

  // The time-to-live timer.
  std::thread ttl([ctx = shutdown_ctx, ttl = config.ServerTTL, expire] {
    // Sleep returns an error when the shutdown context ends first; the server is stopping already
    // then, and no expiry is logged.
    if (!base::core::Sleep(ctx, ttl)) expire();
  });

  // The serving thread sets listen_ended to release the watcher from its waits. The watcher sets
  // stopping so that the serving thread can tell a wanted stop from a failure.
  std::atomic<bool> listen_ended{false};
  std::atomic<bool> stopping{false};
  std::thread watcher([&] {
    // Returns on an interrupt or when the shutdown context ends, be it by a timer, by the
    // background context or because serving ended by itself.
    interrupts->Receive(shutdown_ctx);
    io.Write("Closing connections\n").Ignore();
    // A shutdown that comes before listening has begun (a time-to-live of
    // zero, an early interrupt) waits for it, or for listening to have
    // failed, so that it ends the accepting for sure.
    while (!server->is_running() && !listen_ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Set before the listener closes: closing it can make listen_after_bind return false, and that
    // must already count as a wanted stop.
    stopping.store(true);
    guard->BeginStop();
    close_listener();
    // No run waits for an answer any more, nor an answer for its run.
    registry.CloseInputs();
    // Busy connections finish their answer; a further interrupt (or one
    // the end of the background context left on the channel) closes them.
    auto [watching, end_watching] = base::core::WithCancel(base::core::Context::Background());
    // Built on a fresh context, because the shutdown one may have ended already and would make
    // this look like a further interrupt at once.
    auto cut_short = base::proc::ChannelContext(watching, interrupts);
    while (!listen_ended.load()) {
      if (cut_short->Err()) {
        guard->ForceStop();
        io.Writef("HTTP server Shutdown: {}\n", "context canceled").Ignore();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    end_watching();
  });

  // Goes into the link after "#". Browsers do not send that part, so opening the link does not put
  // the token in the access log.
  std::string key = config.AuthToken.ToBase64();
  if (tls) {
    io.Write("HTTPS configuration detected, serving with HTTPS\n").Ignore();
    io.Writef("Please open https://{}#{} to access the setup-cluster UI. You may need to modify the hostname "
              "depending on your public address.\n",
              bound.LocalhostAddress(), key)
        .Ignore();
  } else {
    io.Write("HTTPS configuration was not detected, serving with HTTP\n").Ignore();
    io.Writef("Please open http://{}#{} to access the setup-cluster UI. You may need to modify the hostname "
              "depending on your public address.\n",
              bound.LocalhostAddress(), key)
        .Ignore();
  }
  if (parts.BeforeListening) parts.BeforeListening();
  // Blocks here for as long as the server accepts and answers.
  bool served = server->listen_after_bind();
  forget_listener();
  listen_ended.store(true);
  // Serving ended on its own: stop everything else too.
  cancel_shutdown();
  // The joins rely on the two steps before them: the flag ends the watcher's polling, and the
  // cancelled context wakes its Receive and the timer's sleep, which could otherwise last the
  // whole time-to-live. The watcher uses this function's locals, so it must end before they do.
  watcher.join();
  ttl.join();
  // Comes after the watcher's end, since the watcher polls the interrupt channel until then.
  stop_watch();
  // Runs still executing end with the serving: their context ends and their
  // input closes, so none waits for an answer any more.
  end_runs();
  registry.CloseInputs();
  // Waits at most five seconds for the runs. The limit hangs on a fresh context: the environment's
  // may have ended already, which would cut the wait short.
  registry.WaitRuns(base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(5)).first);
  // False from the accept loop is an error only if no stop was under way.
  if (!served && !stopping.load()) return base::core::Errorf("serving on {} failed", bound.Address());
  return {};
}

// The three functions register the flags, check them and run the command. They keep references to
// the environment and the commander, which must therefore outlive the command.
void AddUICommand(model::env::Env& env, const cli::Root& root, ops::setup_cluster::Commander& commander) {
  auto cmd = cli::MakeCommand<UIOptions>(
      "ui", "Start a web server for deploying a cluster from a browser",
      "Start a local HTTP or HTTPS server that serves a browser front end for installing Quarnel DB and setting "
      "up a cluster. Access needs the authentication token that the command prints.",
      [&env](CLI::App& c, UIOptions& o) {
        base::flags::AddFlag(c, "--port", base::flags::WithDefault(o.Port, "8081"), "Listen on the provided port");
        if (env.Fs) {
          o.HTTPSCertificateFile.SetFs(*env.Fs);
          o.HTTPSCertificateKeyFile.SetFs(*env.Fs);
        }
        base::flags::AddFlag(c, "--cert", o.HTTPSCertificateFile,
                             "HTTPS certificate file to use for secure connection");
        base::flags::AddFlag(c, "--key", o.HTTPSCertificateKeyFile,
                             "HTTPS certificate key file to use for secure connection");
        base::flags::AddFlag(c, "--time-to-live", base::flags::WithDefault(o.ServerTTL, "24h"),
                             "Server time-to-live. It will shutdown automatically after expiration");
        base::flags::AddFlag(c, "--success-shutdown", base::flags::WithDefault(o.AfterSuccessTTL, "30m"),
                             "Server shutdown after successful installation timeout");
        c.add_option("--vistrel-location", o.VistrelLocation,
                     "Address of an running vistrel instance. For example http://127.0.0.1:8081");
        // The empty group keeps the flag out of the help text while it still works.
        c.add_flag("--no-ui", o.NoUI, "Disable UI endpoints")->group("");
      },
      [&env](UIOptions& o) -> base::core::Error {
        if (env.Io->GetFormat() == base::io::output::JSONFormat) {
          return base::core::MakeError("--json is not supported by this command");
        }
        // HTTPS needs both files; with one of them the server serves plain
        // HTTP, and says so.
        if (o.HTTPSCertificateFile.WasSet() && !o.HTTPSCertificateKeyFile.WasSet()) {
          // What Warn returns becomes the result of the check, so an error from it ends the
          // command before it runs.
          return env.Io->Warn("--cert is given without --key: the HTTPS key is missing, serving plain HTTP");
        }
        if (o.HTTPSCertificateKeyFile.WasSet() && !o.HTTPSCertificateFile.WasSet()) {
          return env.Io->Warn("--key is given without --cert: the HTTPS certificate is missing, serving plain HTTP");
        }
        return {};
      },
      [&env, &commander](UIOptions& o) -> base::core::Error {
        if (env.State && !env.State->Read().empty()) {
          return base::core::Make<base::core::HighlightedError>(
              "Registered hosts detected. Quarnel DB Traskel supports managing only one cluster per instance. To "
              "view them, run 'plenk-traskel-config list-hosts' To remove them, run 'plenk-traskel-config "
              "unregister-host'");
        }
        auto config = ToConfig(o);
        if (!config.ok()) return config.error();
        // The expiry on the page is fixed here, before the plan is committed. The timer starts
        // later, inside ServeWithListen, so the server may outlast the time shown.
        IndexVars vars = ToVars(o, std::chrono::system_clock::now());
        auto plan = base::text::outline::OutlineStrings({
            fmt::format("location: {}", config->Address()),
            fmt::format("authentication token: {}", config->AuthToken.ToBase64()),
            fmt::format("will shutdown automatically in: {}", DurationInWords(config->ServerTTL)),
            fmt::format("will shutdown automatically after successful installation in: {}",
                        DurationInWords(config->AfterSuccessTTL)),
        });
        // Nothing is bound yet, so an error returned here leaves no server behind.
        if (auto err = env.Io->CommitChanges(
                base::io::DryRunMessage("Will start a server with following properties:", plan))) {
          return err;
        }
        if (auto err = ServeWithListen(env, *config, commander, vars)) return err;
        // Reached once serving has ended in order, so success is reported at the stop and not at
        // the start.
        return env.Io->Output(model::outputv1::Success{});
      });
  cli::AddCommand(root, cmd);
}

}  // namespace traskel::programs::deploy::ui
