// The directory reader of the LDAP synchronisation: one connection per
// configured URI (StartTLS with certificate checks when configured, then a
// simple bind), the same paged subtree search on every connection in
// parallel, and the join of all answers (ProcessSearchResults).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/io/api.h"
#include "ops/sync_ldap/config/config.h"
#include "ops/sync_ldap/directory.h"
#include "ops/sync_ldap/state/state.h"

namespace traskel::ops::sync_ldap {

// Entries per page of a search.
inline constexpr int kSearchPageSize = 1000;

// How long a directory may take to answer a bind, to finish a StartTLS (its
// request and the TLS handshake) or to send one whole page of a search, and
// how long one search may take in all (a directory that answers each page
// just in time would otherwise hold the run for its every page); a StartTLS
// and a search also end with their context. A read of the directories that
// takes longer than `Progress` says how far it got, again at each such
// interval.
struct LDAPTimeouts {
  std::chrono::milliseconds Operation = std::chrono::minutes(2);
  std::chrono::milliseconds Search = std::chrono::hours(1);
  std::chrono::milliseconds Progress = std::chrono::seconds(5);
};

// The most one search of one directory may send: a sync reads nothing
// larger (a million users fit), and a server that sends more (without end,
// or the same pages again) is stopped there with an error that names it and
// the bound. The bytes are those the entries take in memory as they are
// kept (their names and values, and the lists that hold them), not those
// sent; the library holds one message whole before it hands it over, so one
// message may be a quarter of that at most.
struct LDAPSearchBounds {
  size_t Pages = 20000;
  size_t Entries = 2000000;          // entries and search references
  size_t Bytes = size_t{1} << 30;    // in memory, cookies included
};

// How far one search has got, told while it runs: at each page and at least
// every fifth of a second while it waits.
struct SearchProgress {
  size_t Pages = 0;    // whole pages read
  size_t Entries = 0;  // entries and references read
};
using SearchProgressFunc = std::function<void(const SearchProgress&)>;

// One directory connection.
class LDAPConn {
 public:
  virtual ~LDAPConn() = default;
  virtual void Close() = 0;
  // Every page of a subtree search of `base` with `filter`, asking for
  // `attributes`; the end of `ctx` ends it. `progress`, when given, hears
  // how far it got (on the calling thread).
  virtual base::core::Result<SearchResult> SearchWithPaging(const base::core::ContextPtr& ctx, const std::string& base,
                                                            const std::string& filter,
                                                            const std::vector<std::string>& attributes, int pageSize,
                                                            const SearchProgressFunc& progress) = 0;
  virtual base::core::Error SimpleBind(const std::string& dn, const std::string& password) = 0;
  // Upgrades the connection; the server's certificate must chain to one of
  // `caPEM` (PEM certificates; empty: the system's roots) and name the URI's
  // host. Bounded by the operation timeout; the end of `ctx` ends it.
  virtual base::core::Error StartTLS(const base::core::ContextPtr& ctx, const std::string& caPEM) = 0;
};

// A connection to `uri` (not yet contacted).
base::core::Result<std::unique_ptr<LDAPConn>> DialLDAP(const std::string& uri, const LDAPTimeouts& timeouts = {},
                                                       const LDAPSearchBounds& bounds = {});

// The largest CA file read: as any file the user names.
inline constexpr size_t kMaxCAFileSize = base::fs::kMaxNamedFileBytes;

// The PEM certificates of the CA files: each read as one DER certificate,
// else as PEM text (the failed DER parse is logged with its cause). A file
// larger than kMaxCAFileSize is an error that names it.
base::core::Result<std::string> LoadCAFiles(base::fs::Fs& fs, base::io::Logger& log,
                                            const std::vector<std::string>& paths);

// The anonymous bind needs both user and credentials empty; a bind DN with
// empty credentials is refused, since servers take it for an anonymous bind
// and the short answer would drop managed users.
base::core::Error Bind(LDAPConn& conn, const std::string& user, const std::string& credentials);

class LDAPClientImpl final : public state::LDAPClient {
 public:
  // `uris` name the connections, in order; `timeouts` are theirs.
  LDAPClientImpl(std::vector<std::unique_ptr<LDAPConn>> conns, std::vector<std::string> uris, config::Search search,
                 base::core::ContextPtr ctx, int parallelism, base::io::API& io, const LDAPTimeouts& timeouts = {})
      : conns_(std::move(conns)),
        uris_(std::move(uris)),
        search_(std::move(search)),
        ctx_(std::move(ctx)),
        parallelism_(parallelism),
        timeouts_(timeouts),
        log_(io),
        io_(io) {}
  ~LDAPClientImpl() override { Close(); }
  void Close() override;
  base::core::Result<state::UsersGroupsWithUserPrincipalName> GetUsersGroups() override;

 private:
  std::vector<std::unique_ptr<LDAPConn>> conns_;
  std::vector<std::string> uris_;
  config::Search search_;
  base::core::ContextPtr ctx_;
  int parallelism_;
  LDAPTimeouts timeouts_;
  base::io::Logger& log_;
  base::io::API& io_;  // warnings about skipped entries, how far a long read got
};

// Connects to every URI of the section in order (StartTLS when configured,
// then the bind); the first error ends it. CA paths whose files hold no
// certificate refuse StartTLS. Warns once when the bind is anonymous.
base::core::Result<std::unique_ptr<state::LDAPClient>> NewLDAPClient(const base::core::ContextPtr& ctx, int parallelism,
                                                                     base::io::API& m, base::fs::Fs& fs,
                                                                     const config::Client& client,
                                                                     const LDAPTimeouts& timeouts = {},
                                                                     const LDAPSearchBounds& bounds = {});

}  // namespace traskel::ops::sync_ldap
