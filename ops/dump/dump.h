// The schema dump: which exporters and databases a run covers, and the file
// of their blocks. Exporters run on the worker pool; their blocks are written
// in a fixed order (global blocks, then database by database), whatever order
// they finish in.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/core/stream.h"
#include "base/fs/fs.h"
#include "base/io/api.h"
#include "base/text/string_set.h"
#include "db/dravikctl/client/node_connector.h"

namespace traskel::ops::dump {

struct DumpOptions {
  std::string OutputPath;
  base::text::StringSet Exclude;
  base::text::StringSet Only;
  base::text::StringSet Databases;
};

struct ExporterResult {
  std::string ID;
  std::string Dump;
  base::core::Error Err;
};

// The databases a dump never targets.
const std::vector<std::string>& SystemDatabases();

// Every exporter ID, global ones first, in output order.
std::vector<std::string> AllExporterIDs();

// Fails with "unrecognized objects specified using <flag>: <names>" when
// `specified` holds names outside `allowed`.
base::core::Error CheckAllowed(const std::vector<std::string>& allowed, const base::text::StringSet& specified,
                               const std::string& flag);

struct SelectedExporters {
  std::vector<std::string> Global;
  std::vector<std::string> PerDatabase;
};
// From --only when it is not empty, else every exporter less --exclude; each
// list in output order.
SelectedExporters SelectExporters(const DumpOptions& options);

// All databases, or the --databases names after checking that none is a
// system database and all exist; sorted.
base::core::Result<std::vector<std::string>> SelectDatabases(const base::core::ContextPtr& ctx,
                                                             const DumpOptions& options,
                                                             const db::dravikctl::client::NodeConnector& conn);

// "dump-2024-01-31T235959.sql" for that local time.
std::string DefaultDumpFileName(const std::tm& local);

// Opens the dump file for writing, truncated; a new file gets mode 0600 (the
// grants it holds may carry password hashes).
base::core::Result<base::fs::FilePtr> OpenDumpFile(base::fs::Fs& fs, const std::string& path);

// Runs the exporters (at most `parallelism` at once; `parallelism - 1`
// helpers read the objects they list beside them) and writes their blocks
// to `out`. A failed exporter loses only its block: the failure is logged and
// the last one is returned once everything else is written. A write error, or
// the end of `ctx` before every block was written, fails at once.
base::core::Error WriteDumpToFile(const base::core::ContextPtr& ctx, int parallelism, base::io::Logger& log,
                                  const db::dravikctl::client::NodeConnector& conn, base::core::Writer& out,
                                  const std::vector<std::string>& globals, const std::vector<std::string>& perDatabase,
                                  const std::vector<std::string>& databases);

}  // namespace traskel::ops::dump
