// Checks before high availability is enabled, and restoring redundancy.
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/core/textcompat.h"
#include "db/node_control/lowlevel/stream_query.h"

namespace traskel::db::node_control::lowlevel {

namespace {

// A and B hold the two columns that the caller names, in that order: used and maximum memory for
// MemoryCheck, free and total disk for DiskCheck.
struct LeafUse {
  std::string Host;
  int64_t Port = 0;
  double A = 0, B = 0;
};

// Each online leaf of MV_NODES with two numbers, in the order returned,
// judged by `visit` as soon as its row is read: an error of `visit` ends the
// walk and is returned, so a later row that cannot be read hides no earlier
// offender.
base::core::Error ForEachOnlineLeaf(const base::core::ContextPtr& ctx, dravik::Connectable& master,
                                    const std::string& columns,
                                    const std::function<base::core::Error(const LeafUse&)>& visit) {
  auto conn = master.Connect(ctx);
  if (!conn.ok()) return conn.error();
  // The columns go into the SQL text as they are, so they must be exactly two expressions; with
  // the address and port they make the four values expected below.
  auto rows = (*conn)->Query(ctx,
                             "SELECT IP_ADDR, PORT, " + columns +
                                 " from information_schema.MV_NODES WHERE TYPE=\"LEAF\" AND STATE=\"online\"",
                             {});
  if (!rows.ok()) return rows.error();
  while ((*rows)->Next()) {
    std::vector<std::optional<std::string>> v(4);
    if (base::core::Error err = (*rows)->Scan(v)) return err;
    // A NULL in one of the four columns ends the walk with an error, before the values are
    // dereferenced.
    if (v.size() != 4 || !v[0] || !v[1] || !v[2] || !v[3]) {
      (*rows)->Close().Ignore();
      return base::core::MakeError("sql: Scan error: converting NULL is unsupported");
    }
    LeafUse leaf{*v[0]};
    auto port = base::core::ParseInt(*v[1]);
    auto a = base::core::ParseFloat(*v[2]);
    auto b = base::core::ParseFloat(*v[3]);
    // The errors are looked at in column order, so a bad port is reported before a bad number.
    for (const base::core::Error* err : {&port.error(), &a.error(), &b.error()}) {
      if (*err) {
        (*rows)->Close().Ignore();
        return base::core::Wrap(*err, "sql: Scan error");
      }
    }
    leaf.Port = *port;
    leaf.A = *a;
    leaf.B = *b;
    if (base::core::Error err = visit(leaf)) {
      (*rows)->Close().Ignore();
      return err;
    }
  }
  // Next returns false at the end of the rows and also when reading breaks off; Err tells the two
  // apart.
  if (base::core::Error err = (*rows)->Err()) return err;
  (*rows)->Close().Ignore();
  return {};
}

}  // namespace

// Opening the connection is the whole test; no statement is sent.
base::core::Error Commands::CheckLeafConnectable(const base::core::ContextPtr& ctx, dravik::Connectable& leaf) const {
  auto conn = leaf.Connect(ctx);
  return conn.ok() ? base::core::Error() : conn.error();
}

// Stops at the first leaf above half: 600 of 1000 MB gives 0.6 and fails, while exactly 500 gives
// 0.5 and passes.
base::core::Error Commands::MemoryCheck(const base::core::ContextPtr& ctx, dravik::Connectable& master) const {
  return ForEachOnlineLeaf(ctx, master, "TABLE_MEMORY_USED_MB, MAX_TABLE_MEMORY_MB", [](const LeafUse& l) {
    if (!(l.A / l.B > 0.5)) return base::core::Error();  // 0/0 is no offender
    return base::core::Errorf(
        "Leaf {}:{} is using more than 50% of its memory. Each leaf must have at least 50% of its memory free in "
        "order to enable high availability",
        l.Host, l.Port);
  });
}

// Here the ratio is the free share, so the comparison is the other way round: 400 of 1000 MB free
// gives 0.4 and lists the leaf, and 0.5 does not. The visitor returns no error, so the walk goes
// on and gathers the offenders. If a row cannot be read, the error replaces the list.
base::core::Result<std::vector<std::string>> Commands::DiskCheck(const base::core::ContextPtr& ctx,
                                                                 dravik::Connectable& master) const {
  std::vector<std::string> out;
  base::core::Error err =
      ForEachOnlineLeaf(ctx, master, "AVAILABLE_DATA_DISK_MB, TOTAL_DATA_DISK_MB", [&](const LeafUse& l) {
        // With a total of zero and nothing free the ratio is NaN, the comparison is false, and the
        // leaf is not listed.
        if (l.A / l.B < 0.5) out.push_back(fmt::format("{}:{}", l.Host, l.Port));
        return base::core::Error();
      });
  if (err) return err;
  return out;
}

// The database name is an identifier and cannot be bound, so it is quoted with its backticks
// doubled: a`b becomes `a``b`.
base::core::Error Commands::RestoreRedundancy(const base::core::ContextPtr& ctx, dravik::Connectable& master,
                                              const std::string& database) const {
  auto conn = master.Connect(ctx);
  if (!conn.ok()) return conn.error();
  std::string name = "`";
  for (char c : database) {
    name += c;
    if (c == '`') name += '`';
  }
  auto res = (*conn)->Exec(ctx, "RESTORE REDUNDANCY ON " + name + "`", {});
  return res.ok() ? base::core::Error() : res.error();
}

}  // namespace traskel::db::node_control::lowlevel
