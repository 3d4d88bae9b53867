/*
 * Turns the text of a server configuration into a model of managed and unmanaged settings, and
 * such a model back into text. LoadCnf parses the text and puts each setting into one of two maps
 * under its normalised name; Unmarshal builds on it, filling in defaults and resolving paths;
 * Marshal makes the paths relative again and writes through internal::CnfFile. A registry built on
 * first use decides which names are managed, and both directions consult it. References in values
 * are expanded while loading, so a configuration that is loaded and then marshalled holds the
 * expanded text.
 */
#include "db/dravik/cnf/cnf.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <unordered_map>
#include <unordered_set>

#include "base/fs/fs.h"
#include "base/fs/paths.h"
#include "db/dravik/cnf/cnf_file.h"
#include "db/dravik/cnf/config_value.h"

namespace traskel::db::dravik::cnf {

namespace {

// The pointers in by_name lead to the namespace-level Key constants, not to the elements of keys,
// so growth of the vector or a move of the Registry leaves them valid.
struct Registry {
  std::vector<Key> keys;
  std::unordered_map<std::string_view, const Key*> by_name;
};

// Registers one key; a name registered twice is a programming error.
void NewKey(Registry& registry, const Key& key) {
  // This only reads by_name. The caller has to add the entry after each call, or the next
  // duplicate would go unnoticed.
  if (registry.by_name.count(key.Name)) {
    std::cerr << "duplicate key name: " << key.Name << "\n";
    std::abort();
  }
  registry.keys.push_back(key);
}

const Registry& Managed() {
  // The language runs this initialiser once, even when several threads race to the first call, and
  // the table is const from then on.
  static const Registry registry = [] {
    Registry r;
    for (const Key* key : {&AuditlogsDir, &PlancacheDir, &DataDir, &Port, &TracelogsDir,
                           &PidFile, &BindAddress, &SslFipsMode}) {
      NewKey(r, *key);
      r.by_name[key->Name] = key;
    }
    return r;
  }();
  return registry;
}

// Server variables that a configuration file cannot set.
const std::unordered_set<std::string_view> kVarsNoSetOnStartup = {
    "as_aggregator", "as_leaf", "aggregator_id", "compile_only", "forwarded_query", "sql_notes",
    "timestamp", "identity", "trancount", "external_user", "proxy_user", "error_count",
    "warning_count", "session_lock", "have_ssl", "have_openssl", "columnar_segment_rows",
    "dravik_version", "dravik_id", "dravik_version_hash", "dravik_version_date",
    "dravik_build_flavor", "dravik_custom_build", "protocol_version", "system_time_zone",
    "version", "version_comment", "version_compile_machine", "version_compile_os",
    "performance_schema", "character_set_system", "hostname", "locked_in_memory",
    "have_query_cache", "query_cache_size", "query_cache_type", "internal_allow_leaf_alters"};

// Values that bind all nodes, by key.
const std::unordered_map<std::string_view, std::unordered_set<std::string_view>>
    kKeyValueRequireAll = {{"ssl_fips_mode", {"ON"}}};

// `path` relative to `root` when it lies below root's text, else unchanged.
std::string GetRelativePath(const std::string& root, const std::string& path) {
  // A plain text comparison: a path that does not start with root, such as one that is still
  // relative, is returned as it is.
  if (path.compare(0, root.size(), root) != 0) return path;
  return base::fs::RelativePath(root, path);
}

}  // namespace

const std::vector<Key>& ManagedKeyTable() { return Managed().keys; }

const Key* LookupManagedKey(std::string_view name) {
  auto it = Managed().by_name.find(name);
  return it == Managed().by_name.end() ? nullptr : it->second;
}

void ConfigFile::DeleteManaged(const Key& key) {
  managed_[std::string(key.Name)] = std::string(key.DefaultValue);
}

void ConfigFile::DeleteUnmanaged(std::string_view name) {
  auto it = unmanaged_.find(name);
  if (it != unmanaged_.end()) unmanaged_.erase(it);
}

std::string ConfigFile::GetManaged(const Key& key) const {
  // An absent key and a key set to the empty string look the same to callers; Unmarshal relies on
  // this to give both the default.
  auto it = managed_.find(key.Name);
  return it == managed_.end() ? std::string() : it->second;
}

std::string ConfigFile::GetUnmanaged(std::string_view name) const {
  auto it = unmanaged_.find(name);
  return it == unmanaged_.end() ? std::string() : it->second;
}

std::vector<Key> ConfigFile::ManagedKeys() const {
  std::vector<Key> keys;
  for (const auto& [name, value] : managed_) {
    // SetManaged accepts any Key, but an entry whose name is not registered is left out here, and
    // so also from the output of Marshal and ExtractCnfVars.
    if (const Key* key = LookupManagedKey(name)) keys.push_back(*key);
  }
  return keys;
}

void ConfigFile::SetManaged(const Key& key, std::string value) {
  managed_[std::string(key.Name)] = std::move(value);
}

void ConfigFile::SetUnmanaged(std::string_view name, std::string value) {
  unmanaged_[std::string(name)] = std::move(value);
}

std::vector<std::string> ConfigFile::UnmanagedKeys() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : unmanaged_) names.push_back(name);
  return names;
}

base::core::Result<ConfigFile> LoadCnf(std::string config_path, std::string_view contents) {
  base::core::Result<internal::CnfFile> file = internal::UnmarshalCnf(contents);
  if (!file) return file.error();
  ConfigFile config(std::move(config_path));
  for (const std::string& name : file->Keys()) {
    // The lookup needs the spelling used in the file, so the name is normalised only afterwards.
    // "Bind-Address" and "bind_address" are two keys to the file but share one entry here, and the
    // later one in Keys() overwrites the earlier.
    base::core::Result<std::string> value = file->GetString(name);
    if (!value) return value.error();
    std::string normalized = NormalizeKey(name);
    if (const Key* key = LookupManagedKey(normalized)) {
      config.SetManaged(*key, std::move(value).value());
    } else {
      config.SetUnmanaged(normalized, std::move(value).value());
    }
  }
  return config;
}

base::core::Result<ConfigFile> Unmarshal(std::string config_path, std::string_view contents) {
  base::core::Result<ConfigFile> loaded = LoadCnf(config_path, contents);
  if (!loaded) return loaded.error();
  // A reference into loaded, so the changes below end up in the result that is returned.
  ConfigFile& config = *loaded;
  const std::string base = base::fs::Dir(config_path);
  // This pass must finish before datadir is read, because datadir is itself relative to the .cnf
  // file. For /srv/n1/my.cnf with no settings, datadir becomes /srv/n1/data here, while pid_file
  // is still dravikd.pid; the second pass then makes it /srv/n1/data/dravikd.pid.
  for (const Key& key : ManagedKeyTable()) {
    std::string value = config.GetManaged(key);
    if (value.empty()) value = std::string(key.DefaultValue);
    if (key.Tags.Has(KeyTagRelativeToCnf)) value = base::fs::ResolvePath(base, value);
    config.SetManaged(key, std::move(value));
  }
  const std::string datadir = config.GetManaged(DataDir);
  for (const Key& key : ManagedKeyTable()) {
    if (key.Tags.Has(KeyTagRelativeToDatadir)) {
      config.SetManaged(key, base::fs::ResolvePath(datadir, config.GetManaged(key)));
    }
  }
  return loaded;
}

base::core::Result<std::string> Marshal(const Config& config) {
  internal::CnfFile file = internal::NewCnf();
  std::vector<Key> managed = config.ManagedKeys();
  // SetString appends, so the order of these calls is the order in the file; sorting makes the
  // output independent of how the model lists its keys.
  std::sort(managed.begin(), managed.end(),
            [](const Key& a, const Key& b) { return a.Name < b.Name; });
  const std::string base = base::fs::Dir(config.ConfigPath());
  const std::string datadir = config.GetManaged(DataDir);
  for (const Key& key : managed) {
    std::string value = config.GetManaged(key);
    // The default is checked only for keys without a path tag, so a path is written even when it
    // equals its default. Of the others, ssl_fips_mode = OFF is dropped, while port = 3306 stays
    // because port lacks KeyTagOmitDefault.
    if (key.Tags.Has(KeyTagRelativeToCnf)) {
      value = GetRelativePath(base, value);
    } else if (key.Tags.Has(KeyTagRelativeToDatadir)) {
      value = GetRelativePath(datadir, value);
    } else if (key.Tags.Has(KeyTagOmitDefault) && value == key.DefaultValue) {
      continue;
    }
    if (base::core::Error err = file.SetString(key.Name, std::move(value))) return err;
  }
  std::vector<std::string> unmanaged = config.UnmanagedKeys();
  std::sort(unmanaged.begin(), unmanaged.end());
  for (const std::string& name : unmanaged) {
    // SetString removes an existing key of the same name, so without this test an unmanaged entry
    // under a managed name would replace the value written above.
    if (LookupManagedKey(name)) continue;
    if (base::core::Error err = file.SetString(name, config.GetUnmanaged(name))) return err;
  }
  return internal::MarshalCnf(file);
}

base::core::Result<std::string> GetCnfBytes(const Config& config) {
  base::core::Result<std::string> body = Marshal(config);
  if (!body) return body.error();
  // The lines of the warning start with ";", so the reader skips them as comments when the file is
  // loaded again.
  return std::string(UserWarning) + *body;
}

std::map<std::string, std::string> ExtractCnfVars(const ConfigFile& config) {
  std::map<std::string, std::string> vars;
  // The unmanaged loop runs second and overwrites on a clash; Marshal settles the same clash in
  // favour of the managed value.
  for (const Key& key : config.ManagedKeys()) vars[std::string(key.Name)] = config.GetManaged(key);
  for (const std::string& name : config.UnmanagedKeys()) vars[name] = config.GetUnmanaged(name);
  return vars;
}

bool CheckSyncVarsEqual(std::string_view sync_val, std::string_view cnf_val) {
  // The first value picks the kind of comparison. Once sync_val reads as an integer, a cnf_val
  // that does not makes the two unequal, with no second try as booleans or text.
  if (std::optional<int64_t> a = cnf::AsInt(sync_val)) {
    std::optional<int64_t> b = cnf::AsInt(cnf_val);
    return b && *a == *b;
  }
  if (std::optional<bool> a = cnf::AsBool(sync_val)) {
    std::optional<bool> b = cnf::AsBool(cnf_val);
    return b && *a == *b;
  }
  return sync_val == cnf_val;
}

std::string NormalizeKey(std::string_view name) {
  std::string out(name);
  // Changes ASCII letters only, whatever the locale: "Bind-Address" becomes "bind_address".
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  return out;
}

bool DoesRequireAll(std::string_view key, std::string_view value) {
  // The key may come in any spelling, but the value is compared exactly as given.
  auto it = kKeyValueRequireAll.find(NormalizeKey(key));
  return it != kKeyValueRequireAll.end() && it->second.count(value) > 0;
}

bool CanBeSetOnStartup(std::string_view key) {
  // The names in the set are lower case and the lookup is exact, so "Version" has to become
  // "version" to be found; new entries must be lower case too.
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return kVarsNoSetOnStartup.count(lower) == 0;
}

}  // namespace traskel::db::dravik::cnf
