// One INI document as the database server reads its .cnf files, restricted
// to the section "server" (created empty when the document has none).
//
// Reading (UnmarshalCnf):
//   - a byte-order mark is skipped; lines are split at line feeds, leading
//     white space is ignored and empty lines are skipped;
//   - "#" or ";" first starts a comment; "[name]" a section (the text up to
//     the last "]", kept as it is; sections that repeat merge); lines before
//     the first header form the default section;
//   - other lines are keys: a name (bare up to the first "=" or ":", or
//     enclosed in ", """ or `) and a value; a line without "=" or ":" is a
//     boolean key whose value is "true";
//   - a value that starts with """ or ` runs to the last closing quote of its
//     line, or over the following lines (line feeds kept) to the line that
//     holds one; otherwise it is trimmed, joined with the next lines while it
//     ends in "\", or else cut at its first "#" or ";" and freed of one pair of
//     enclosing ' or " quotes;
//   - a key that repeats keeps its first place and takes the later value;
//   - reading a value expands references "%(name)s" to the raw value of that
//     key of the section (or of the default section), at most 99 rounds and
//     never beyond kMaxExpandedValue bytes; a reference to no key stays.
//
// Writing (MarshalCnf): "[server]", one line per key with the names padded to
// the longest one, "<name> = <value>", then an empty line. Names and values
// that would read back differently bare are enclosed in ` or """; what no form
// carries is refused with an error naming the key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"

namespace traskel::db::dravik::cnf::internal {

// The longest value that reference expansion may produce.
inline constexpr size_t kMaxExpandedValue = 1 << 20;

class CnfFile {
 public:
  // The key names of the server section, in file order.
  std::vector<std::string> Keys() const;
  bool HasKey(std::string_view name) const;
  base::core::Error DeleteKey(std::string_view name);
  // The value with its references expanded; "" when absent. Fails when the
  // expansion grows past kMaxExpandedValue.
  base::core::Result<std::string> GetString(std::string_view name) const;
  // Removes the key, then adds it at the end. Fails for an empty name
  // ("error creating new key: empty key name").
  base::core::Error SetString(std::string_view name, std::string value);
  // The value read as a boolean (1, t, true, yes, y, on and their false
  // forms, in the usual cases); false when absent or no boolean.
  bool GetBool(std::string_view name) const;
  // True adds a bare boolean key at the end; false adds the value "false".
  base::core::Error SetBool(std::string_view name, bool value);

  struct Key {
    std::string name;
    std::string value;  // raw, before expansion
    bool boolean = false;
  };
  struct Section {
    std::string name;
    std::vector<Key> keys;
    Key* Find(std::string_view key);
    const Key* Find(std::string_view key) const;
    // Sets the raw value, keeping the place of an existing key.
    void Set(std::string_view key, std::string value, bool boolean);
  };

 private:
  friend base::core::Result<CnfFile> UnmarshalCnf(std::string_view bytes);
  friend base::core::Result<std::string> MarshalCnf(const CnfFile& file);

  Section default_{"DEFAULT", {}};
  Section server_{"server", {}};
};

// An empty document with an empty server section.
CnfFile NewCnf();
base::core::Result<CnfFile> UnmarshalCnf(std::string_view bytes);
base::core::Result<std::string> MarshalCnf(const CnfFile& file);

}  // namespace traskel::db::dravik::cnf::internal
