/*
 * Turns a node record into JSON, reads it back, and renders it as text. Decoding matches each JSON
 * key by its position in one key table, so the table and the switch in UnmarshalJSON have to
 * change together. Format picks the rendering: JSON gives the whole record, while text gives
 * either the single property named in Only or the full table. PropertyText and DescribeTable treat
 * empty values differently, the first often printing nothing and the second printing dashes in its
 * later rows.
 */
#include "db/dravikctl/outputv1/describe_node.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "db/dravik/json_decode.h"

namespace traskel::db::dravikctl::outputv1 {

namespace jd = dravik::json;

namespace {

// The position of a key here is the case number in UnmarshalJSON: "dravikId" is 0, "pid" is 11 and
// "variables" is 20. Inserting a key in the middle shifts every case after it; appending one turns
// the default branch, now "variables", into a case that must be numbered.
constexpr std::string_view kDescribeNodeKeys[] = {
    "dravikId",     "role",         "port",         "bindAddress",  "processState",
    "version",      "dravikConfig", "datadir",      "plancachedir", "tracelogsdir",
    "auditlogsdir", "pid",          "dpid",         "dravikd",      "nodeID",
    "autoRestartEnabled", "isConnectable", "recoveryState", "availabilityGroup", "config",
    "variables"};

void PutText(base::core::Json& j, std::string_view key, const std::string& value) {
  if (!value.empty()) j[std::string(key)] = value;
}
void PutInt(base::core::Json& j, std::string_view key, int64_t value) {
  if (value != 0) j[std::string(key)] = value;
}
// The condition asks whether the optional is set, not whether it holds true, so a known false is
// still written.
void PutBool(base::core::Json& j, std::string_view key, const std::optional<bool>& value) {
  if (value) j[std::string(key)] = *value;
}
// An absent map and an empty one both leave the key out, so the JSON does not tell them apart.
void PutMap(base::core::Json& j, std::string_view key, const std::optional<StringMap>& value) {
  if (value && !value->empty()) j[std::string(key)] = *value;
}

// A null clears the optional, while an empty object leaves it set to an empty map; MapText and the
// "variables" row of the table depend on that difference. The map is read into a local first, so a
// failed read leaves *out as it was.
base::core::Error ReadMap(const base::core::Json& v, std::optional<StringMap>* out, jd::Where where) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  StringMap map;
  if (base::core::Error err = jd::Read(v, &map, where)) return err;
  *out = std::move(map);
  return {};
}

std::string Line(const std::string& text) { return text + "\n"; }

// The absent map is tested before the nested name, so asking for a key of an absent map prints
// nothing, while a key missing from a present map prints an empty line. Without a nested name the
// rows follow the sorted order of std::map.
base::core::Result<std::string> MapText(const std::optional<StringMap>& map, const std::string& nested) {
  if (!map) return std::string();
  if (!nested.empty()) {
    auto it = map->find(nested);
    return Line(it == map->end() ? "" : it->second);
  }
  if (map->empty()) return std::string();
  base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
  for (const auto& [key, value] : *map) table.Append({key, value});
  return table.Format(base::io::output::TextFormat);
}

// The three overloads give the table's placeholder for an empty text, a zero number and an unset
// boolean. A false that is set prints as "false", not as dashes.
std::string OrDashes(const std::string& text) { return text.empty() ? "--" : text; }
std::string OrDashes(int64_t value) { return value == 0 ? "--" : std::to_string(value); }
std::string OrDashes(const std::optional<bool>& value) {
  if (!value) return "--";
  return *value ? "true" : "false";
}

}  // namespace

base::core::Json ToJson(const DescribeNode& n) {
  // Starting from an object matters when every member is empty: a default-constructed Json is
  // null, and the record would then be written as null instead of {}.
  base::core::Json j = base::core::Json::object();
  PutText(j, "dravikId", n.DravikID);
  // The three enums follow the same omission rule as the other members: the value they are
  // initialised with means nothing is known and is not written.
  if (n.Role != dravik::Role::Unspecified) j["role"] = dravik::MarshalJSON(n.Role);
  PutInt(j, "port", n.Port);
  PutText(j, "bindAddress", n.BindAddress);
  if (n.ProcessState != dravik::ProcessState::Unspecified) {
    j["processState"] = dravik::MarshalJSON(n.ProcessState);
  }
  PutText(j, "version", n.Version);
  PutText(j, "dravikConfig", n.DravikConfig);
  PutText(j, "datadir", n.Datadir);
  PutText(j, "plancachedir", n.Plancachedir);
  PutText(j, "tracelogsdir", n.Tracelogsdir);
  PutText(j, "auditlogsdir", n.Auditlogsdir);
  PutInt(j, "pid", n.Pid);
  PutInt(j, "dpid", n.DPid);
  PutText(j, "dravikd", n.Dravikd);
  PutText(j, "nodeID", n.NodeID);
  PutBool(j, "autoRestartEnabled", n.AutoRestartEnabled);
  PutBool(j, "isConnectable", n.IsConnectable);
  if (n.RecoveryState != dravik::RecoveryState::Unknown) {
    j["recoveryState"] = dravik::MarshalJSON(n.RecoveryState);
  }
  PutInt(j, "availabilityGroup", n.AvailabilityGroup);
  PutMap(j, "config", n.Config);
  PutMap(j, "variables", n.Variables);
  return j;
}

base::core::Error UnmarshalJSON(const base::core::Json& json, DescribeNode* n) {
  // Values go straight into *n, so an error can leave the record partly filled; pass a fresh
  // record and drop it on failure. The member Only is not touched here.
  return jd::ForEachMember(json, "DescribeNode", kDescribeNodeKeys,
                           [n](size_t i, const base::core::Json& v) -> base::core::Error {
                             // Carries the record and key names into the read, so that the key
                             // table also supplies the names and they cannot drift from the keys
                             // matched.
                             const jd::Where where{"DescribeNode", kDescribeNodeKeys[i]};
                             switch (i) {
                               case 0: return jd::Read(v, &n->DravikID, where);
                               case 1: return dravik::UnmarshalJSON(v, &n->Role);
                               case 2: return jd::Read(v, &n->Port, where);
                               case 3: return jd::Read(v, &n->BindAddress, where);
                               case 4: return dravik::UnmarshalJSON(v, &n->ProcessState);
                               case 5: return jd::Read(v, &n->Version, where);
                               case 6: return jd::Read(v, &n->DravikConfig, where);
                               case 7: return jd::Read(v, &n->Datadir, where);
                               case 8: return jd::Read(v, &n->Plancachedir, where);
                               case 9: return jd::Read(v, &n->Tracelogsdir, where);
                               case 10: return jd::Read(v, &n->Auditlogsdir, where);
                               case 11: return jd::Read(v, &n->Pid, where);
                               case 12: return jd::Read(v, &n->DPid, where);
                               case 13: return jd::Read(v, &n->Dravikd, where);
                               case 14: return jd::Read(v, &n->NodeID, where);
                               case 15: return jd::Read(v, &n->AutoRestartEnabled, where);
                               case 16: return jd::Read(v, &n->IsConnectable, where);
                               case 17: return dravik::UnmarshalJSON(v, &n->RecoveryState);
                               case 18: return jd::Read(v, &n->AvailabilityGroup, where);
                               case 19: return ReadMap(v, &n->Config, where);
                               // Position 20, "variables", the last key in the table.
                               default: return ReadMap(v, &n->Variables, where);
                             }
                           });
}

base::core::Result<std::string> PropertyText(const DescribeNode& n) {
  using dravik::Property;
  // An unset boolean gives no output at all, not even a line feed, so a script can tell it from
  // false.
  auto flag = [](const std::optional<bool>& b) {
    return b ? Line(*b ? "true" : "false") : std::string();
  };
  switch (n.Only.Name) {
    case Property::DravikID: return Line(n.DravikID);
    case Property::Version: return Line(n.Version);
    case Property::Dravikd: return Line(n.Dravikd);
    case Property::DravikConfig: return Line(n.DravikConfig);
    case Property::BindAddress: return Line(n.BindAddress);
    case Property::Datadir: return Line(n.Datadir);
    case Property::Tracelogsdir: return Line(n.Tracelogsdir);
    case Property::Plancachedir: return Line(n.Plancachedir);
    case Property::Auditlogsdir: return Line(n.Auditlogsdir);
    case Property::NodeID: return Line(n.NodeID);
    case Property::Role: return Line(dravik::String(n.Role));
    case Property::ProcessState: return Line(dravik::String(n.ProcessState));
    case Property::RecoveryState: return Line(dravik::String(n.RecoveryState));
    case Property::Port: return Line(std::to_string(n.Port));
    case Property::Pid: return Line(std::to_string(n.Pid));
    case Property::DPid: return Line(std::to_string(n.DPid));
    case Property::IsConnectable: return flag(n.IsConnectable);
    case Property::AutoRestartEnabled: return flag(n.AutoRestartEnabled);
    // Anything below 1 counts as no group and prints nothing. The table tests only for zero, so a
    // value of -1 prints nothing here but "-1" there.
    case Property::AvailabilityGroup:
      return n.AvailabilityGroup < 1 ? std::string() : Line(std::to_string(n.AvailabilityGroup));
    // Only these two properties use NestedName; for the other properties it has no effect.
    case Property::Config: return MapText(n.Config, n.Only.NestedName);
    case Property::Variables: return MapText(n.Variables, n.Only.NestedName);
    default: return std::string();  // Host, and values outside the table
  }
}

// Takes the program name and an optional host so that one table can serve more than one tool: a
// null host leaves the row out, while an empty host text still gets its row. The rows up to
// "dravikd" print their values unchanged, even when empty. The "config" hint appears whether or
// not the record has a config, but the "variables" hint needs a set map, which may be empty.
base::core::Result<std::string> DescribeTable(const DescribeNode& n, std::string_view program,
                                              const std::string* host) {
  base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
  table.Append({"dravikId", n.DravikID});
  if (host) table.Append({"host", *host});
  table.Append({"role", dravik::String(n.Role)})
      .Append({"port", std::to_string(n.Port)})
      .Append({"bindAddress", n.BindAddress})
      .Append({"processState", dravik::String(n.ProcessState)})
      .Append({"version", n.Version})
      .Append({"dravikConfig", n.DravikConfig})
      .Append({"datadir", n.Datadir})
      .Append({"plancachedir", n.Plancachedir})
      .Append({"tracelogsdir", n.Tracelogsdir})
      .Append({"auditlogsdir", n.Auditlogsdir})
      .Append({"dravikd", n.Dravikd})
      .Append({"nodeID", OrDashes(n.NodeID)})
      .Append({"pid", OrDashes(n.Pid)})
      .Append({"dpid", OrDashes(n.DPid)})
      .Append({"autoRestartEnabled", OrDashes(n.AutoRestartEnabled)})
      .Append({"isConnectable", OrDashes(n.IsConnectable)})
      .Append({"recoveryState", n.RecoveryState == dravik::RecoveryState::Unknown
                                    ? "--"
                                    : dravik::String(n.RecoveryState)})
      .Append({"availabilityGroup", OrDashes(n.AvailabilityGroup)})
      .Append({"config", fmt::format("Omitted from table view. Use '{} describe-node ... "
                                     "--property config'",
                                     program)})
      .Append({"variables", n.Variables ? fmt::format("Omitted from table view. Use '{} "
                                                      "describe-node ... --property variables'",
                                                      program)
                                        : "--"});
  return table.Format(base::io::output::TextFormat);
}

base::core::Result<std::string> DescribeNode::Format(base::io::output::Format format) const {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(ToJson(*this));
    case base::io::output::TextFormat:
      // The chosen property matters only for text; JSON output above carries the whole record
      // whatever Only says. Any name other than Unspecified goes to PropertyText, including ones
      // it answers with nothing.
      if (Only.Name != dravik::Property::Unspecified) return PropertyText(*this);
      return DescribeTable(*this, "dravikctl", nullptr);
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

}  // namespace traskel::db::dravikctl::outputv1
