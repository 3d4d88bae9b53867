/*
 * Builds the `dump` command. PreRunDump checks the flags without contacting the cluster; RunDump
 * then connects to the master, checks its version, settles the object types and databases, and
 * only after that opens the output file, so a run refused earlier leaves no file behind. Both
 * steps share one DumpFlags record, which the parser fills. The path finally used goes into the
 * output record, so the user learns it even when it was chosen here.
 */
#include "programs/admin/sql/dump.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <ctime>

#include "base/core/errors.h"
#include "base/flags/paths.h"
#include "base/flags/text.h"
#include "base/flags/value.h"
#include "base/text/text_format.h"
#include "db/dravik/minimum_version_error.h"
#include "host/privilege/privilege.h"
#include "model/host_selection/connectors.h"
#include "model/queries/send.h"
#include "ops/dump/dump.h"
#include "ops/dump/exporters/exporters.h"
#include "programs/admin/backup/backup_records.h"

namespace traskel::programs::admin::sql {
namespace {

using model::env::Env;

// The three set flags write into the sets inside Options, which is what the checks and the dump
// read. Options must stay declared above them, because members are initialised in declaration
// order and the flags bind to its parts.
struct DumpFlags {
  base::flags::PflagAbsPath OutputPath;
  ops::dump::DumpOptions Options;
  base::flags::PflagStringSet Exclude{Options.Exclude};
  base::flags::PflagStringSet Only{Options.Only};
  base::flags::PflagStringSet Databases{Options.Databases};
};

// The two filters exclude each other. After that both go through the same check against the known
// exporter IDs, and the flag name is passed along so that the error can say which flag held the
// bad ID. An unset filter is passed too, as an empty set.
base::core::Error PreRunDump(DumpFlags& f) {
  if (f.Options.Only.Size() > 0 && f.Options.Exclude.Size() > 0) {
    return base::core::Make<base::core::IncompatibleFlagsError>("dump", "--only", "--exclude");
  }
  const std::vector<std::string> allowed = ops::dump::AllExporterIDs();
  if (base::core::Error err = ops::dump::CheckAllowed(allowed, f.Options.Exclude, "--exclude")) return err;
  return ops::dump::CheckAllowed(allowed, f.Options.Only, "--only");
}

base::core::Error RunDump(Env& env, DumpFlags& f) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  auto master = model::host_selection::NewMasterConnector(ctx, env, host::privilege::GroupDravik);
  if (!master.ok()) return master.error();
  auto older = model::queries::IsCurrentVersionLessThan(ctx, *master, MinVersionForDump());
  if (!older.ok()) return older.error();
  // The comparison is strict: with a minimum of 7.0.15, a 7.0.14 server is refused and 7.0.15
  // itself is accepted.
  if (*older) return base::core::Make<db::dravik::LessThanMinimumVersionError>("plenk-admin dump", MinVersionForDump());
  ops::dump::SelectedExporters ids = ops::dump::SelectExporters(f.Options);
  auto databases = ops::dump::SelectDatabases(ctx, f.Options, *master);
  if (!databases.ok()) return databases.error();
  std::string path = f.OutputPath.Path();
  // Without --output-path the name is derived from the local time, and `path` keeps it for the
  // output record.
  if (path.empty()) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    path = ops::dump::DefaultDumpFileName(local);
  }
  auto file = ops::dump::OpenDumpFile(*env.Fs, path);
  if (!file.ok()) return file.error();
  base::core::Error err = ops::dump::WriteDumpToFile(ctx, env.Parallelism, *env.Io, *master, **file, ids.Global,
                                                     ids.PerDatabase, *databases);
  // The file is closed whether or not the write succeeded, and the result is looked at, since
  // buffered data may fail to reach the disk only now. A write error takes precedence: a close
  // error is reported only when the write itself went well.
  base::core::Error closed = (*file)->Close();
  if (!err && closed) err = base::core::Wrap(closed, "error writing the dump file");
  if (err) {
    (void)env.Io->Fail("Failed to dump some objects. Last error:");
    return err;
  }
  backup::outputv1::Dump record;
  record.Path = path;
  return env.Io->Output(record);
}

// The object types and the minimum version are filled in from the functions the command itself
// uses, so the help follows when they change.
std::string LongHelp() {
  std::vector<std::string> perDatabase = ops::dump::exporters::GetPerDatabaseExportersNames();
  return fmt::format(
      "Generates a sequence of SQL statements that can be executed to reproduce the objects defined in the "
      "cluster.\n\n"
      "Available object types are (all object types are dumped by default): \n\t{}\n\n"
      "When --databases flag is used, {} will only be dumped for the specified databases.\n\n"
      "Quarnel DB {} is the minimum version required to run 'dump'.\n\n"
      "Examples:\n"
      "\tplenk-admin dump --exclude users,roles,groups --output-path /tmp/dump.sql\n"
      "\tplenk-admin dump --only databases,tables,procedures --databases db1,db2",
      base::text::ListElements(ops::dump::AllExporterIDs()), base::text::ListElements(perDatabase),
      MinVersionForDump().String());
}

}  // namespace

Command Dump(Env& env) {
  return cli::MakeCommand<DumpFlags>(
      "dump",
      "Generates a sequence of SQL statements that can be executed to reproduce the objects defined in the cluster",
      LongHelp(),
      [](CLI::App& cmd, DumpFlags& f) {
        base::flags::AddFlag(cmd, "--output-path", f.OutputPath, "Write the dump file to this path");
        base::flags::AddFlag(cmd, "--exclude", f.Exclude, "Exclude the specified objects");
        base::flags::AddFlag(cmd, "--only", f.Only, "Only dump specified objects");
        base::flags::AddFlag(cmd, "--databases", f.Databases, "Only run for specified databases");
      },
      [](DumpFlags& f) { return PreRunDump(f); }, [&env](DumpFlags& f) { return RunDump(env, f); });
}

}  // namespace traskel::programs::admin::sql
