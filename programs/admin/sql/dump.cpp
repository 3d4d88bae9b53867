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

namespace admin::cmd {
namespace {

using traskel::config::Env;

struct DumpFlags {
  util::PflagAbsPath OutputPath;
  dump::DumpOptions Options;
  util::PflagStringSet Exclude{Options.Exclude};
  util::PflagStringSet Only{Options.Only};
  util::PflagStringSet Databases{Options.Databases};
};

util::Error PreRunDump(DumpFlags& f) {
  if (f.Options.Only.Size() > 0 && f.Options.Exclude.Size() > 0) {
    return util::Make<util::IncompatibleFlagsError>("dump", "--only", "--exclude");
  }
  const std::vector<std::string> allowed = dump::AllExporterIDs();
  if (util::Error err = dump::CheckAllowed(allowed, f.Options.Exclude, "--exclude")) return err;
  return dump::CheckAllowed(allowed, f.Options.Only, "--only");
}

util::Error RunDump(Env& env, DumpFlags& f) {
  const util::ContextPtr& ctx = env.BackgroundCtx;
  auto master = traskel::host_selection::NewMasterConnector(ctx, env, traskel::config::privilege::GroupDravik);
  if (!master.ok()) return master.error();
  auto older = queries::IsCurrentVersionLessThan(ctx, *master, MinVersionForDump());
  if (!older.ok()) return older.error();
  if (*older) return util::Make<dravik::LessThanMinimumVersionError>("plenk-admin dump", MinVersionForDump());
  dump::SelectedExporters ids = dump::SelectExporters(f.Options);
  auto databases = dump::SelectDatabases(ctx, f.Options, *master);
  if (!databases.ok()) return databases.error();
  std::string path = f.OutputPath.Path();
  if (path.empty()) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    path = dump::DefaultDumpFileName(local);
  }
  auto file = dump::OpenDumpFile(*env.Fs, path);
  if (!file.ok()) return file.error();
  util::Error err =
      dump::WriteDumpToFile(ctx, env.Parallelism, *env.Io, *master, **file, ids.Global, ids.PerDatabase, *databases);
  util::Error closed = (*file)->Close();
  if (!err && closed) err = util::Wrap(closed, "error writing the dump file");
  if (err) {
    (void)env.Io->Fail("Failed to dump some objects. Last error:");
    return err;
  }
  traskel::outputv1::Dump record;
  record.Path = path;
  return env.Io->Output(record);
}

std::string LongHelp() {
  std::vector<std::string> perDatabase = exporters::GetPerDatabaseExportersNames();
  return fmt::format(
      "Generates a sequence of SQL statements that can be executed to reproduce the objects defined in the "
      "cluster.\n\n"
      "Available object types are (all object types are dumped by default): \n\t{}\n\n"
      "When --databases flag is used, {} will only be dumped for the specified databases.\n\n"
      "Quarnel DB {} is the minimum version required to run 'dump'.\n\n"
      "Examples:\n"
      "\tplenk-admin dump --exclude users,roles,groups --output-path /tmp/dump.sql\n"
      "\tplenk-admin dump --only databases,tables,procedures --databases db1,db2",
      util::ListElements(dump::AllExporterIDs()), util::ListElements(perDatabase), MinVersionForDump().String());
}

}  // namespace

Command Dump(Env& env) {
  return MakeCommand<DumpFlags>(
      "dump", "Generates a sequence of SQL statements that can be executed to reproduce the objects defined in the cluster",
      LongHelp(),
      [](CLI::App& cmd, DumpFlags& f) {
        util::AddFlag(cmd, "--output-path", f.OutputPath, "Write the dump file to this path");
        util::AddFlag(cmd, "--exclude", f.Exclude, "Exclude the specified objects");
        util::AddFlag(cmd, "--only", f.Only, "Only dump specified objects");
        util::AddFlag(cmd, "--databases", f.Databases, "Only run for specified databases");
      },
      [](DumpFlags& f) { return PreRunDump(f); }, [&env](DumpFlags& f) { return RunDump(env, f); });
}

}  // namespace admin::cmd
