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

namespace sync_ldap {

// Entries per page of a search.
inline constexpr int kSearchPageSize = 1000;

// How long a directory may take to answer a bind, a StartTLS or one page
// of a search; a search also ends with its context.
struct LDAPTimeouts {
  std::chrono::milliseconds Operation = std::chrono::minutes(2);
};

// One directory connection.
class LDAPConn {
 public:
  virtual ~LDAPConn() = default;
  virtual void Close() = 0;
  // Every page of a subtree search of `base` with `filter`, asking for
  // `attributes`; the end of `ctx` ends it.
  virtual util::Result<SearchResult> SearchWithPaging(const util::ContextPtr& ctx, const std::string& base,
                                                      const std::string& filter,
                                                      const std::vector<std::string>& attributes, int pageSize) = 0;
  virtual util::Error SimpleBind(const std::string& dn, const std::string& password) = 0;
  // Upgrades the connection; the server's certificate must chain to one of
  // `caPEM` (PEM certificates; empty: the system's roots) and name the URI's
  // host.
  virtual util::Error StartTLS(const std::string& caPEM) = 0;
};

// A connection to `uri` (not yet contacted).
util::Result<std::unique_ptr<LDAPConn>> DialLDAP(const std::string& uri, const LDAPTimeouts& timeouts = {});

// The PEM certificates of the CA files: each read as one DER certificate,
// else as PEM text (the failed DER parse is logged with its cause).
util::Result<std::string> LoadCAFiles(util::fs::Fs& fs, io::Logger& log, const std::vector<std::string>& paths);

// The anonymous bind needs both user and credentials empty; a bind DN with
// empty credentials is refused, since servers take it for an anonymous bind
// and the short answer would drop managed users.
util::Error Bind(LDAPConn& conn, const std::string& user, const std::string& credentials);

class LDAPClientImpl final : public state::LDAPClient {
 public:
  LDAPClientImpl(std::vector<std::unique_ptr<LDAPConn>> conns, config::Search search, util::ContextPtr ctx,
                 int parallelism, io::API& io)
      : conns_(std::move(conns)), search_(std::move(search)), ctx_(std::move(ctx)), parallelism_(parallelism),
        log_(io), io_(io) {}
  ~LDAPClientImpl() override { Close(); }
  void Close() override;
  util::Result<state::UsersGroupsWithUserPrincipalName> GetUsersGroups() override;

 private:
  std::vector<std::unique_ptr<LDAPConn>> conns_;
  config::Search search_;
  util::ContextPtr ctx_;
  int parallelism_;
  io::Logger& log_;
  io::API& io_;  // warnings about skipped entries
};

// Connects to every URI of the section in order (StartTLS when configured,
// then the bind); the first error ends it. CA paths whose files hold no
// certificate refuse StartTLS. Warns once when the bind is anonymous.
util::Result<std::unique_ptr<state::LDAPClient>> NewLDAPClient(const util::ContextPtr& ctx, int parallelism, io::API& m,
                                                               util::fs::Fs& fs, const config::Client& client,
                                                               const LDAPTimeouts& timeouts = {});

}  // namespace sync_ldap
