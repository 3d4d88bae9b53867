// A node's engine variables: live with SET GLOBAL, and in its .cnf once the
// server program has accepted the new file on a private copy.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/core/textcompat.h"
#include "base/fs/file_helpers.h"
#include "db/node_control/lowlevel/stream_query.h"
#include "db/node_control/system/node_files.h"
#include "db/node_control/system/process.h"

namespace traskel::db::node_control::lowlevel {

namespace cnf = dravik::cnf;
namespace fs = base::fs;

namespace {

// Tests write permission by opening the .cnf for writing and closing it again. Neither O_CREAT nor
// O_TRUNC is passed, so a missing file is an error and the contents stay as they are. SetGlobal
// and SetGlobalDefault call this before they connect, although they leave the file alone: a caller
// who may not edit the .cnf may not change the live server through them either.
base::core::Error AllowedToWriteConfig(Env& env, ConnectableDaemon& node) {
  auto conf = node.Config();
  if (!conf.ok()) return conf.error();
  auto f = env.Fs->OpenFile(conf->ConfigPath(), O_WRONLY, 0);
  if (!f.ok()) return f.error();
  return (*f)->Close();
}

// A hexadecimal floating-point number: an optional sign, "0x", hex digits
// with an optional fraction, and a binary exponent, which is not optional
// ("0x1p-2" is 0.25; "0x10" is no number).
std::optional<double> HexFloat(std::string_view s) {
  // The sign is taken off here and put back at the end, because std::from_chars knows no "0x"
  // prefix and the sign stands in front of it.
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return std::nullopt;
  s.remove_prefix(2);
  // Without this test from_chars would accept a minus after the prefix, as in "0x-1p3".
  if (s.empty() || (!std::isxdigit(static_cast<unsigned char>(s[0])) && s[0] != '.')) return std::nullopt;
  // In hex format from_chars treats the exponent as optional, so "0x10" would come out as 16
  // without this test.
  if (s.find_first_of("pP") == std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::hex);
  // A text read in part, such as "0x1p2z", ends before its last character and is refused, as is a
  // value out of range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// Doubles the backticks inside the name, so that a`b becomes `a``b` and cannot end the identifier
// early. A variable name cannot be bound as a statement parameter, so it has to go into the SQL
// text.
std::string QuoteIdentifier(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  return out + "`";
}

// A name and value that the .cnf can hold as one setting: a line break or a
// NUL in either would add settings of its own.
base::core::Error CheckSetting(const std::string& name, const std::string& value) {
  if (name.empty()) return base::core::MakeError("a configuration key name must not be empty");
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return base::core::Errorf(
          "invalid configuration key name {}: only letters, digits, \"_\", \"-\" and \".\" are allowed",
          base::core::Quote(name));
    }
  }
  // The length 3 is needed: without it the string would end at the NUL and that character would go
  // unchecked.
  if (value.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
    return base::core::Errorf("the value of {} must not hold a line break or a NUL character", name);
  }
  return {};
}

// Writes the bytes to a temporary directory and runs the server program on them with --help. The
// error of that run is the verdict, and the node's own .cnf is not touched.
base::core::Error ValidateConfigBytes(const base::core::ContextPtr& ctx, Env& env, const std::string& bytes) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dravikctl_XXXXXX";
  std::string dir;
  if (env.Fs->IsOs()) {
    // mkdtemp replaces the six X's in place, so pattern holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) return fs::MakePathError("mkdirtemp", pattern, errno);
    dir = pattern;
  } else {
    // A filesystem other than the operating system's cannot use mkdtemp. The six X's are cut off
    // and a number below 1000000, taken from an address, stands in their place.
    dir = pattern.substr(0, pattern.size() - 6) + std::to_string(reinterpret_cast<uintptr_t>(&bytes) % 1000000);
    if (base::core::Error err = env.Fs->Mkdir(dir, 0700)) return err;
  }
  // Declared before the first write, so that the directory goes away on every return below, failed
  // or not. An error of the removal does not replace the result.
  struct Cleanup {
    Env& env;
    std::string dir;
    ~Cleanup() { env.Fs->RemoveAll(dir).Ignore(); }
  } cleanup{env, dir};
  // The copy is written while the directory is still this process's own,
  // and the directory is handed over only then.
  std::string file = fs::Join(dir, "tmp_dravik.cnf");
  if (base::core::Error err = system::AtomicWriteForUser(*env.Fs, file, bytes, 0644, env.UserPtr())) return err;
  if (base::core::Error err = base::fs::Chown(*env.Fs, dir, env.UserPtr())) return err;
  if (!env.User) return base::core::MakeError("Violated invariant: Env.User must not be nil");
  auto cmd = env.Exec(ctx, fs::Join(env.Paths.RootPath, "dravikd"),
                      {"--defaults-file", file, "--user", std::to_string(env.User->UID), "--help"});
  return cmd->Run().err;
}

// Replaces the .cnf, keeping its owner and mode.
base::core::Error WriteConfig(Env& env, const std::string& path, const std::string& bytes) {
  // Lstat does not follow a symbolic link, so a link counts as not regular. It takes the path
  // below, as a missing file does: mode 0644 and the configured user.
  auto info = env.Fs->Lstat(path);
  if (info.ok() && info->IsRegular()) {
    return system::AtomicWriteOwned(*env.Fs, path, bytes, info->Perm(), env.Fs->IsOs() ? info->uid : -1,
                                    env.Fs->IsOs() ? info->gid : -1);
  }
  return system::AtomicWriteForUser(*env.Fs, path, bytes, 0644, env.UserPtr());
}

}  // namespace

base::core::Error Commands::SetGlobal(const base::core::ContextPtr& ctx, Env& env, ConnectableDaemon& node,
                                      const std::string& name, const std::string& value) const {
  if (base::core::Error err = AllowedToWriteConfig(env, node)) return err;
  auto conn = node.Connect(ctx);
  if (!conn.ok()) return conn.error();
  std::string statement = "SET GLOBAL " + QuoteIdentifier(cnf::NormalizeKey(name)) + " = ?";
  // The text is bound as the first type that fits: "10" as an unsigned integer, "-1" as a
  // floating-point number, "true" as a boolean, "ON" as the text itself. The numbers are tried
  // first, so "1" and "0" are bound as numbers and not as booleans.
  dravik::SqlValue bound = value;
  if (auto u = base::core::ParseUint(value); u.ok()) {
    bound = *u;
  } else if (auto d = base::core::ParseFloat(value); d.ok()) {
    bound = *d;
  } else if (std::optional<double> hex = HexFloat(value)) {
    bound = *hex;
  } else if (value == "t" || value == "T" || value == "TRUE" || value == "true" || value == "True") {
    bound = true;
  } else if (value == "f" || value == "F" || value == "FALSE" || value == "false" || value == "False") {
    bound = false;
  }
  auto res = (*conn)->Exec(ctx, statement, {bound});
  if (res.ok()) return {};
  // A value already sent as text has no other form to try.
  if (std::holds_alternative<std::string>(bound)) return res.error();
  const dravik::MySQLError* server = res.error().As<dravik::MySQLError>();
  // 1232 is MySQL's error for an argument of the wrong type. A text variable given "10" can refuse
  // the number, so the same statement is sent once more with the text as typed.
  if (server == nullptr || server->Number != 1232) return res.error();
  auto retry = (*conn)->Exec(ctx, statement, {value});
  return retry.ok() ? base::core::Error() : retry.error();
}

base::core::Error Commands::SetGlobalDefault(const base::core::ContextPtr& ctx, Env& env, ConnectableDaemon& node,
                                             const std::string& name) const {
  if (base::core::Error err = AllowedToWriteConfig(env, node)) return err;
  auto conn = node.Connect(ctx);
  if (!conn.ok()) return conn.error();
  // DEFAULT is a keyword here and not a value, so it stands in the statement and is not bound.
  auto res = (*conn)->Exec(ctx, "SET GLOBAL " + QuoteIdentifier(cnf::NormalizeKey(name)) + " = default", {});
  return res.ok() ? base::core::Error() : res.error();
}

base::core::Error Commands::SetInConfig(const base::core::ContextPtr& ctx, Env& env, ConnectableDaemon& node,
                                        const std::string& name, const std::string& value) const {
  return SetManyInConfig(ctx, env, node, {{name, value}});
}

// Gathers the changes in one configuration in memory, then validates and writes once. A bad
// setting anywhere in the map returns before the file is touched, so the settings are taken
// together or not at all.
base::core::Error Commands::SetManyInConfig(const base::core::ContextPtr& ctx, Env& env, ConnectableDaemon& node,
                                            const std::map<std::string, std::string>& values) const {
  auto conf = node.Config();
  if (!conf.ok()) return conf.error();
  for (const auto& [name, value] : values) {
    // The check and the lookup both use the normalized key, which is also the form that is stored.
    std::string key = cnf::NormalizeKey(name);
    if (base::core::Error err = CheckSetting(key, value)) return err;
    if (const cnf::Key* managed = cnf::LookupManagedKey(key)) {
      conf->SetManaged(*managed, value);
    } else {
      conf->SetUnmanaged(key, value);
    }
  }
  auto bytes = cnf::Marshal(*conf);
  if (!bytes.ok()) return bytes.error();
  if (base::core::Error err = ValidateConfigBytes(ctx, env, *bytes))
    return base::core::Wrap(err, "New config setting is invalid");
  return WriteConfig(env, conf->ConfigPath(), *bytes);
}

// Works like SetManyInConfig but without the trial run of the server program. The file is written
// again even if the key was not in it.
base::core::Error Commands::DeleteFromConfig(Env& env, ConnectableDaemon& node, const std::string& name) const {
  std::string key = cnf::NormalizeKey(name);
  auto conf = node.Config();
  if (!conf.ok()) return conf.error();
  if (const cnf::Key* managed = cnf::LookupManagedKey(key)) {
    conf->DeleteManaged(*managed);
  } else {
    conf->DeleteUnmanaged(key);
  }
  auto bytes = cnf::Marshal(*conf);
  if (!bytes.ok()) return bytes.error();
  return WriteConfig(env, conf->ConfigPath(), *bytes);
}

}  // namespace traskel::db::node_control::lowlevel
