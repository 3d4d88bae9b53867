/*
 * Builds Queriers whose statements go to the node-control client as query calls. The three public
 * constructors differ in the row limit and in who finds the API version, and all end in
 * CtlQuerier. That one fills in the arguments common to every statement and makes two runners from
 * them, one for ordinary statements and one for reads, which differ in the Read flag alone.
 */
#include "db/sql/ctl_querier.h"

#include <cassert>
#include <memory>

namespace traskel::db::sql {
namespace {

// `api_version` 0 lets the client ask (once, cached).
Querier CtlQuerier(const base::core::ContextPtr& ctx, int parallelism,
                   const dravikctl::client::NodeConnector& connector, const std::string& user,
                   const std::optional<std::string>& password, std::chrono::nanoseconds row_timeout,
                   uint64_t api_version) {
  assert(connector.Ctl && "a node connector needs its client");
  dravikctl::client::QueryArgs base;
  base.DravikID = connector.DravikID;
  base.User = user;
  base.Password = password;
  base.RowTimeout = row_timeout;
  base.CtlAPIVersion = api_version;
  // The outer lambda borrows the locals but is called before CtlQuerier returns. The runners it
  // makes outlive the call, so they hold their own context, client and base arguments.
  auto runner_of = [&](bool read) -> StatementRunner {
    return [ctx, client = connector.Ctl, base,
            read](const std::string& sql) -> base::core::Result<dravikctl::outputv1::Query> {
      // The captured base stays unchanged; each statement fills in a fresh copy, so nothing
      // carries over from one call to the next.
      dravikctl::client::QueryArgs args = base;
      args.SQL = sql;
      args.Read = read;
      return client->Query(ctx, args);
    };
  };
  // Reads have the bound of the read-only runs, the other statements that
  // of `query`'s long work.
  return Querier(runner_of(false), ctx, parallelism, runner_of(true));
}

}  // namespace

Querier NewQuerier(const base::core::ContextPtr& ctx, int parallelism,
                   const dravikctl::client::NodeConnector& connector, const std::string& user,
                   const std::optional<std::string>& password) {
  return CtlQuerier(ctx, parallelism, connector, user, password, kQuerierRowTimeout, 0);
}

Querier NewQuerierWithRowTimeout(const base::core::ContextPtr& ctx, int parallelism,
                                 const dravikctl::client::NodeConnector& connector, const std::string& user,
                                 const std::optional<std::string>& password, std::chrono::nanoseconds row_timeout) {
  return CtlQuerier(ctx, parallelism, connector, user, password, row_timeout, 0);
}

Querier NewQuerierWithCtlAPIVersion(const base::core::ContextPtr& ctx, int parallelism,
                                    const dravikctl::client::NodeConnector& connector, const std::string& user,
                                    const std::optional<std::string>& password, std::chrono::nanoseconds row_timeout) {
  // Checked here as well because the client is used on the next line, before CtlQuerier makes the
  // same check.
  assert(connector.Ctl && "a node connector needs its client");
  uint64_t api_version = connector.Ctl->APIVersion(ctx);
  return CtlQuerier(ctx, parallelism, connector, user, password, row_timeout, api_version);
}

}  // namespace traskel::db::sql
