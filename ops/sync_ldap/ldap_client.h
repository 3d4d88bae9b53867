// The directory reader of the LDAP synchronisation: one connection per
// configured URI (StartTLS with certificate checks when configured, then a
// simple bind), the same paged subtree search on every connection in
// parallel, and the join of all answers (ProcessSearchResults).
#pragma once

#include <chrono>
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
// request and the TLS handshake) or to send one whole page of a search; a
// StartTLS and a search also end with their context.
struct LDAPTimeouts {
  std::chrono::milliseconds Operation = std::chrono::minutes(2);
};

// The most one search of one directory may send: a sync reads nothing
// larger (a million users fit), and a server that sends more (without end,
// or the same pages again) is stopped there with an error that names it and
// the bound.
struct LDAPSearchBounds {
  size_t Pages = 20000;
  size_t Entries = 2000000;          // entries and search references
  size_t Bytes = size_t{512} << 20;  // names, values and cookies
};

// One directory connection.
class LDAPConn {
 public:
  virtual ~LDAPConn() = default;
  virtual void Close() = 0;
  // Every page of a subtree search of `base` with `filter`, asking for
  // `attributes`; the end of `ctx` ends it.
  virtual base::core::Result<SearchResult> SearchWithPaging(const base::core::ContextPtr& ctx, const std::string& base,
                                                            const std::string& filter,
                                                            const std::vector<std::string>& attributes,
                                                            int pageSize) = 0;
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
  LDAPClientImpl(std::vector<std::unique_ptr<LDAPConn>> conns, config::Search search, base::core::ContextPtr ctx,
                 int parallelism, base::io::API& io)
      : conns_(std::move(conns)),
        search_(std::move(search)),
        ctx_(std::move(ctx)),
        parallelism_(parallelism),
        log_(io),
        io_(io) {}
  ~LDAPClientImpl() override { Close(); }
  void Close() override;
  base::core::Result<state::UsersGroupsWithUserPrincipalName> GetUsersGroups() override;

 private:
  std::vector<std::unique_ptr<LDAPConn>> conns_;
  config::Search search_;
  base::core::ContextPtr ctx_;
  int parallelism_;
  base::io::Logger& log_;
  base::io::API& io_;  // warnings about skipped entries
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
