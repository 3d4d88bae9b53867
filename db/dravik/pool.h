// The pool of a node's connections: a connection of its own for each
// statement while its rows are read, idle connections kept for reuse (up to
// ten, for at most six hours), a dead idle one replaced. For the connection
// files of dravik/ only.
#pragma once

#include <memory>

#include "base/core/context.h"
#include "base/core/result.h"
#include "db/dravik/conn.h"
#include "db/dravik/connection.h"

namespace traskel::db::dravik::internal {

// A pool over connections of `settings`, with its first connection opened
// and pinged; closed again when that fails.
base::core::Result<std::shared_ptr<Queryable>> OpenPool(const base::core::ContextPtr& ctx, Conn::Settings settings);

}  // namespace traskel::db::dravik::internal
