#include "ops/sync_ldap/ldap_client.h"

#include <fcntl.h>
#include <ldap.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/concurrency/done_chan.h"
#include "base/concurrency/worker_pool.h"
#include "base/core/channel.h"
#include "base/core/result.h"
#include "base/core/shared_library.h"
#include "base/core/stream.h"
#include "base/core/textcompat.h"
#include "base/crypto/libcrypto.h"

namespace traskel::ops::sync_ldap {
namespace {

// libldap, opened when the first directory is dialled: the programs that
// never synchronise users map neither it nor the TLS and SASL libraries it
// brings. The ber_ functions come from liblber, which libldap loads.
#define TRASKEL_LDAP_FUNCTIONS(X) \
  X(initialize)                   \
  X(connect)                      \
  X(set_option)                   \
  X(get_option)                   \
  X(unbind_ext_s)                 \
  X(sasl_bind_s)                  \
  X(start_tls_s)                  \
  X(search_ext)                   \
  X(result)                       \
  X(abandon_ext)                  \
  X(create_page_control)          \
  X(control_free)                 \
  X(msgfree)                      \
  X(first_entry)                  \
  X(next_entry)                   \
  X(get_dn)                       \
  X(memfree)                      \
  X(first_attribute)              \
  X(next_attribute)               \
  X(get_values_len)               \
  X(value_free_len)               \
  X(parse_result)                 \
  X(controls_free)                \
  X(control_find)                 \
  X(parse_pageresponse_control)   \
  X(err2string)
#define TRASKEL_BER_FUNCTIONS(X) X(free) X(bvfree) X(bvdup) X(memfree) X(memvfree) X(sockbuf_ctrl)

struct LdapApi {
#define TRASKEL_LDAP_SLOT(name) decltype(&::ldap_##name) name = nullptr;
#define TRASKEL_BER_SLOT(name) decltype(&::ber_##name) ber_##name = nullptr;
  TRASKEL_LDAP_FUNCTIONS(TRASKEL_LDAP_SLOT)
  TRASKEL_BER_FUNCTIONS(TRASKEL_BER_SLOT)
#undef TRASKEL_BER_SLOT
#undef TRASKEL_LDAP_SLOT
};

// The sonames of OpenLDAP 2.5 and of 2.6 and later.
constexpr const char* kLdapSonames[] = {"libldap-2.5.so.0", "libldap.so.2"};

const base::core::Result<LdapApi>& LoadLdap() {
  static const base::core::Result<LdapApi> loaded = []() -> base::core::Result<LdapApi> {
    base::core::Result<base::core::SharedLibrary> lib = base::core::MakeError("cannot load libldap");
    for (const char* soname : kLdapSonames) {
      lib = base::core::SharedLibrary::Open(soname, "libldap");
      if (lib.ok()) break;
    }
    if (!lib.ok()) return lib.error();
    LdapApi api;
#define TRASKEL_LDAP_BIND(name) \
  if (base::core::Error err = lib->Bind(api.name, "ldap_" #name)) return err;
#define TRASKEL_BER_BIND(name) \
  if (base::core::Error err = lib->Bind(api.ber_##name, "ber_" #name)) return err;
    TRASKEL_LDAP_FUNCTIONS(TRASKEL_LDAP_BIND)
    TRASKEL_BER_FUNCTIONS(TRASKEL_BER_BIND)
#undef TRASKEL_BER_BIND
#undef TRASKEL_LDAP_BIND
    return api;
  }();
  return loaded;
}

// For use once LoadLdap has succeeded (every connection was dialled so).
const LdapApi& Ldap() { return *LoadLdap(); }

base::core::Error LDAPError(std::string_view op, int rc) {
  return base::core::Errorf("LDAP {}: {} ({})", op, Ldap().err2string(rc), rc);
}

// What a block of `n` bytes takes from the allocator: glibc's chunks carry
// 8 bytes of their own, come in steps of 16 and hold 32 at least.
constexpr size_t Chunk(size_t n) { return n == 0 ? 0 : std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }

// What a text and a list take beside their own place: a text longer than
// the 15 bytes kept in place has a block of its own.
size_t HeapOf(const std::string& s) { return s.capacity() > 15 ? Chunk(s.capacity() + 1) : 0; }
template <class T>
size_t HeapOf(const std::vector<T>& v) {
  return Chunk(v.capacity() * sizeof(T));
}

// What an entry takes in memory besides its own place in the search result:
// a tenth of what is sent for a small entry may take ten times that kept.
size_t HeldBytes(const LDAPEntry& entry) {
  size_t n = HeapOf(entry.DN) + HeapOf(entry.Attributes);
  for (const auto& [name, values] : entry.Attributes) {
    n += HeapOf(name) + HeapOf(values);
    for (const std::string& v : values) n += HeapOf(v);
  }
  return n;
}

// A kept paging cookie: its text and its place in the set of cookies.
size_t CookieBytes(size_t length) { return Chunk(length + 1) + Chunk(sizeof(std::string) + 32); }

// The directories that a referral names, for a text: at most three, each
// quoted and cut short, since the server chose them.
std::string ReferralTargets(char** referrals) {
  std::vector<std::string> named;
  size_t all = 0;
  for (char** r = referrals; r != nullptr && *r != nullptr; ++r, ++all) {
    if (named.size() < 3) named.push_back(base::core::Quote(std::string_view(*r).substr(0, 256)));
  }
  std::string text = fmt::format("{}", fmt::join(named, ", "));
  if (all > named.size()) text += fmt::format(" and {} more", all - named.size());
  return text;
}

// Why libcrypto's last call failed, from its error queue (which it
// empties): "asn1 encoding routines: wrong tag", else `fallback`.
std::string CryptoCause(const std::string& fallback) {
  const base::crypto::CryptoApi& crypto = base::crypto::Crypto();
  unsigned long code = 0;
  // The first error is where the parse failed; the later ones only say
  // which calls it passed through.
  unsigned long first = 0;
  while ((code = crypto.ERR_get_error()) != 0) {
    if (first == 0) first = code;
  }
  if (first == 0) return fallback;
  char text[256];
  crypto.ERR_error_string_n(first, text, sizeof text);
  // "error:0680007B:asn1 encoding routines::header too long": the library
  // and the reason.
  std::string s = text;
  for (int colons = 0; colons < 2; ++colons) {
    const size_t at = s.find(':');
    if (at == std::string::npos) break;
    s.erase(0, at + 1);
  }
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ':') {
      while (i + 1 < s.size() && s[i + 1] == ':') ++i;
      out += i + 1 < s.size() ? ": " : "";
    } else {
      out += s[i];
    }
  }
  return out.empty() ? fallback : out;
}

// The one DER certificate of `data` in PEM, else why it is none.
base::core::Result<std::string> DERToPEM(const std::string& data) {
  const base::crypto::CryptoApi& crypto = base::crypto::Crypto();
  crypto.ERR_clear_error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  X509* cert = crypto.d2i_X509(nullptr, &p, static_cast<long>(data.size()));
  if (cert == nullptr) return base::core::Errorf("x509: {}", CryptoCause("malformed certificate"));
  const bool whole = p == reinterpret_cast<const unsigned char*>(data.data()) + data.size();
  std::string out;
  if (whole) {
    BIO* mem = crypto.BIO_new(crypto.BIO_s_mem());
    crypto.PEM_write_bio_X509(mem, cert);
    char* text = nullptr;
    long n = crypto.BIO_ctrl(mem, BIO_CTRL_INFO, 0, &text);  // BIO_get_mem_data
    if (n > 0) out.assign(text, static_cast<size_t>(n));
    crypto.BIO_free(mem);
  }
  crypto.X509_free(cert);
  if (!whole) return base::core::MakeError("x509: trailing data");
  return out;
}

// Certificates in PEM, from a PEM buffer; empty when it holds none.
std::string ToPEM(const std::string& data) {
  const base::crypto::CryptoApi& crypto = base::crypto::Crypto();
  std::string out;
  BIO* mem = crypto.BIO_new(crypto.BIO_s_mem());
  BIO* in = crypto.BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  while (X509* cert = crypto.PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    crypto.PEM_write_bio_X509(mem, cert);
    crypto.X509_free(cert);
  }
  crypto.BIO_free(in);
  // The end of the PEM text leaves an error behind.
  crypto.ERR_clear_error();
  char* text = nullptr;
  long n = crypto.BIO_ctrl(mem, BIO_CTRL_INFO, 0, &text);  // BIO_get_mem_data
  if (n > 0) out.assign(text, static_cast<size_t>(n));
  crypto.BIO_free(mem);
  return out;
}

// Why the certificate `der` is refused, as libcrypto verifies it: its chain
// against the roots of `caPEM` (the system's when empty), its dates, then
// whether it names `host`. Empty when it finds nothing wrong.
std::string CertificateVerdict(const std::string& der, const std::string& caPEM, const std::string& host) {
  if (!base::crypto::LoadCrypto().ok()) return "";
  const base::crypto::CryptoApi& crypto = base::crypto::Crypto();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = crypto.d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    crypto.ERR_clear_error();
    return "";
  }
  X509_STORE* store = crypto.X509_STORE_new();
  if (caPEM.empty()) {
    crypto.X509_STORE_set_default_paths(store);
  } else {
    BIO* in = crypto.BIO_new_mem_buf(caPEM.data(), static_cast<int>(caPEM.size()));
    while (X509* ca = crypto.PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
      crypto.X509_STORE_add_cert(store, ca);
      crypto.X509_free(ca);
    }
    crypto.BIO_free(in);
  }
  X509_STORE_CTX* ctx = crypto.X509_STORE_CTX_new();
  std::string verdict;
  if (crypto.X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 && crypto.X509_verify_cert(ctx) != 1) {
    verdict = crypto.X509_verify_cert_error_string(crypto.X509_STORE_CTX_get_error(ctx));
  } else if (crypto.X509_check_ip_asc(cert, host.c_str(), 0) != 1 &&
             crypto.X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) != 1) {
    verdict = "it does not name " + host;
  }
  crypto.X509_STORE_CTX_free(ctx);
  crypto.X509_STORE_free(store);
  crypto.X509_free(cert);
  crypto.ERR_clear_error();
  return verdict;
}

using Clock = std::chrono::steady_clock;

// Ends a call that blocks on one connection (the TLS handshake, which the
// library's timeouts do not cover) at `deadline` or at the end of `ctx`: the
// connection's socket is shut down, which wakes a read or a write waiting on
// it, and the call fails.
class SocketWatch {
 public:
  enum class Fired { kNo, kDeadline, kContext };

  SocketWatch(int fd, base::core::ContextPtr ctx, Clock::time_point deadline)
      : fd_(fd), ctx_(std::move(ctx)), deadline_(deadline), thread_([this] { Run(); }) {}
  ~SocketWatch() { Stop(); }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Ends the watch; what ended the call, if the watch did.
  Fired Stop() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!done_) {
      if (ctx_ && ctx_->Done()) {
        fired_ = Fired::kContext;
      } else if (Clock::now() >= deadline_) {
        fired_ = Fired::kDeadline;
      }
      if (fired_ != Fired::kNo) {
        ::shutdown(fd_, SHUT_RD);
        return;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  int fd_;
  base::core::ContextPtr ctx_;
  Clock::time_point deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Fired fired_ = Fired::kNo;
  std::thread thread_;
};

// Runs the StartTLS of `ld` (connecting it first, within the network
// timeout) under a SocketWatch: its result code, and what ended it when the
// watch did.
int WatchedStartTLS(LDAP* ld, const base::core::ContextPtr& ctx, Clock::time_point deadline,
                    SocketWatch::Fired* fired) {
  *fired = SocketWatch::Fired::kNo;
  int rc = Ldap().connect(ld);
  if (rc != LDAP_SUCCESS) return rc;
  int fd = -1;
  if (Ldap().get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) return LDAP_CONNECT_ERROR;
  SocketWatch watch(fd, ctx, deadline);
  rc = Ldap().start_tls_s(ld, nullptr, nullptr);
  *fired = watch.Stop();
  return rc;
}

// How long the certificate probe may take.
constexpr auto kProbeTimeout = std::chrono::seconds(10);

// The certificate that the server of `ld` shows, in DER: from a handle of
// its own whose StartTLS checks nothing and which is closed at once, before
// anything is sent over it. Empty when it cannot be had.
std::string PeerCertificate(LDAP* ld, const base::core::ContextPtr& ctx) {
  char* uri = nullptr;
  if (Ldap().get_option(ld, LDAP_OPT_URI, &uri) != LDAP_OPT_SUCCESS || uri == nullptr) return "";
  LDAP* probe = nullptr;
  const int rc = Ldap().initialize(&probe, uri);
  Ldap().memfree(uri);
  if (rc != LDAP_SUCCESS) return "";
  int version = LDAP_VERSION3;
  Ldap().set_option(probe, LDAP_OPT_PROTOCOL_VERSION, &version);
  timeval timeout{10, 0};
  Ldap().set_option(probe, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  Ldap().set_option(probe, LDAP_OPT_TIMEOUT, &timeout);
  int never = LDAP_OPT_X_TLS_NEVER;
  Ldap().set_option(probe, LDAP_OPT_X_TLS_REQUIRE_CERT, &never);
  int isServer = 0;
  std::string der;
  SocketWatch::Fired fired;
  if (Ldap().set_option(probe, LDAP_OPT_X_TLS_NEWCTX, &isServer) == LDAP_OPT_SUCCESS &&
      WatchedStartTLS(probe, ctx, Clock::now() + kProbeTimeout, &fired) == LDAP_SUCCESS) {
    berval cert{0, nullptr};
    if (Ldap().get_option(probe, LDAP_OPT_X_TLS_PEERCERT, &cert) == LDAP_OPT_SUCCESS && cert.bv_val != nullptr) {
      der.assign(cert.bv_val, cert.bv_len);
      Ldap().ber_memfree(cert.bv_val);
    }
  }
  Ldap().unbind_ext_s(probe, nullptr, nullptr);
  return der;
}

// The host name of `ld`'s URI, without its port.
std::string HostOf(LDAP* ld) {
  char* name = nullptr;
  if (Ldap().get_option(ld, LDAP_OPT_HOST_NAME, &name) != LDAP_OPT_SUCCESS || name == nullptr) return "";
  std::string host = name;
  Ldap().memfree(name);
  if (!host.empty() && host.front() == '[') return host.substr(1, host.find(']') - 1);
  if (host.find(':') == host.rfind(':')) host = host.substr(0, host.find(':'));
  return host;
}

class LibLDAPConn final : public LDAPConn {
 public:
  LibLDAPConn(LDAP* ld, std::string uri, LDAPTimeouts timeouts, LDAPSearchBounds bounds)
      : ld_(ld), uri_(std::move(uri)), timeouts_(timeouts), bounds_(bounds) {}
  ~LibLDAPConn() override { Close(); }

  void Close() override {
    if (ld_ != nullptr) Ldap().unbind_ext_s(ld_, nullptr, nullptr);
    ld_ = nullptr;
  }

  base::core::Error SimpleBind(const std::string& dn, const std::string& password) override {
    berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    int rc = Ldap().sasl_bind_s(ld_, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                              nullptr);
    if (rc != LDAP_SUCCESS) return LDAPError("bind", rc);
    return {};
  }

  base::core::Error StartTLS(const base::core::ContextPtr& ctx, const std::string& caPEM) override {
    int demand = LDAP_OPT_X_TLS_DEMAND;
    Ldap().set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    std::string dir;
    if (!caPEM.empty()) {
      // The bundle lives in a private directory only while the TLS context
      // of this handle is made.
      char tmpl[] = "/tmp/traskel-ldap-ca-XXXXXX";
      if (mkdtemp(tmpl) == nullptr)
        return base::core::Errorf("creating a directory for the CA bundle: {}", strerror(errno));
      dir = tmpl;
      const std::string file = dir + "/ca.pem";
      std::ofstream(file) << caPEM;
      Ldap().set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, file.c_str());
    }
    int isServer = 0;
    int rc = Ldap().set_option(ld_, LDAP_OPT_X_TLS_NEWCTX, &isServer);
    if (!dir.empty()) std::filesystem::remove_all(dir);
    if (rc != LDAP_OPT_SUCCESS) return LDAPError("TLS context", rc);
    SocketWatch::Fired fired;
    rc = WatchedStartTLS(ld_, ctx, Clock::now() + timeouts_.Operation, &fired);
    if (fired == SocketWatch::Fired::kContext) return ctx->Err();
    if (fired == SocketWatch::Fired::kDeadline) {
      return base::core::Errorf("LDAP StartTLS: {} did not finish starting TLS within {}", uri_,
                                base::core::FormatDuration(timeouts_.Operation));
    }
    if (rc != LDAP_SUCCESS) {
      char* detail = nullptr;
      Ldap().get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &detail);
      base::core::Error err = LDAPError("StartTLS", rc);
      if (detail != nullptr && *detail != '\0') err = base::core::Errorf("{}: {}", err.Message(), detail);
      Ldap().memfree(detail);
      // The TLS library says only that the handshake failed: the
      // certificate is looked at again, for the reason.
      if (rc == LDAP_CONNECT_ERROR) {
        const std::string der = PeerCertificate(ld_, ctx);
        const std::string verdict = der.empty() ? "" : CertificateVerdict(der, caPEM, HostOf(ld_));
        if (!verdict.empty())
          err = base::core::Errorf("{}; the server's certificate is refused: {}", err.Message(), verdict);
      }
      return err;
    }
    return {};
  }

  base::core::Result<SearchResult> SearchWithPaging(const base::core::ContextPtr& ctx, const std::string& base,
                                                    const std::string& filter,
                                                    const std::vector<std::string>& attributes, int pageSize,
                                                    const SearchProgressFunc& progress) override {
    std::vector<char*> attrs;
    for (const std::string& a : attributes) attrs.push_back(const_cast<char*>(a.c_str()));
    attrs.push_back(nullptr);
    Read read;
    read.until = Clock::now() + timeouts_.Search;
    read.progress = &progress;
    // The library reads a message whole before it hands it over, and the
    // entries made of it are kept beside it for a while.
    Sockbuf* sb = nullptr;
    if (Ldap().get_option(ld_, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb != nullptr) {
      ber_len_t most = MessageBound();
      Ldap().ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &most);
    }
    // Every cookie the server sent: one sent again would start pages over
    // that were read already, without end.
    std::set<std::string> cookies;
    berval* cookie = nullptr;
    for (size_t pages = 1;; ++pages) {
      if (pages > bounds_.Pages) {
        Ldap().ber_bvfree(cookie);
        return base::core::Errorf(
            "LDAP search of {}: the server sent more than {} pages, more than a directory sync "
            "reads; the search was ended there",
            uri_, bounds_.Pages);
      }
      LDAPControl* page = nullptr;
      int rc = Ldap().create_page_control(ld_, pageSize, cookie, 1, &page);
      Ldap().ber_bvfree(cookie);
      cookie = nullptr;
      if (rc != LDAP_SUCCESS) return SearchError("paged results control", rc);
      LDAPControl* controls[] = {page, nullptr};
      int id = 0;
      rc = Ldap().search_ext(ld_, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs.data(), 0, controls, nullptr,
                             nullptr, LDAP_NO_LIMIT, &id);
      Ldap().control_free(page);
      if (rc != LDAP_SUCCESS) return SearchError("", rc);
      auto res_or = ReadPage(ctx, id, &read);
      if (!res_or.ok()) return res_or.error();
      LDAPMessage* res = *res_or;
      LDAPControl** returned = nullptr;
      char** referrals = nullptr;
      int err = 0;
      rc = Ldap().parse_result(ld_, res, &err, nullptr, nullptr, &referrals, &returned, 1);
      if (rc != LDAP_SUCCESS) return SearchError("result", rc);
      if (err != LDAP_SUCCESS) {
        Ldap().controls_free(returned);
        base::core::Error refused = err == LDAP_REFERRAL ? Referred(referrals, err) : SearchError("", err);
        Ldap().ber_memvfree(reinterpret_cast<void**>(referrals));
        return refused;
      }
      Ldap().ber_memvfree(reinterpret_cast<void**>(referrals));
      LDAPControl* response = Ldap().control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr);
      ber_int_t count = 0;
      berval next{0, nullptr};
      if (response != nullptr) Ldap().parse_pageresponse_control(ld_, response, &count, &next);
      Ldap().controls_free(returned);
      read.pages = pages;
      if (next.bv_val == nullptr || next.bv_len == 0) {
        Ldap().ber_memfree(next.bv_val);
        break;
      }
      read.held += CookieBytes(next.bv_len);
      const bool repeated = !cookies.emplace(next.bv_val, next.bv_len).second;
      if (repeated || Held(read) > bounds_.Bytes) {
        Ldap().ber_memfree(next.bv_val);
        if (repeated) {
          return base::core::Errorf(
              "LDAP search of {}: the server sent a paged-results cookie of an earlier page "
              "again (page {}): its pages would never end; the search was ended there",
              uri_, pages);
        }
        return TooLarge();
      }
      cookie = Ldap().ber_bvdup(&next);
      Ldap().ber_memfree(next.bv_val);
    }
    return std::move(read.out);
  }

 private:
  // What the pages of one search have given so far.
  struct Read {
    SearchResult out;
    size_t pages = 0;     // whole pages
    size_t messages = 0;  // entries and search references
    size_t held = 0;      // what the entries and cookies take besides the list of entries
    Clock::time_point until;
    const SearchProgressFunc* progress = nullptr;
  };

  // What the search has kept so far takes in memory.
  static size_t Held(const Read& read) { return read.held + HeapOf(read.out); }

  // The largest message the library reads: a quarter of the bound, so that
  // it and the entries made of it fit beside what was kept before.
  size_t MessageBound() const { return std::max<size_t>(bounds_.Bytes / 4, 1); }

  base::core::Error SearchError(std::string_view step, int rc) const {
    return LDAPError(fmt::format("search{}{} of {}", step.empty() ? "" : " ", step, uri_), rc);
  }

  // A directory that sends the search elsewhere is not followed there: the
  // directory to search is the user's to name.
  base::core::Error Referred(char** referrals, int rc) const {
    const std::string targets = ReferralTargets(referrals);
    const std::string where = targets.empty() ? "answered with a referral that names no directory"
                                              : "referred the search to " + targets;
    return base::core::Errorf(
        "LDAP search of {}: the server {} ({} ({})), and referrals are not followed. Consider naming the directory "
        "that holds the search base with the --uris flag or the 'uris' field within 'ldap_client' in the "
        "configuration file",
        uri_, where, Ldap().err2string(rc), rc);
  }

  base::core::Error TooLarge() const {
    return base::core::Errorf(
        "LDAP search of {}: the server's answer takes more than {} of memory, more than a directory sync holds; "
        "the search was ended there",
        uri_, base::core::BoundText(bounds_.Bytes));
  }

  // The entries of one page of the search `id`, added to `read` as they
  // arrive, and the page's final result (for the caller to free). Waited for
  // in short steps, so that the end of `ctx` (the user's interrupt), a server
  // that sends no whole page in time, a search that has taken longer than
  // its bound in all, or one that sends more than the bounds ends the wait;
  // the search is then abandoned.
  base::core::Result<LDAPMessage*> ReadPage(const base::core::ContextPtr& ctx, int id, Read* read) {
    const Clock::time_point deadline = Clock::now() + timeouts_.Operation;
    auto abandon = [&](base::core::Error err) -> base::core::Result<LDAPMessage*> {
      Ldap().abandon_ext(ld_, id, nullptr, nullptr);
      return err;
    };
    while (true) {
      if (ctx && ctx->Err()) return abandon(ctx->Err());
      const Clock::time_point now = Clock::now();
      if (now > read->until) {
        return abandon(base::core::Errorf(
            "LDAP search of {}: the search took longer than {} ({} entries and references in {} pages by then), "
            "more than a directory sync waits; the search was ended there",
            uri_, base::core::FormatDuration(timeouts_.Search), read->messages, read->pages));
      }
      if (now > deadline) {
        return abandon(base::core::Errorf("LDAP search of {}: the server sent no whole answer within {}", uri_,
                                          base::core::FormatDuration(timeouts_.Operation)));
      }
      if (*read->progress) (*read->progress)(SearchProgress{read->pages, read->messages});
      timeval step{0, 200 * 1000};
      LDAPMessage* res = nullptr;
      const int got = Ldap().result(ld_, id, LDAP_MSG_ONE, &step, &res);
      if (got == LDAP_RES_SEARCH_RESULT) return res;
      if (got < 0) {
        const int cause = errno;
        Ldap().msgfree(res);
        int code = LDAP_OTHER;
        Ldap().get_option(ld_, LDAP_OPT_RESULT_CODE, &code);
        // The library refuses a message longer than its bound with ERANGE.
        if (code == LDAP_SERVER_DOWN && cause == ERANGE) {
          return base::core::Errorf(
              "LDAP search of {}: the server sent one message larger than {}, more than a directory sync reads; "
              "the search was ended there",
              uri_, base::core::BoundText(MessageBound()));
        }
        return SearchError("", code);
      }
      if (got == LDAP_RES_SEARCH_ENTRY || got == LDAP_RES_SEARCH_REFERENCE) {
        // A reference is not followed, but counts: a server may send them
        // without end.
        if (got == LDAP_RES_SEARCH_ENTRY) read->held += TakeEntries(res, &read->out);
        read->messages += 1;
      }
      Ldap().msgfree(res);
      if (read->messages > bounds_.Entries) {
        return abandon(
            base::core::Errorf("LDAP search of {}: the server sent more than {} entries and references, "
                               "more than a directory sync reads; the search was ended there",
                               uri_, bounds_.Entries));
      }
      if (Held(*read) > bounds_.Bytes) return abandon(TooLarge());
    }
  }

  // The entries of `res`, appended to `out`; what they take in memory
  // besides their places in `out`.
  size_t TakeEntries(LDAPMessage* res, SearchResult* out) {
    size_t held = 0;
    for (LDAPMessage* e = Ldap().first_entry(ld_, res); e != nullptr; e = Ldap().next_entry(ld_, e)) {
      LDAPEntry entry;
      if (char* dn = Ldap().get_dn(ld_, e)) {
        entry.DN = dn;
        Ldap().memfree(dn);
      }
      BerElement* ber = nullptr;
      for (char* a = Ldap().first_attribute(ld_, e, &ber); a != nullptr; a = Ldap().next_attribute(ld_, e, ber)) {
        std::vector<std::string> values;
        if (berval** vals = Ldap().get_values_len(ld_, e, a)) {
          size_t n = 0;
          while (vals[n] != nullptr) ++n;
          values.reserve(n);
          for (berval** v = vals; *v != nullptr; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
          Ldap().value_free_len(vals);
        }
        entry.Attributes.emplace_back(a, std::move(values));
        Ldap().memfree(a);
      }
      Ldap().ber_free(ber, 0);
      held += HeldBytes(entry);
      out->push_back(std::move(entry));
    }
    return held;
  }

  LDAP* ld_;
  std::string uri_;
  LDAPTimeouts timeouts_;
  LDAPSearchBounds bounds_;
};

}  // namespace

base::core::Result<std::unique_ptr<LDAPConn>> DialLDAP(const std::string& uri, const LDAPTimeouts& timeouts,
                                                       const LDAPSearchBounds& bounds) {
  if (!LoadLdap().ok()) return LoadLdap().error();
  LDAP* ld = nullptr;
  int rc = Ldap().initialize(&ld, uri.c_str());
  if (rc != LDAP_SUCCESS) return LDAPError("dial", rc);
  int version = LDAP_VERSION3;
  Ldap().set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  Ldap().set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval timeout{30, 0};
  Ldap().set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  // The bind and StartTLS wait for the server alone: bounded as a page of
  // a search is.
  const auto ms = timeouts.Operation.count();
  timeval operation{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  Ldap().set_option(ld, LDAP_OPT_TIMEOUT, &operation);
  return std::unique_ptr<LDAPConn>(std::make_unique<LibLDAPConn>(ld, uri, timeouts, bounds));
}

base::core::Result<std::string> LoadCAFiles(base::fs::Fs& fs, base::io::Logger& log,
                                            const std::vector<std::string>& paths) {
  if (!base::crypto::LoadCrypto().ok()) return base::crypto::LoadCrypto().error();
  std::string bundle;
  for (const std::string& path : paths) {
    auto data = base::fs::ReadFileAtMost(fs, path, kMaxCAFileSize);
    if (!data.ok()) return data.error();
    auto der = DERToPEM(*data);
    if (der.ok()) {
      bundle += *der;
      continue;
    }
    // Each file is tried as one DER certificate first; when that fails, the
    // reason is logged and its PEM certificates are taken instead.
    log.Logf("Parsing the {} certificate failed: {}", path, der.error().Message());
    bundle += ToPEM(*data);
  }
  return bundle;
}

base::core::Error Bind(LDAPConn& conn, const std::string& user, const std::string& credentials) {
  // Without both a user and credentials the bind is anonymous (the caller
  // warns): a name with an empty password is never sent, as a directory may
  // take that for the named user.
  if (user.empty() || credentials.empty()) return conn.SimpleBind("", "");
  return conn.SimpleBind(user, credentials);
}

void LDAPClientImpl::Close() {
  for (auto& conn : conns_) conn->Close();
  conns_.clear();
}

base::core::Result<state::UsersGroupsWithUserPrincipalName> LDAPClientImpl::GetUsersGroups() {
  const config::Detail& d = search_.Detail;
  const std::vector<std::string> attributes = {"objectClass",           d.UserAttribute,         d.GroupAttribute,
                                               d.UserMemberOfAttribute, d.GroupMembersAttribute, d.UserPrincipalNameAttribute};
  log_.Sillyf("Prepared search request");
  struct Message {
    base::core::Result<SearchResult> result;
  };
  auto results = std::make_shared<base::core::Channel<Message>>();
  // A read that takes long says what it waits for and how far it got, so
  // that a directory that answers slowly is not taken for a hung run.
  struct Progress {
    std::mutex mu;
    std::vector<SearchProgress> each;
    Clock::time_point start = Clock::now();
    Clock::time_point next;
  };
  auto progress = std::make_shared<Progress>();
  progress->each.resize(conns_.size());
  progress->next = progress->start + timeouts_.Progress;
  const std::string what = fmt::format("Reading the LDAP director{} {}", uris_.size() == 1 ? "y" : "ies",
                                       fmt::join(uris_, ", "));
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (size_t i = 0; i < conns_.size(); ++i) {
    LDAPConn* c = conns_[i].get();
    SearchProgressFunc tell = [this, progress, i, what](const SearchProgress& got) {
      std::lock_guard lock(progress->mu);
      progress->each[i] = got;
      const Clock::time_point now = Clock::now();
      if (now < progress->next) return;
      progress->next = now + timeouts_.Progress;
      SearchProgress all;
      for (const SearchProgress& p : progress->each) {
        all.Pages += p.Pages;
        all.Entries += p.Entries;
      }
      const auto took = std::chrono::duration_cast<std::chrono::seconds>(now - progress->start);
      io_.Spin(fmt::format("{}: {} entries in {} pages so far, in {} (a search ends at {})", what, all.Entries,
                           all.Pages, base::core::FormatDuration(took),
                           base::core::FormatDuration(timeouts_.Search)))
          .Ignore();
    };
    units.push_back([results, c, attributes, base = search_.Base, filter = search_.Filter,
                     tell = std::move(tell)](const base::core::ContextPtr& unit_ctx) {
      results->Send({c->SearchWithPaging(unit_ctx, base, filter, attributes, kSearchPageSize, tell)});
    });
  }
  auto cancel = base::concurrency::NewDoneChan();
  base::concurrency::ParallelDoneChan finished =
      base::concurrency::ParallelExecuteWithCancel(ctx_, parallelism_, std::move(units), cancel);
  std::vector<SearchResult> all;
  base::core::Error first;
  while (auto message = results->Receive(finished.Context())) {
    if (!message->result.ok()) {
      if (!first) {
        first = message->result.error();
        cancel->Close();
      }
      continue;
    }
    all.push_back(std::move(*message->result));
  }
  if (first) return first;
  log_.Sillyf("Performed search request");
  std::vector<std::string> warnings;
  auto processed = ProcessSearchResults(search_, std::move(all), &warnings);
  for (const std::string& w : warnings) io_.Warn(w).Ignore();
  return processed;
}

base::core::Result<std::unique_ptr<state::LDAPClient>> NewLDAPClient(const base::core::ContextPtr& ctx, int parallelism,
                                                                     base::io::API& m, base::fs::Fs& fs,
                                                                     const config::Client& client,
                                                                     const LDAPTimeouts& timeouts,
                                                                     const LDAPSearchBounds& bounds) {
  std::vector<std::unique_ptr<LDAPConn>> conns;
  std::string ca;
  if (client.StartTLS && !client.TLSRootCAPaths.empty()) {
    auto bundle = LoadCAFiles(fs, m, client.TLSRootCAPaths);
    if (!bundle.ok()) return bundle.error();
    ca = std::move(*bundle);
    // An empty bundle would trust the system's roots in place of the ones
    // the files were to give.
    if (ca.empty()) {
      return base::core::Errorf(
          "none of the CA files {} holds a certificate: TLS is not started without the roots they "
          "were to give",
          fmt::join(client.TLSRootCAPaths, ", "));
    }
  }
  for (const std::string& uri : client.URIs) {
    auto conn = DialLDAP(uri, timeouts, bounds);
    if (!conn.ok()) return conn.error();
    if (client.StartTLS) {
      if (base::core::Error err = (*conn)->StartTLS(ctx, ca)) return err;
      if (!client.TLSRootCAPaths.empty()) m.Logf("Successfully started TLS");
    }
    if (base::core::Error err = Bind(**conn, client.Bind.User, client.Bind.Credentials)) return err;
    conns.push_back(std::move(*conn));
  }
  if (client.Bind.User.empty() || client.Bind.Credentials.empty()) {
    (void)m.Warn("Bind user and/or credentials are not provided, which may lead to restricted access to LDAP. Consider "
           "indicating --bind-user and --bind-credentials flags or 'user' and 'credentials' fields within 'bind' in "
           "the configuration file");
  }
  return std::unique_ptr<state::LDAPClient>(
      std::make_unique<LDAPClientImpl>(std::move(conns), client.URIs, client.Search, ctx, parallelism, m, timeouts));
}

}  // namespace traskel::ops::sync_ldap
