/*
 * Turns a cluster description into and out of its text forms, and compares wanted settings with
 * current ones. For YAML, each record's YamlFields names its keys once for both reading and
 * writing, with small proxies standing in for values that need a form of their own, such as roles
 * and sorted maps. For JSON, each record gets a table from lower-cased key to a handler that
 * writes through a reference into the record; DecodeObject walks the input against that table, and
 * nested records repeat the pattern. Both readers fill a local description and hand it out only if
 * the whole decode succeeded.
 */
#include "ops/cluster_config/cluster_config.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <functional>

#include "base/core/json.h"
#include "base/encoding/yaml_helper/yaml_helper.h"
#include "base/text/text_format.h"

namespace traskel::ops::cluster_config {

namespace {

// A role written by name; read in any letter case.
struct RoleField {
  db::dravik::Role value = db::dravik::Role::Unspecified;
  void UnmarshalYAML(base::encoding::yaml_helper::Decoder& d, const base::encoding::yaml_helper::Value& v) {
    // A mapping or sequence has no single text to look up as a role name, so it is reported as a
    // type error and `value` stays as it was.
    if (v.kind != base::encoding::yaml_helper::Value::Kind::kScalar) {
      d.TypeError(v, "string");
      return;
    }
    // The line is passed along so that the failure points at the bad name in the file.
    if (auto err = db::dravik::UnmarshalFlag(v.scalar, &value)) d.Fail(v.line, err.Message());
  }
  base::encoding::yaml_helper::Value MarshalYAML() const {
    return base::encoding::yaml_helper::Value::String(db::dravik::String(value));
  }
};

// A text map written in natural key order.
struct SortedMap {
  VarMap entries;
  void UnmarshalYAML(base::encoding::yaml_helper::Decoder& d, const base::encoding::yaml_helper::Value& v) {
    base::encoding::yaml_helper::Decode(d, v, entries);
  }
  base::encoding::yaml_helper::Value MarshalYAML() const {
    // Pointers are sorted instead of copied pairs; they stay valid because `entries` does not
    // change during the call. The map's own order is plain text order, which puts "n10" before
    // "n9", while the sort below puts "n9" first.
    std::vector<const std::pair<const std::string, std::string>*> sorted;
    for (const auto& e : entries) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(),
              [](auto* a, auto* b) { return NaturalLess(a->first, b->first); });
    base::encoding::yaml_helper::Value out = base::encoding::yaml_helper::Value::Mapping();
    for (auto* e : sorted) {
      out.entries.emplace_back(base::encoding::yaml_helper::Value::String(e->first),
                               base::encoding::yaml_helper::Value::String(e->second));
    }
    return out;
  }
};

// A map that is written only when it has entries; an empty one read from a
// file stays present.
void MapField(base::encoding::yaml_helper::Fields& f, std::string_view key, std::optional<VarMap>& member) {
  // The proxy carries the value through the field call in both directions: it starts out set only
  // for a map with entries, so an absent or empty one is omitted when writing, and reading may
  // fill it.
  std::optional<SortedMap> proxy;
  // Remembered because the proxy looks the same for an empty map and an absent one; without it,
  // writing a description would turn a present empty map into an absent one.
  bool empty_present = member.has_value() && member->empty();
  if (member && !member->empty()) proxy = SortedMap{*member};
  f.OmitEmpty(key, proxy);
  if (proxy) {
    // Assigned only on a real change, so a pass that merely writes leaves the member untouched. An
    // empty map that was read still lands here and makes the member present.
    if (!member || *member != proxy->entries) member = std::move(proxy->entries);
  } else if (!empty_present) {
    member.reset();
  }
}

// A nested record that is left out when all its keys would be.
template <class T>
void RecordField(base::encoding::yaml_helper::Fields& f, std::string_view key, T& member) {
  // An all-default record leaves the proxy unset, so its key is omitted instead of being written
  // with nothing under it.
  std::optional<T> proxy;
  if (!member.IsZero()) proxy = member;
  f.OmitEmpty(key, proxy);
  // Copied back only if reading changed something; when the key is missing from the input, the
  // member keeps its value.
  if (proxy && !(*proxy == member)) member = std::move(*proxy);
}

// Holds references, not copies, so it must not outlive the strings; the callers build the list
// inside the call that uses it.
struct Labelled {
  std::string_view label;
  const std::string& wanted;
  const std::string& current;
};

// An empty wanted text means "no preference" and never counts as a difference. Wanted "/a" against
// current "/b" under "Data Dir" gives "Data Dir: (Expected: /a, Current: /b)"; the line feed goes
// only between entries, so the result has none at the end.
std::string Difference(std::initializer_list<Labelled> fields) {
  std::string out;
  for (const auto& f : fields) {
    if (f.wanted.empty() || f.wanted == f.current) continue;
    if (!out.empty()) out += '\n';
    out += fmt::format("{}: (Expected: {}, Current: {})", f.label, f.wanted, f.current);
  }
  return out;
}

// One-sided on purpose of the empty rule: wanted "" matches any current value, but wanted "/a"
// against current "" does not match. Swapping the two arguments can therefore change the answer.
bool Same(std::initializer_list<std::pair<const std::string&, const std::string&>> fields) {
  for (const auto& [wanted, current] : fields) {
    if (!wanted.empty() && wanted != current) return false;
  }
  return true;
}

}  // namespace

void OptimizeArgs::YamlFields(base::encoding::yaml_helper::Fields& f) {
  f.Name("config.OptimizeArgs");
  f.OmitEmpty("memory_percentage", MemoryPercent).OmitEmpty("no_numa", NoNuma);
}

bool NodeArgs::SameConfig(const NodeArgs& w, const NodeArgs& c) {
  return Same({{w.ConfigPath, c.ConfigPath},
               {w.BaseInstallDir, c.BaseInstallDir},
               {w.AuditlogsDir, c.AuditlogsDir},
               {w.DataDir, c.DataDir},
               {w.BindAddress, c.BindAddress},
               {w.TracelogsDir, c.TracelogsDir},
               {w.SslFipsMode, c.SslFipsMode}});
}

// The plan cache directory is reported here although SameConfig leaves it out, so the text can be
// non-empty for two configurations that SameConfig accepts. Use SameConfig for the decision and
// this for the wording.
std::string NodeArgs::GetDifference(const NodeArgs& w, const NodeArgs& c) {
  return Difference({{"Config Path", w.ConfigPath, c.ConfigPath},
                     {"Base Install Dir", w.BaseInstallDir, c.BaseInstallDir},
                     {"Autologs Dir", w.AuditlogsDir, c.AuditlogsDir},
                     {"Data Dir", w.DataDir, c.DataDir},
                     {"Plancache Dir", w.PlancacheDir, c.PlancacheDir},
                     {"Bind Address", w.BindAddress, c.BindAddress},
                     {"Tracelogs Dir", w.TracelogsDir, c.TracelogsDir},
                     {"Ssl Fips Mode", w.SslFipsMode, c.SslFipsMode}});
}

// Compares with a default-built value, so new fields are covered without a change here. A password
// that is present but empty already makes the record non-zero, because optional equality looks at
// presence first.
bool NodeArgs::IsZero() const { return *this == NodeArgs{}; }

// The order of these calls is the order of the keys in the written file.
void NodeArgs::YamlFields(base::encoding::yaml_helper::Fields& f) {
  f.Name("config.NodeArgs");
  f.OmitEmpty("auditlogsdir", AuditlogsDir)
      .OmitEmpty("baseinstalldir", BaseInstallDir)
      .OmitEmpty("configpath", ConfigPath)
      .OmitEmpty("datadir", DataDir)
      .OmitEmpty("disable_auto_restart", DisableAutoRestart)
      .OmitEmpty("password", Password)
      .OmitEmpty("plancachedir", PlancacheDir)
      .OmitEmpty("port", Port)
      .OmitEmpty("tracelogsdir", TracelogsDir)
      .OmitEmpty("bind_address", BindAddress)
      .OmitEmpty("ssl_fips_mode", SslFipsMode);
}

bool SSH::IsZero() const { return *this == SSH{}; }

void SSH::YamlFields(base::encoding::yaml_helper::Fields& f) {
  f.Name("config.SSH");
  f.OmitEmpty("user", User).OmitEmpty("host", Host).OmitEmpty("port", Port);
  f.OmitEmpty("private_key", PrivateKey);
}

void Node::YamlFields(base::encoding::yaml_helper::Fields& f) {
  f.Name("config.Node");
  f.OmitEmpty("register", Register).OmitEmpty("force_registration", ForceRegistration);
  // Unspecified maps to an unset proxy, so a node without a role is written without the key
  // instead of with a name for "no role".
  std::optional<RoleField> role;
  if (Role != db::dravik::Role::Unspecified) role = RoleField{Role};
  f.OmitEmpty("role", role);
  // Brings back a role that was read; when writing, it stores the same value again. No key means
  // Unspecified.
  Role = role ? role->value : db::dravik::Role::Unspecified;
  f.OmitEmpty("availability_group", AvailabilityGroup).OmitEmpty("no_start", NoStart);
  RecordField(f, "config", Config);
  MapField(f, "variables", Variables);
}

bool Host::SameConfig(const Host& w, const Host& c) {
  return Same({{w.DravikctlPath, c.DravikctlPath},
               {w.DravikctlConfigPath, c.DravikctlConfigPath},
               {w.TarInstallDir, c.TarInstallDir},
               {w.TarInstallState, c.TarInstallState}});
}

std::string Host::GetDifference(const Host& w, const Host& c) {
  return Difference({{"Dravikctl Path", w.DravikctlPath, c.DravikctlPath},
                     {"Dravikctl Config Path", w.DravikctlConfigPath, c.DravikctlConfigPath},
                     {"Tar Install Dir", w.TarInstallDir, c.TarInstallDir},
                     {"Tar Install State", w.TarInstallState, c.TarInstallState}});
}

void Host::YamlFields(base::encoding::yaml_helper::Fields& f) {
  f.Name("config.Host");
  f.OmitEmpty("hostname", Hostname).OmitEmpty("localhost", Localhost);
  f.OmitEmpty("dravikctl_path", DravikctlPath).OmitEmpty("dravikctl_config_path", DravikctlConfigPath);
  f.OmitEmpty("tar_install_dir", TarInstallDir).OmitEmpty("tar_install_state", TarInstallState);
  RecordField(f, "ssh", SSH);
  f.OmitEmpty("nodes", Nodes);
}

// AssertCleanStateReason has no key here, just as DravikID has none in Node. Both take part in
// operator==, so a description that carries either one no longer equals itself after being written
// and read back.
void ClusterConfig::YamlFields(base::encoding::yaml_helper::Fields& f) {
  f.Name("config.ClusterConfig");
  f.OmitEmpty("high_availability", HighAvailability).OmitEmpty("optimize", Optimize);
  f.OmitEmpty("optimize_config", OptimizeOptions);
  f.OmitEmpty("dravik_server_version", DravikServerVersion);
  f.OmitEmpty("dravik_server_file_path", DravikServerFilePath);
  f.OmitEmpty("dravik_server_preinstalled_path", DravikServerPreinstalledPath);
  f.OmitEmpty("skip_install", SkipInstall).OmitEmpty("skip_validate_env", SkipValidateEnv);
  f.OmitEmpty("package_type", ForcePackageType).OmitEmpty("root_password", RootPassword);
  f("hosts", Hosts);
  f.OmitEmpty("allow_duplicate_host_fingerprints", AllowDuplicateHostFingerprints);
  f.OmitEmpty("assert_clean_state", AssertCleanState);
  MapField(f, "sync_variables", SyncVariables);
}

base::core::Result<ClusterConfig> UnmarshalClusterConfigYAML(std::string_view data) {
  ClusterConfig out;
  // `out` may be partly filled when decoding fails; returning the error instead drops it.
  if (auto err = base::encoding::yaml_helper::UnmarshalStrict(data, out)) return err;
  return out;
}

std::string MarshalClusterConfigYAML(const ClusterConfig& config) {
  return base::encoding::yaml_helper::Marshal(config);
}

// Equal characters are skipped and the first differing position decides, by letters, digit runs or
// single characters. It serves as a sort predicate, so it has to return false for equal texts,
// which the final length comparison does.
bool NaturalLess(std::string_view a, std::string_view b) {
  auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    bool la = letter(a[i]), lb = letter(b[i]);
    // Letters compare by character code, so in ASCII an upper-case "B" sorts before a lower-case
    // "a".
    if (la && lb) return a[i] < b[i];
    if (la || lb) return lb;  // the character that is no letter first
    // Digit runs from here on, by value (no run: 0), then by length.
    uint64_t va = 0, vb = 0;
    // Both runs start at the differing character, after any digits the texts share. "n10" and "n9"
    // part at index 1 and compare as 10 and 9, so "n9" comes first; "n120" and "n123" compare only
    // 0 and 3.
    size_t ea = i, eb = i;
    for (; ea < a.size() && digit(a[ea]); ++ea) va = va * 10 + static_cast<uint64_t>(a[ea] - '0');
    for (; eb < b.size() && digit(b[eb]); ++eb) vb = vb * 10 + static_cast<uint64_t>(b[eb] - '0');
    if (va != vb) return va < vb;
    // Equal values with runs of different length differ in leading zeros: "1" sorts before "01".
    // The same test puts "-" (no run, length 0) before "0".
    if (ea != eb) return ea < eb;
    // Reached only when both characters are neither letters nor digits, since two differing digits
    // have already been told apart by value or length.
    return a[i] < b[i];
  }
  // One text is the start of the other, and the shorter goes first: "n1" before "n10".
  return a.size() < b.size();
}

// --- JSON form ---

namespace {

using JsonFields = std::map<std::string, std::function<base::core::Error(const base::core::Json&)>>;

// For a port given as the text "3306" the message reads "json: cannot unmarshal string into field
// port of type int". Only the field is named, not the host or node it belongs to.
base::core::Error TypeError(const base::core::Json& v, std::string_view key, std::string_view type) {
  return base::core::Errorf("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, type);
}

// Walks the input's keys, not the table's, so a field missing from the input keeps its default. It
// stops at the first error with earlier fields already written; callers must then discard the
// record.
base::core::Error DecodeObject(const base::core::Json& v, std::string_view record, const JsonFields& fields) {
  // A null record counts as not given and is no error, at the top level as well as for nested
  // records.
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, record, "object");
  for (const auto& [key, value] : v.items()) {
    // The lookup folds the input key to lower case, so it works only because the helpers below
    // lower-case the table keys too. Keys differing just in letter case reach the same handler,
    // one after the other.
    auto it = fields.find(base::text::Lower(key));
    if (it == fields.end()) continue;
    if (auto err = it->second(value)) return err;
  }
  return {};
}

// Makes one table entry for a required text. The handler keeps a reference to `out`, so a table
// must not outlive the record it fills; here each table is a temporary of its DecodeObject call.
// Null leaves the text unchanged, and `key` is kept in its given spelling for the error message.
auto Text(std::string key, std::string& out) {
  return std::pair{base::text::Lower(key), std::function<base::core::Error(const base::core::Json&)>(
                                               [key, &out](const base::core::Json& v) -> base::core::Error {
                                                 if (v.is_null()) return {};
                                                 if (!v.is_string()) return TypeError(v, key, "string");
                                                 out = v.get<std::string>();
                                                 return {};
                                               })};
}

// Differs from Text in how null is treated: it clears the value to absent, whereas "" gives a
// present, empty text.
auto OptText(std::string key, std::optional<std::string>& out) {
  return std::pair{base::text::Lower(key), std::function<base::core::Error(const base::core::Json&)>(
                                               [key, &out](const base::core::Json& v) -> base::core::Error {
                                                 if (v.is_null()) {
                                                   out.reset();
                                                   return {};
                                                 }
                                                 if (!v.is_string()) return TypeError(v, key, "string");
                                                 out = v.get<std::string>();
                                                 return {};
                                               })};
}

auto Flag(std::string key, bool& out) {
  return std::pair{base::text::Lower(key), std::function<base::core::Error(const base::core::Json&)>(
                                               [key, &out](const base::core::Json& v) -> base::core::Error {
                                                 if (v.is_null()) return {};
                                                 // No conversion takes place: 1 or "true" is a type
                                                 // error.
                                                 if (!v.is_boolean()) return TypeError(v, key, "bool");
                                                 out = v.get<bool>();
                                                 return {};
                                               })};
}

auto Int(std::string key, int64_t& out) {
  return std::pair{base::text::Lower(key), std::function<base::core::Error(const base::core::Json&)>(
                                               [key, &out](const base::core::Json& v) -> base::core::Error {
                                                 if (v.is_null()) return {};
                                                 // A number written with a fraction, such as 3306.0,
                                                 // is parsed as floating point and refused, even
                                                 // though its value is whole.
                                                 if (!v.is_number_integer()) return TypeError(v, key, "int");
                                                 out = v.get<int64_t>();
                                                 return {};
                                               })};
}

auto Map(std::string key, std::optional<VarMap>& out) {
  return std::pair{base::text::Lower(key), std::function<base::core::Error(const base::core::Json&)>(
                                               [key, &out](const base::core::Json& v) -> base::core::Error {
                                                 if (v.is_null()) {
                                                   out.reset();
                                                   return {};
                                                 }
                                                 if (!v.is_object()) return TypeError(v, key, "map[string]string");
                                                 // Collected apart and moved into `out` only after
                                                 // each entry has passed, so a bad entry leaves the
                                                 // old map in place. An empty object gives a present,
                                                 // empty map; null gives an absent one.
                                                 VarMap m;
                                                 for (const auto& [k, e] : v.items()) {
                                                   // The error names the map's own key, not the entry
                                                   // inside it that has the wrong type.
                                                   if (!e.is_string()) return TypeError(e, key, "string");
                                                   m[k] = e.get<std::string>();
                                                 }
                                                 out = std::move(m);
                                                 return {};
                                               })};
}

// Wraps any decoder as a table entry for values that are not plain fields. The decoder gets the
// raw JSON value, so handling null and wrong types is its own job.
template <class F>
auto Record(std::string key, F decode) {
  return std::pair{base::text::Lower(key),
                   std::function<base::core::Error(const base::core::Json&)>(std::move(decode))};
}

// The names match the YAML keys of NodeArgs; a field added to the record needs an entry here as
// well, or its JSON key is silently ignored.
base::core::Error DecodeNodeArgs(const base::core::Json& v, NodeArgs& a) {
  return DecodeObject(v, "config",
                      JsonFields{Text("auditlogsdir", a.AuditlogsDir),
                                 Text("baseinstalldir", a.BaseInstallDir),
                                 Text("configpath", a.ConfigPath), Text("datadir", a.DataDir),
                                 Flag("disable_auto_restart", a.DisableAutoRestart),
                                 OptText("password", a.Password),
                                 Text("plancachedir", a.PlancacheDir), Int("port", a.Port),
                                 Text("tracelogsdir", a.TracelogsDir),
                                 Text("bind_address", a.BindAddress),
                                 Text("ssl_fips_mode", a.SslFipsMode)});
}

base::core::Error DecodeNode(const base::core::Json& v, Node& n) {
  return DecodeObject(
      v, "nodes",
      JsonFields{Flag("register", n.Register), Flag("force_registration", n.ForceRegistration),
                 Record("role",
                        [&n](const base::core::Json& r) -> base::core::Error {
                          // Handled before the role decoder is called, so a null role leaves the
                          // node at Unspecified.
                          if (r.is_null()) return {};
                          return db::dravik::UnmarshalJSON(r, &n.Role);
                        }),
                 Int("availability_group", n.AvailabilityGroup), Flag("no_start", n.NoStart),
                 Record("config", [&n](const base::core::Json& c) { return DecodeNodeArgs(c, n.Config); }),
                 Map("variables", n.Variables)});
}

base::core::Error DecodeHost(const base::core::Json& v, Host& h) {
  return DecodeObject(
      v, "hosts",
      JsonFields{Text("hostname", h.Hostname), Flag("localhost", h.Localhost), Text("dravikctl_path", h.DravikctlPath),
                 Text("dravikctl_config_path", h.DravikctlConfigPath), Text("tar_install_dir", h.TarInstallDir),
                 Text("tar_install_state", h.TarInstallState),
                 Record("ssh",
                        [&h](const base::core::Json& s) {
                          // Written straight into the host's SSH record, so null or a missing key
                          // leaves it all-default, which the YAML writer then omits.
                          return DecodeObject(s, "ssh",
                                              JsonFields{Text("user", h.SSH.User),
                                                         Text("host", h.SSH.Host),
                                                         Int("port", h.SSH.Port),
                                                         Text("private_key", h.SSH.PrivateKey)});
                        }),
                 Record("nodes", [&h](const base::core::Json& list) -> base::core::Error {
                   if (list.is_null()) return {};
                   if (!list.is_array()) return TypeError(list, "nodes", "array");
                   // If the key occurs in two letter cases, the list visited later replaces the
                   // earlier one instead of extending it.
                   h.Nodes.clear();
                   for (const auto& item : list) {
                     // A fresh node per item keeps values from leaking between items. A null item
                     // decodes without error and so still adds an all-default node.
                     Node n;
                     if (auto err = DecodeNode(item, n)) return err;
                     h.Nodes.push_back(std::move(n));
                   }
                   return {};
                 })});
}

}  // namespace

// Syntax errors come back from the parser before any field is looked at. A text that is just null
// parses and passes DecodeObject, which gives an empty description.
base::core::Result<ClusterConfig> UnmarshalClusterConfigJSON(std::string_view data) {
  auto json = base::core::ParseJson(data);
  if (!json.ok()) return json.error();
  ClusterConfig c;
  auto err = DecodeObject(
      *json, "ClusterConfig",
      JsonFields{
          Flag("high_availability", c.HighAvailability), Flag("optimize", c.Optimize),
          Record("optimize_options",
                 [&c](const base::core::Json& o) -> base::core::Error {
                   if (o.is_null()) {
                     c.OptimizeOptions.reset();
                     return {};
                   }
                   // Decoded into a local so that the option becomes present only on success. An
                   // empty object gives present options with both defaults, while null above makes
                   // them absent.
                   OptimizeArgs args;
                   if (auto err = DecodeObject(o, "optimize_options",
                                               JsonFields{Int("memory_percentage", args.MemoryPercent),
                                                          Flag("no_numa", args.NoNuma)})) {
                     return err;
                   }
                   c.OptimizeOptions = args;
                   return {};
                 }),
          Text("dravik_server_version", c.DravikServerVersion), Text("dravik_server_file_path", c.DravikServerFilePath),
          Text("dravik_server_preinstalled_path", c.DravikServerPreinstalledPath), Flag("skip_install", c.SkipInstall),
          Flag("skip_validate_env", c.SkipValidateEnv), Text("package_type", c.ForcePackageType),
          OptText("root_password", c.RootPassword),
          Record("hosts",
                 [&c](const base::core::Json& list) -> base::core::Error {
                   if (list.is_null()) return {};
                   if (!list.is_array()) return TypeError(list, "hosts", "array");
                   // Hosts keep the order of the input. As with nodes, a null item adds an
                   // all-default host, and the first bad item ends the whole decode.
                   for (const auto& item : list) {
                     Host h;
                     if (auto err = DecodeHost(item, h)) return err;
                     c.Hosts.push_back(std::move(h));
                   }
                   return {};
                 }),
          Flag("allow_duplicate_host_fingerprints", c.AllowDuplicateHostFingerprints),
          Flag("assert_clean_state", c.AssertCleanState), Map("SyncVariables", c.SyncVariables)});
  if (err) return err;
  return c;
}

}  // namespace traskel::ops::cluster_config
