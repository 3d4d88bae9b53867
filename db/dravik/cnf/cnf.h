// The model of a node's server configuration file (`dravik.cnf`): the
// settings of its "server" section, split into managed keys, whose meaning
// and defaults the system knows, and unmanaged keys, kept as text under their
// normalised names.
//
// Paths of managed keys are held absolute in memory and written relative to
// the .cnf file's directory or to the data directory, as their tags say.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/docs.h"
#include "base/core/result.h"

namespace traskel::db::dravik::cnf {

enum KeyTag : int {
  KeyTagNodeDir = 1,            // a directory of the node
  KeyTagNodeFile = 2,           // a file of the node
  KeyTagRelativeToCnf = 3,      // written relative to the .cnf file's directory
  KeyTagRelativeToDatadir = 4,  // written relative to the data directory
  KeyTagMayCollide = 5,         // two nodes of a host may share the value
  KeyTagOmitDefault = 6,        // written only when it differs from the default

  // The same tags under the names the node-control internals use.
  KeyTagString = 0,
  KeyTagDir = KeyTagNodeDir,
  KeyTagFile = KeyTagNodeFile,
  KeyTagInBasedir = KeyTagRelativeToCnf,
  KeyTagInDatadir = KeyTagRelativeToDatadir,
  KeyTagNonUnique = KeyTagMayCollide,
  KeyTagSkipDefaults = KeyTagOmitDefault,
};

class KeyTags {
 public:
  constexpr KeyTags() = default;
  constexpr KeyTags(std::initializer_list<KeyTag> tags) {
    for (KeyTag t : tags) tags_[size_++] = t;
  }
  constexpr bool Has(KeyTag tag) const {
    for (size_t i = 0; i < size_; ++i) {
      if (tags_[i] == tag) return true;
    }
    return false;
  }
  constexpr size_t size() const { return size_; }

 private:
  std::array<KeyTag, 6> tags_{};
  size_t size_ = 0;
};

// One managed setting.
struct Key {
  std::string_view Name;  // the normalised name
  KeyTags Tags;
  std::string_view DefaultValue;

  bool operator==(const Key& other) const { return Name == other.Name; }
};

// The managed keys, in the order they are registered.
inline constexpr Key AuditlogsDir{
    "auditlogsdir", {KeyTagNodeDir, KeyTagRelativeToCnf, KeyTagMayCollide}, "auditlogs"};
inline constexpr Key PlancacheDir{"plancachedir", {KeyTagNodeDir, KeyTagRelativeToCnf},
                                  "plancache"};
inline constexpr Key DataDir{"datadir", {KeyTagNodeDir, KeyTagRelativeToCnf}, "data"};
inline constexpr Key Port{"port", {}, "3306"};
inline constexpr Key TracelogsDir{"tracelogsdir", {KeyTagNodeDir, KeyTagRelativeToCnf},
                                  "tracelogs"};
inline constexpr Key PidFile{"pid_file", {KeyTagNodeFile, KeyTagRelativeToDatadir},
                             "dravikd.pid"};
inline constexpr Key BindAddress{"bind_address", {KeyTagMayCollide}, "0.0.0.0"};
inline constexpr Key SslFipsMode{"ssl_fips_mode", {KeyTagMayCollide, KeyTagOmitDefault}, "OFF"};

// Every managed key, in registration order.
const std::vector<Key>& ManagedKeyTable();
// The managed key of a normalised name, or nullptr.
const Key* LookupManagedKey(std::string_view name);

// The comment block that heads every written file.
inline constexpr std::string_view UserWarning =
    "; ------------------------------------------------------------------------\n"
    "; This configuration file is managed by dravikctl\n"
    "; WARNING: Do not manually update this file after the node has been created.\n"
    "; Use 'plenk-admin update-config' or 'dravik-ops dravik-update-config' to update it.\n"
    "; Refer to " TRASKEL_DOCS_BASE "/db/latest/reference/configuration-reference/cnf-files/"
    " for more information.\n"
    "; ------------------------------------------------------------------------\n";

// A .cnf model.
class Config {
 public:
  virtual ~Config() = default;
  virtual std::string ConfigPath() const = 0;
  // Resets a managed key to its default (the key stays present).
  virtual void DeleteManaged(const Key& key) = 0;
  virtual void DeleteUnmanaged(std::string_view name) = 0;
  // "" when absent.
  virtual std::string GetManaged(const Key& key) const = 0;
  virtual std::string GetUnmanaged(std::string_view name) const = 0;
  // The managed keys present, in no particular order.
  virtual std::vector<Key> ManagedKeys() const = 0;
  virtual void SetManaged(const Key& key, std::string value) = 0;
  virtual void SetUnmanaged(std::string_view name, std::string value) = 0;
  // The unmanaged key names present, in no particular order.
  virtual std::vector<std::string> UnmanagedKeys() const = 0;
};

class ConfigFile final : public Config {
 public:
  explicit ConfigFile(std::string config_path) : config_path_(std::move(config_path)) {}

  std::string ConfigPath() const override { return config_path_; }
  void DeleteManaged(const Key& key) override;
  void DeleteUnmanaged(std::string_view name) override;
  std::string GetManaged(const Key& key) const override;
  std::string GetUnmanaged(std::string_view name) const override;
  std::vector<Key> ManagedKeys() const override;
  void SetManaged(const Key& key, std::string value) override;
  void SetUnmanaged(std::string_view name, std::string value) override;
  std::vector<std::string> UnmanagedKeys() const override;

 private:
  std::string config_path_;
  std::map<std::string, std::string, std::less<>> managed_;
  std::map<std::string, std::string, std::less<>> unmanaged_;
};

// Parses the server section of `contents` into a model: managed keys under
// their table names, every other key under its normalised name (of two
// spellings of one name the later wins); nothing is filled in.
base::core::Result<ConfigFile> LoadCnf(std::string config_path, std::string_view contents);
// LoadCnf, then every managed key that is absent or empty gets its default,
// and paths are made absolute (against the .cnf file's directory, then
// against the data directory).
base::core::Result<ConfigFile> Unmarshal(std::string config_path, std::string_view contents);
// The server section: managed keys by name (paths made relative, a default
// left out where the key says so), then unmanaged keys by name.
base::core::Result<std::string> Marshal(const Config& config);
// UserWarning followed by Marshal.
base::core::Result<std::string> GetCnfBytes(const Config& config);

// Every key's value under its name; an unmanaged entry wins a clash.
std::map<std::string, std::string> ExtractCnfVars(const ConfigFile& config);

// Whether a server variable's current value and a file's value mean the same:
// as integers (with k, m, g suffixes), else as booleans, else byte for byte.
bool CheckSyncVarsEqual(std::string_view sync_val, std::string_view cnf_val);

// Lower case, "-" replaced by "_".
std::string NormalizeKey(std::string_view name);

// Whether `value` applies only when every node has it (ssl_fips_mode = ON).
bool DoesRequireAll(std::string_view key, std::string_view value);

// False for the server variables that a configuration file cannot set.
bool CanBeSetOnStartup(std::string_view key);

}  // namespace traskel::db::dravik::cnf
