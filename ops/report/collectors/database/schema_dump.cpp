// The schema collector: one SQL text per database of the master aggregator
// with the creation statements of its tables, views, routines and pipelines.
#include <fmt/format.h>

#include "base/core/textcompat.h"
#include "base/text/semver.h"
#include "db/dravik/server_version.h"
#include "model/queries/results.h"
#include "ops/report/collectors/database/database.h"
#include "ops/report/query/query.h"

namespace traskel::ops::report::collectors::database {

// Writes the creation statements of a node's databases as SQL text, one stored file per database
// of the master. CollectSchema has WithNodes supply the aggregators, makes one Dumper per node and
// calls its Database method for each database in turn; tables and views come first, then routines,
// then the master's pipelines, all appended to one shared buffer. A listing or version lookup that
// fails ends the whole collector, while a failed SHOW CREATE only leaves an error comment in the
// text. SchemaFilesReader hands the stored files back.
const base::text::SemVer kQueryChangeVer{6, 7, 11, "", ""};
// Nodes below this version list procedures with SHOW PROCEDURES, the others through
// query::Routines.
const base::text::SemVer kProceduresChangeVer{7, 0, 0, "", ""};

namespace {

using database::Node;

// Each part is escaped and quoted by itself, so a dot inside a name is not read as the separator
// between database and object.
std::string Qualified(const std::string& db, const std::string& object) {
  return "`" + model::queries::EscapeName(db) + "`.`" + model::queries::EscapeName(object) + "`";
}

// An absent column reads as empty text, the same as an empty value; callers get no error for it.
std::string Column(const std::map<std::string, std::string>& row, const std::string& name) {
  auto it = row.find(name);
  return it == row.end() ? "" : it->second;
}

// "-- ERROR: <text>" with every further line of the text kept inside the
// comment.
std::string ErrorComment(const std::string& text) {
  std::string out = "-- ERROR: ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "--";
  }
  return out + "\n\n";
}

// Empty text is refused too, as are spaces, digits, backticks and bytes outside ASCII. The
// explicit ranges keep the answer independent of the locale.
bool AsciiLetters(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// "PROCEDURE" as "Procedure".
std::string Keyword(std::string_view type) {
  // ListedRoutines also builds the result column's name from this, as in "Create Procedure", and
  // Column matches names case-sensitively, so the casing matters beyond the heading.
  std::string out;
  for (char c : type) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

class Dumper {
 public:
  Dumper(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env, const Node& node)
      : ctx_(ctx), env_(env), node_(node) {}

  // The text of one database, or the failure that ends the collector.
  base::core::Result<std::string> Database(const std::string& db) {
    // Assigned, not appended: this drops the previous database's text and gives the buffer a known
    // state after the move that ended the last call.
    text_ = fmt::format("-- Database: `{0}`\n\n-- CREATE DATABASE IF NOT EXISTS `{0}`;\n\n-- USE `{0}`;\n\n", db);
    if (base::core::Error err = TablesAndViews(db)) return err;
    auto described = env_.Ctl->DescribeNode(
        ctx_, {.DravikID = node_.DravikID, .PropertyWrapper = {db::dravik::Property::Version, ""}});
    if (!described.ok()) return described.error();
    auto version = base::text::ParseSemVer(described->Version);
    if (!version.ok()) return version.error();
    // 6.8.0 takes the first branch; 7.0.0 itself compares equal and takes the second.
    if (base::text::CompareSemVer(*version, kProceduresChangeVer) < 0) {
      if (base::core::Error err = ShownProcedures(db, *version)) return err;
    } else if (base::core::Error err = ListedRoutines(db)) {
      return err;
    }
    if (node_.Role == db::dravik::Role::Master) {
      if (base::core::Error err = PipelinesOf(db)) return err;
    }
    return std::move(text_);
  }

 private:
  // The statement's rows, or false after writing its error comment.
  bool Show(const std::string& sql, std::vector<std::map<std::string, std::string>>* rows) {
    // On failure the rows stay untouched and the caller goes on to its next object, so one
    // unreadable object does not cost the rest of the dump.
    QueryResult r = database::QueryNode(ctx_, *env_.Ctl, node_, sql);
    if (!r.Err.empty()) {
      text_ += ErrorComment(r.Err);
      return false;
    }
    *rows = std::move(r.Query.Rows);
    return true;
  }

  // The heading goes in before the query, so an error comment lands under the routine it concerns.
  // A routine body may hold semicolons; the DELIMITER lines make a client read it whole up to "//"
  // and then restore ";".
  void Routine(const std::string& heading, const std::string& sql, const std::string& column) {
    text_ += heading;
    std::vector<std::map<std::string, std::string>> rows;
    if (!Show(sql, &rows)) return;
    for (const auto& row : rows) text_ += "DELIMITER // \n" + Column(row, column) + "\n//\nDELIMITER ;\n\n";
  }

  base::core::Error TablesAndViews(const std::string& db) {
    auto tables = query::Tables(ctx_, env_, node_, db);
    if (!tables.ok()) return tables.error();
    for (const query::Table& t : *tables) {
      text_ += fmt::format("-- Table: `{}`.`{}`\n", db, t.Name);
      std::vector<std::map<std::string, std::string>> rows;
      if (!Show("SHOW CREATE TABLE " + Qualified(db, t.Name), &rows)) continue;
      for (const auto& row : rows) {
        // Both columns are tried because the listing mixes tables and views; the one a row lacks
        // adds just a semicolon and a blank line.
        text_ += Column(row, "Create Table") + ";\n\n";
        text_ += Column(row, "Create View") + ";\n\n";
      }
    }
    return {};
  }

  base::core::Error ShownProcedures(const std::string& db, const base::text::SemVer& version) {
    db::dravikctl::client::QueryArgs args{.DravikID = node_.DravikID,
                                          .SQL = "SHOW PROCEDURES FROM `" + model::queries::EscapeName(db) + "`",
                                          .Read = true};
    // Queried directly and not through Show, since a failed listing must end the collector and not
    // become a comment.
    auto listing = env_.Ctl->Query(ctx_, args);
    if (!listing.ok()) return listing.error();
    // For a database "shop", 6.7.10 is read from "Functions_in_shop" and "Create Function", 6.7.11
    // from "Procedures_in_shop" and "Create Procedure".
    const bool old = base::text::CompareSemVer(version, kQueryChangeVer) < 0;
    const std::string name_column = (old ? "Functions_in_" : "Procedures_in_") + db;
    const std::string create_column = old ? "Create Function" : "Create Procedure";
    for (const auto& row : listing->Rows) {
      const std::string name = Column(row, name_column);
      Routine(fmt::format("-- Procedure: `{}`.`{}`\n", db, name), "SHOW CREATE PROCEDURE " + Qualified(db, name),
              create_column);
    }
    return {};
  }

  base::core::Error ListedRoutines(const std::string& db) {
    auto routines = query::Routines(ctx_, env_, node_, db);
    if (!routines.ok()) return routines.error();
    for (const query::Routine& r : *routines) {
      const std::string keyword = Keyword(r.Type);
      const std::string heading = fmt::format("-- {}: `{}`.`{}`\n", keyword, db, r.Name);
      // The type is the server's text and goes into the statement as a
      // keyword: anything but letters is not sent.
      if (!AsciiLetters(r.Type)) {
        text_ += heading + ErrorComment(fmt::format("unexpected routine type {}", base::core::Quote(r.Type)));
        continue;
      }
      // A FUNCTION "f" in "shop" sends SHOW CREATE FUNCTION `shop`.`f` and reads the column
      // "Create Function".
      Routine(heading, "SHOW CREATE " + r.Type + " " + Qualified(db, r.Name), "Create " + keyword);
    }
    return {};
  }

  base::core::Error PipelinesOf(const std::string& db) {
    auto pipelines = query::Pipelines(ctx_, env_, node_, db);
    if (!pipelines.ok()) return pipelines.error();
    for (const query::Pipeline& p : *pipelines) {
      text_ += fmt::format("-- Pipeline: `{}`.`{}`\n", db, p.Name);
      std::vector<std::map<std::string, std::string>> rows;
      if (!Show("SHOW CREATE PIPELINE " + Qualified(db, p.Name), &rows)) continue;
      for (const auto& row : rows) text_ += Column(row, "Create Pipeline") + ";\n\n";
    }
    return {};
  }

  // The three references are borrowed: the context, environment and node must outlive the Dumper.
  const base::core::ContextPtr& ctx_;
  const schema::CollectorEnv& env_;
  const Node& node_;
  // The text of the database in progress, which every step appends to, so one Dumper handles one
  // database at a time.
  std::string text_;
};

}  // namespace

schema::CollectResult CollectSchema(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                    const schema::OptValues&) {
  auto dump = [&](const std::vector<Node>& nodes) -> schema::CollectResult {
    auto out = std::make_unique<schema::CollectorOutput>();
    for (const Node& node : nodes) {
      auto databases = query::Databases(ctx, env, node);
      // Returning no output discards the files already added for earlier databases and nodes: the
      // result is complete or an error.
      if (!databases.ok()) return {nullptr, databases.error()};
      Dumper dumper(ctx, env, node);
      for (const query::Database& db : *databases) {
        auto text = dumper.Database(db.Name);
        if (!text.ok()) return {nullptr, text.error()};
        // A child aggregator's texts are built (its failures count) but not kept.
        if (node.Role != db::dravik::Role::Master) continue;
        std::string path = fmt::format("{}-{}-{}-{}.sql", database::RoleName(node.Role), node.Port,
                                       database::ShortID(node.DravikID), database::NameInFileName(db.Name));
        out->AddReader(std::move(path), schema::NewBytesBody(std::move(text).value()), {});
      }
    }
    return {std::move(out), {}};
  };
  return WithNodes(ctx, env, Nodes::MasterAndAggregators, dump);
}

base::core::Result<std::vector<schema::FileInfo>> SchemaFilesReader(schema::ReportReader& report,
                                                                    const std::string& host) {
  auto reader = report.Collector(host, "schema");
  if (!reader.ok()) return reader.error();
  // A host without aggregators stored no dumps, and so no file list.
  auto has = (*reader)->HasFiles();
  if (!has.ok()) return has.error();
  // An empty list counts as success, which lets callers tell it from a report that could not be
  // read.
  if (!*has) return std::vector<schema::FileInfo>{};
  return (*reader)->Files();
}

}  // namespace traskel::ops::report::collectors::database
