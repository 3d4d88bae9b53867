#include "model/queries/send.h"

#include "db/dravik/server_version.h"
#include "model/queries/results.h"

namespace queries {

util::Result<std::string> GetSingleValue(const util::ContextPtr& ctx, const NodeConnector& conn,
                                         const std::string& query,
                                         std::chrono::nanoseconds timeout, bool disableStrictMode) {
  auto result = conn.QueryWithTimeout(ctx, query, timeout, disableStrictMode);
  if (!result.ok()) return result.error();
  return GetSingleValueFromQueryResult(*result);
}

util::Result<int64_t> GetSingleIntValue(const util::ContextPtr& ctx, const NodeConnector& conn,
                                        const std::string& query,
                                        std::chrono::nanoseconds timeout, bool disableStrictMode) {
  auto value = GetSingleValue(ctx, conn, query, timeout, disableStrictMode);
  if (!value.ok()) return value.error();
  return SingleIntValue(*value);
}

util::Result<std::vector<std::string>> GetStringSlice(const util::ContextPtr& ctx,
                                                      const NodeConnector& conn,
                                                      const std::string& query) {
  auto result = conn.Query(ctx, query);
  if (!result.ok()) return result.error();
  return StringSliceFromResult(*result);
}

util::Result<std::vector<std::string>> GetSingleColumn(const util::ContextPtr& ctx,
                                                       const NodeConnector& conn,
                                                       const std::string& query,
                                                       const std::string& column) {
  auto result = conn.Query(ctx, query);
  if (!result.ok()) return result.error();
  return SingleColumnFromResult(*result, column);
}

util::Result<std::string> GetSingleNamedValue(const util::ContextPtr& ctx,
                                              const NodeConnector& conn, const std::string& query,
                                              const std::string& column) {
  auto result = conn.Query(ctx, query);
  if (!result.ok()) return result.error();
  return SingleNamedValueFromResult(*result, column);
}

util::Result<bool> IsCurrentVersionLessThan(const util::ContextPtr& ctx, const NodeConnector& conn,
                                            const util::SemVer& minVersion) {
  auto version = conn.Ctl->Version(ctx);
  if (!version.ok()) return version.error();
  return IsVersionLessThan(version->Version, minVersion);
}

}  // namespace queries
