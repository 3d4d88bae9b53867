// The JSON forms of the collectors' data records.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ops/report/collectors/host.h"

namespace traskel::ops::report::collectors {
namespace {

// Puts the JSON kind that was found into the message, so a number read as a string under key x
// gives "json: cannot unmarshal number into field x of type string".
base::core::Error TypeError(const base::core::Json& value, std::string_view key, std::string_view type) {
  return base::core::Errorf("json: cannot unmarshal {} into field {} of type {}", value.type_name(), key, type);
}

// Reads `key` of `json` into `out` when present and not null.
base::core::Error Get(const base::core::Json& json, const char* key, std::string* out) {
  auto it = json.find(key);
  // An absent key and an explicit null both succeed and leave *out untouched, so the record keeps
  // the value it held before the call. The other overloads follow the same rule.
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(*it, key, "string");
  *out = it->get<std::string>();
  return {};
}
// The pointer type of the field picks the overload. This one refuses 1 and "true" and takes just a
// JSON true or false.
base::core::Error Get(const base::core::Json& json, const char* key, bool* out) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_boolean()) return TypeError(*it, key, "bool");
  *out = it->get<bool>();
  return {};
}
// Accepts integers as well as fractions, so 5 is read as 5.0, while a quoted "5" fails with the
// type error.
base::core::Error Get(const base::core::Json& json, const char* key, double* out) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_number()) return TypeError(*it, key, "float64");
  *out = it->get<double>();
  return {};
}
// Stricter than the double overload: 5 is accepted, but 5.0 is parsed as a floating-point value
// and is refused rather than rounded.
base::core::Error Get(const base::core::Json& json, const char* key, int64_t* out) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return TypeError(*it, key, "int64");
  *out = it->get<int64_t>();
  return {};
}

// Serves whole records and list elements, where there is no key to report, so the message names
// the expected record type instead.
base::core::Error NotObject(const base::core::Json& json, std::string_view type) {
  return base::core::Errorf("json: cannot unmarshal {} into Go value of type collectors.{}", json.type_name(), type);
}

// Returns from the enclosing function on the first failed read, so fields read before it stay
// changed in the record. It expands to a bare if, so an else placed right after an unbraced use
// would bind to it.
#define TRY(expr) \
  if (base::core::Error err_ = (expr)) return err_

}  // namespace

base::core::Json ToJson(const CPUFreqInfo& r) {
  // Starts from an explicit array so that a record without entries is written as [] and not as
  // null. The key powerSave occurs on two levels: the outer one holds this list, the inner one the
  // value of a single entry.
  base::core::Json power = base::core::Json::array();
  for (const CPUPowerSaveInfo& p : r.PowerSave) {
    power.push_back({{"cpu", p.CPU}, {"powerSave", p.PowerSave}, {"error", p.Err}, {"unrecognized", p.Unrecognized}});
  }
  return {{"powerSaveUnrecognized", r.PowerSaveUnrecognized}, {"unrecognized", r.Unrecognized},
          {"intelPstateTurbo", r.IntelPStateTurbo},          {"acpiCpuFreqBoost", r.AcpiCPUFreqBoost},
          {"powerSave", power},                              {"error", r.Err}};
}
// Fills the record in place: scalar fields are overwritten when present, while list entries are
// appended to what r already holds. On an error r keeps what was read so far.
base::core::Error UnmarshalJSON(const base::core::Json& j, CPUFreqInfo* r) {
  if (!j.is_object()) return NotObject(j, "CPUFreqInfo");
  TRY(Get(j, "powerSaveUnrecognized", &r->PowerSaveUnrecognized));
  TRY(Get(j, "unrecognized", &r->Unrecognized));
  TRY(Get(j, "intelPstateTurbo", &r->IntelPStateTurbo));
  TRY(Get(j, "acpiCpuFreqBoost", &r->AcpiCPUFreqBoost));
  TRY(Get(j, "error", &r->Err));
  auto it = j.find("powerSave");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return TypeError(*it, "powerSave", "[]CPUPowerSaveInfo");
    for (const base::core::Json& e : *it) {
      if (!e.is_object()) return NotObject(e, "CPUPowerSaveInfo");
      CPUPowerSaveInfo p;
      TRY(Get(e, "cpu", &p.CPU));
      TRY(Get(e, "powerSave", &p.PowerSave));
      TRY(Get(e, "error", &p.Err));
      TRY(Get(e, "unrecognized", &p.Unrecognized));
      r->PowerSave.push_back(p);
    }
  }
  return {};
}

// Keys are case-sensitive: LatencyNS starts with a capital while bandwidthMPS does not, and the
// reader below looks up exactly these spellings, so both sides must change together.
base::core::Json ToJson(const CPUMemodyBandwidth& r) {
  return {{"LatencyNS", r.LatencyNS}, {"bandwidthMPS", r.BandwidthMPS}, {"error", r.Err}};
}
base::core::Error UnmarshalJSON(const base::core::Json& j, CPUMemodyBandwidth* r) {
  if (!j.is_object()) return NotObject(j, "CPUMemodyBandwidth");
  TRY(Get(j, "LatencyNS", &r->LatencyNS));
  TRY(Get(j, "bandwidthMPS", &r->BandwidthMPS));
  return Get(j, "error", &r->Err);
}

base::core::Json ToJson(const CPUThreadingInfo& r) {
  return {{"hyperThreadingEnabled", r.HyperThreadingEnabled}, {"error", r.Err}};
}
base::core::Error UnmarshalJSON(const base::core::Json& j, CPUThreadingInfo* r) {
  if (!j.is_object()) return NotObject(j, "CPUThreadingInfo");
  TRY(Get(j, "hyperThreadingEnabled", &r->HyperThreadingEnabled));
  return Get(j, "error", &r->Err);
}

base::core::Json ToJson(const DiskBandwidth& r) {
  return {{"readSpeed", r.ReadSpeed}, {"writeSpeed", r.WriteSpeed}, {"syncReadSpeed", r.SyncReadSpeed}, {"error", r.Err}};
}
base::core::Error UnmarshalJSON(const base::core::Json& j, DiskBandwidth* r) {
  if (!j.is_object()) return NotObject(j, "DiskBandwidth");
  TRY(Get(j, "readSpeed", &r->ReadSpeed));
  TRY(Get(j, "writeSpeed", &r->WriteSpeed));
  TRY(Get(j, "syncReadSpeed", &r->SyncReadSpeed));
  return Get(j, "error", &r->Err);
}

base::core::Json ToJson(const DisksStructure& r) {
  base::core::Json discs = base::core::Json::array();
  for (const DiskInfo& d : r.Discs) {
    base::core::Json parts = base::core::Json::array();
    for (const PartitionInfo& p : d.Partitions) parts.push_back({{"name", p.Name}, {"start", p.Start}, {"error", p.Err}});
    discs.push_back({{"name", d.Name}, {"partitions", parts}, {"error", d.Err}});
  }
  return {{"discs", discs}, {"error", r.Err}};
}
base::core::Error UnmarshalJSON(const base::core::Json& j, DisksStructure* r) {
  if (!j.is_object()) return NotObject(j, "DisksStructure");
  // Read before the list, because the early return for an absent or null discs would otherwise
  // skip it.
  TRY(Get(j, "error", &r->Err));
  auto discs = j.find("discs");
  if (discs == j.end() || discs->is_null()) return {};
  if (!discs->is_array()) return TypeError(*discs, "discs", "[]DiskInfo");
  for (const base::core::Json& d : *discs) {
    if (!d.is_object()) return NotObject(d, "DiskInfo");
    DiskInfo disk;
    TRY(Get(d, "name", &disk.Name));
    TRY(Get(d, "error", &disk.Err));
    auto parts = d.find("partitions");
    // Looser than discs: partitions that are absent, null or not an array leave the disc with an
    // empty list and no error. An array element that is not an object still fails the whole read.
    if (parts != d.end() && parts->is_array()) {
      for (const base::core::Json& p : *parts) {
        if (!p.is_object()) return NotObject(p, "PartitionInfo");
        PartitionInfo part;
        TRY(Get(p, "name", &part.Name));
        TRY(Get(p, "start", &part.Start));
        TRY(Get(p, "error", &part.Err));
        disk.Partitions.push_back(part);
      }
    }
    r->Discs.push_back(std::move(disk));
  }
  return {};
}

base::core::Json ToJson(const ChronydStatus& r) { return {{"enabled", r.Enabled}, {"error", r.Err}}; }
base::core::Error UnmarshalJSON(const base::core::Json& j, ChronydStatus* r) {
  if (!j.is_object()) return NotObject(j, "ChronydStatus");
  TRY(Get(j, "enabled", &r->Enabled));
  return Get(j, "error", &r->Err);
}

base::core::Json ToJson(const std::vector<Host>& hosts) {
  base::core::Json out = base::core::Json::array();
  for (const Host& h : hosts) {
    base::core::Json j = base::core::Json::object();
    j["host"] = h.HostName;
    j["localHost"] = h.Localhost;
    // The credentials key is left out altogether for a host without credentials, so its presence
    // tells the two cases apart.
    if (h.Credentials) {
      j["credentials"] = {{"Port", h.Credentials->Port},
                          {"Username", h.Credentials->Username},
                          {"Host", h.Credentials->Host},
                          {"IdentityFile", h.Credentials->IdentityFile}};
    }
    j["dravikCtlPath"] = h.DravikCtlPath;
    j["dravikConfigFile"] = h.DravikConfigFile;
    j["tarInstallDir"] = h.TarInstallDir;
    j["tarInstallState"] = h.TarInstallState;
    out.push_back(std::move(j));
  }
  return out;
}

base::core::Json ToJson(const NodeToPIDMapping& r) {
  base::core::Json nodes = base::core::Json::object();
  for (const auto& [id, p] : r.Nodes) nodes[id] = {{"pid", p.Pid}, {"dpid", p.DPid}};
  return {{"nodes", nodes}, {"error", r.Err}};
}

// Builds a tree of node id, process label, cgroups_data, then cgroup name to path. Its objects are
// created explicitly, so empty maps give {} instead of null.
base::core::Json ToJson(const NodeToCGroupMapping& r) {
  base::core::Json nodes = base::core::Json::object();
  for (const auto& [id, processes] : r.Nodes) {
    base::core::Json procs = base::core::Json::object();
    for (const auto& [label, groups] : processes) {
      base::core::Json data = base::core::Json::object();
      for (const auto& [name, path] : groups.CGroups) data[name] = path;
      procs[label] = {{"cgroups_data", data}};
    }
    nodes[id] = procs;
  }
  return {{"nodes", nodes}, {"error", r.Err}};
}
base::core::Error UnmarshalJSON(const base::core::Json& j, NodeToCGroupMapping* r) {
  if (!j.is_object()) return NotObject(j, "NodeToCGroupMapping");
  TRY(Get(j, "error", &r->Err));
  auto nodes = j.find("nodes");
  if (nodes == j.end() || nodes->is_null()) return {};
  if (!nodes->is_object()) return TypeError(*nodes, "nodes", "map");
  for (const auto& [id, procs] : nodes->items()) {
    // Indexing creates the node's entry even when its value is then skipped as not being an
    // object, so a node with a null value stays listed with no processes.
    auto& out = r->Nodes[id];
    if (!procs.is_object()) continue;
    for (const auto& [label, groups] : procs.items()) {
      ProcessCGroups pg;
      // On a value that is not an object, find gives end(), so such a label still gets an entry,
      // with no cgroups in it.
      auto data = groups.find("cgroups_data");
      if (data != groups.end() && data->is_object()) {
        for (const auto& [name, path] : data->items()) {
          // Paths that are not strings are dropped without an error: {"cpu": "/a", "x": 3} gives
          // one entry, cpu to /a.
          if (path.is_string()) pg.CGroups[name] = path.get<std::string>();
        }
      }
      out[label] = std::move(pg);
    }
  }
  return {};
}

// The readers from here on bind a record type to the name passed to ReadStatus. The compiler
// cannot check that pairing, since the name is a plain string.
helpers::StatusRead<CPUFreqInfo> CPUFreqInfoReader(schema::ReportReader& report, const std::string& host) {
  return helpers::ReadStatus<CPUFreqInfo>(report, host, "cpuFreqInfo");
}
helpers::StatusRead<CPUMemodyBandwidth> CPUMemoryBandwidthReader(schema::ReportReader& report,
                                                                 const std::string& host) {
  return helpers::ReadStatus<CPUMemodyBandwidth>(report, host, "cpuMemoryBandwidth");
}
helpers::StatusRead<CPUThreadingInfo> CPUThreadingInfoReader(schema::ReportReader& report, const std::string& host) {
  return helpers::ReadStatus<CPUThreadingInfo>(report, host, "cpuThreadingInfo");
}
helpers::StatusRead<DiskBandwidth> DiskBandwidthReader(schema::ReportReader& report, const std::string& host) {
  return helpers::ReadStatus<DiskBandwidth>(report, host, "diskBandwidth");
}
// The name here is partitionsStart and the record DisksStructure, so neither can be derived from
// the function's name.
helpers::StatusRead<DisksStructure> PartitionsInfoReader(schema::ReportReader& report, const std::string& host) {
  return helpers::ReadStatus<DisksStructure>(report, host, "partitionsStart");
}
helpers::StatusRead<ChronydStatus> ChronydStatusReader(schema::ReportReader& report, const std::string& host) {
  return helpers::ReadStatus<ChronydStatus>(report, host, "chronydStatus");
}
helpers::StatusRead<NodeToCGroupMapping> CGroupInfoStatusReader(schema::ReportReader& report, const std::string& host) {
  return helpers::ReadStatus<NodeToCGroupMapping>(report, host, "cgroupInfo");
}

}  // namespace traskel::ops::report::collectors
