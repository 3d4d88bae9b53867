/*
 * Runs one statement on a node through its connector and reduces the rows to the shape the caller
 * wants. The query helpers share one path: send, hand back the connector's error as it stands,
 * else pass the rows to a reader from results.h that judges their shape. The single-value helpers
 * go through QueryWithTimeout, which takes the row limit and the strict mode; the others use the
 * plain Read. The functions keep no state between calls.
 */
#include "model/queries/send.h"

#include "db/dravik/server_version.h"
#include "model/queries/results.h"

namespace traskel::model::queries {

base::core::Result<std::string> GetSingleValue(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                               const std::string& query, std::chrono::nanoseconds timeout,
                                               bool disableStrictMode) {
  auto result = conn.QueryWithTimeout(ctx, query, timeout, disableStrictMode);
  if (!result.ok()) return result.error();
  return GetSingleValueFromQueryResult(*result);
}

base::core::Result<int64_t> GetSingleIntValue(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                              const std::string& query, std::chrono::nanoseconds timeout,
                                              bool disableStrictMode) {
  // A failed query or a wrong row shape returns below, so SingleIntValue has to deal with nothing
  // but the text of a single value.
  auto value = GetSingleValue(ctx, conn, query, timeout, disableStrictMode);
  if (!value.ok()) return value.error();
  return SingleIntValue(*value);
}

base::core::Result<std::vector<std::string>> GetStringSlice(const base::core::ContextPtr& ctx,
                                                            const NodeConnector& conn, const std::string& query) {
  auto result = conn.Read(ctx, query);
  if (!result.ok()) return result.error();
  return StringSliceFromResult(*result);
}

base::core::Result<std::vector<std::string>> GetSingleColumn(const base::core::ContextPtr& ctx,
                                                             const NodeConnector& conn, const std::string& query,
                                                             const std::string& column) {
  auto result = conn.Read(ctx, query);
  if (!result.ok()) return result.error();
  return SingleColumnFromResult(*result, column);
}

base::core::Result<std::string> GetSingleNamedValue(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                    const std::string& query, const std::string& column) {
  auto result = conn.Read(ctx, query);
  if (!result.ok()) return result.error();
  return SingleNamedValueFromResult(*result, column);
}

base::core::Result<bool> IsCurrentVersionLessThan(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                  const base::text::SemVer& minVersion) {
  // Asks the node-control program through Ctl and sends no SQL, so the answer tells nothing about
  // the version of the database server itself.
  auto version = conn.Ctl->Version(ctx);
  if (!version.ok()) return version.error();
  return db::dravik::IsVersionLessThan(version->Version, minVersion);
}

}  // namespace traskel::model::queries
