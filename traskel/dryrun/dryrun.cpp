/*
 * Turns the arguments of dravikctl commands, and the details of a host, into outline trees of
 * text; nothing is run here. Most command messages collect their words in a small builder that
 * leaves out flags whose value is unset, join them with spaces and wrap the result in one "Run"
 * line. Passwords appear only as a fixed mask. The host tree follows the same habit of dropping
 * empty values, but writes labelled lines instead of flags.
 */
#include "traskel/dryrun/dryrun.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace traskel::dryrun {
namespace {

using namespace dravikctl::client;

// A `dravikctl` command line, word by word, each flag only under its
// condition.
class Words {
 public:
  explicit Words(std::string first) { words_.push_back(std::move(first)); }

  // Adds the flag and its value together or not at all. Each adding method returns the same
  // object, so calls chain, and their order is the order of the flags in the text.
  Words& Value(const char* flag, const std::string& value, bool when) {
    if (when) {
      words_.push_back(flag);
      words_.push_back(value);
    }
    return *this;
  }
  Words& Text(const char* flag, const std::string& value) {
    return Value(flag, value, !value.empty());
  }
  // Zero counts as not set: 3306 under --port gives "--port 3306" and 0 gives nothing.
  Words& Int(const char* flag, int64_t value) {
    return Value(flag, std::to_string(value), value != 0);
  }
  Words& Switch(const char* flag, bool when) {
    if (when) words_.push_back(flag);
    return *this;
  }
  // Takes only whether there is a password, not the password, so the real value cannot end up in
  // the joined text.
  Words& Password(bool when) { return Value("--password", kMaskedPassword, when); }
  // The IDs joined by commas; an empty list shows nothing.
  Words& Ids(const std::vector<std::string>& ids) {
    return Value("--dravik-id", fmt::format("{}", fmt::join(ids, ",")), !ids.empty());
  }

  std::string Join() const { return fmt::format("{}", fmt::join(words_, " ")); }

 private:
  std::vector<std::string> words_;
};

outline::Tree RunLine(const std::string& command_line) {
  return outline::Outline({fmt::format("Run 'dravikctl {}'", command_line)});
}

// The host words shared by add-aggregator and add-leaf; the host flag is
// written even when empty.
Words HostWords(const char* subcommand, const std::string& host, int64_t port,
                const std::string& user, const std::string& password) {
  Words words(subcommand);
  words.Value("--host", host, true).Int("--port", port).Text("--user", user).Password(
      !password.empty());
  return words;
}

}  // namespace

outline::Tree AddAggregatorMessage(const AddAggregatorArgs& args) {
  return RunLine(HostWords("add-aggregator", args.Host, args.Port, args.User, args.Password).Join());
}

// Appends to the shared host words, so the group comes last: host h1, port 3306, user root, no
// password and group 2 give "Run 'dravikctl add-leaf --host h1 --port 3306 --user root
// --availability-group 2'". Group 0 is left out.
outline::Tree AddLeafMessage(const AddLeafArgs& args) {
  Words words = HostWords("add-leaf", args.Host, args.Port, args.User, args.Password);
  words.Int("--availability-group", args.AvailabilityGroup);
  return RunLine(words.Join());
}

// The password is optional here, so one that is set but empty still shows the masked flag, while
// the text fields vanish when empty.
outline::Tree CreateNodeMessage(const CreateNodeArgs& args) {
  Words words("create-node");
  words.Int("--port", args.Port)
      .Text("--bind-address", args.BindAddress)
      .Text("--auditlogsdir", args.AuditlogsDir)
      .Text("--base-install-dir", args.BaseInstallDir)
      .Text("--dravik-config", args.ConfigPath)
      .Text("--datadir", args.DataDir)
      .Text("--plancachedir", args.PlancacheDir)
      .Text("--tracelogsdir", args.TracelogsDir)
      .Switch("--no-start", args.NoStart)
      .Switch("--disable-auto-restart", args.DisableAutoRestart)
      .Password(args.Password.has_value())
      .Text("--ssl-fips-mode", args.SslFipsMode);
  return RunLine(words.Join());
}

// Shows what the arguments hold without checking that they fit together: IDs and --all both appear
// if both are set.
outline::Tree UpdateConfigMessage(const UpdateConfigArgs& args) {
  Words words("update-config");
  words.Ids(args.DravikIDs)
      .Switch("--all", args.All)
      .Text("--key", args.Key)
      .Text("--value", args.Value)
      .Switch("--global", args.Global)
      .Switch("--reset", args.Reset);
  return RunLine(words.Join());
}

outline::Tree StartNodeMessage(const StartNodeArgs& args) {
  Words words("start-node");
  words.Ids(args.DravikIDs)
      .Switch("--all", args.All)
      .Switch("--disable-auto-restart", args.DisableAutoRestart);
  return RunLine(words.Join());
}

// As in CreateNodeMessage, the masked flag depends on the password being set, not on its length.
outline::Tree ChangeRootPasswordMessage(const ChangeRootPasswordArgs& args) {
  Words words("change-root-password");
  words.Ids(args.DravikIDs)
      .Switch("--all", args.All)
      .Password(args.Password.has_value())
      .Switch("--fix-secure-key", args.FixSecureKey);
  return RunLine(words.Join());
}

// Formatted directly rather than through Words, because both flags are written whatever their
// values are.
outline::Tree BootstrapAggregatorMessage(const BootstrapAggregatorArgs& args) {
  return RunLine(fmt::format("bootstrap-aggregator --host {} --dravik-id {}", args.Host,
                             args.DravikID));
}

// The password is a plain string here, so an empty one means none and drops the flag, unlike the
// optional in CreateNodeMessage.
outline::Tree RegisterNodeMessage(const RegisterNodeArgs& args) {
  Words words("register-node");
  words.Text("--dravik-config", args.ConfigPath)
      .Text("--auditlogsdir", args.AuditlogsDir)
      .Text("--datadir", args.DataDir)
      .Text("--plancachedir", args.PlancacheDir)
      .Text("--tracelogsdir", args.TracelogsDir)
      .Int("--port", args.Port)
      .Text("--pid-file", args.PidFile)
      .Password(!args.Password.empty())
      .Text("--ssl-fips-mode", args.SslFipsMode)
      .Switch("--force", args.Force);
  return RunLine(words.Join());
}

outline::Tree UpdateNodeBasedirCommitMessage(const UpdateNodeBasedirArgs& args) {
  Words words("update-node-basedir");
  words.Text("--target-path", args.TargetPath)
      .Text("--rename-to", args.RenameTo)
      .Value("--dravik-id", args.DravikID, true)
      .Switch("--disable-auto-restart", args.DisableAutoRestart)
      .Switch("--force", args.Force);
  return RunLine(words.Join());
}

// Gives one line without a password and a second entry with one, since re-adding the leaves needs
// the login. That entry shows the user as it is and the password as the mask.
outline::Tree GetEnableHighAvailabilityCommitMessage(const EnableHighAvailabilityArgs& args) {
  Words words("enable-high-availability");
  words.Switch("--skip-disk-check", args.SkipDiskCheck);
  outline::Tree tree = RunLine(words.Join());
  if (!args.Password.empty()) {
    tree.Add(outline::Outline({fmt::format(
        "Use \"{}\" user with password \"{}\" to re-add the leaves to the new availability group",
        args.User, kMaskedPassword)}));
  }
  return tree;
}

outline::Tree HostInfoTree(const system::Host& host) {
  outline::Tree tree;
  tree.Add(fmt::format("Localhost: {}", host.IsLocal()));
  // The pointer is null for a host without credentials, and then the port, username and identity
  // file are all skipped. With credentials, a port of 0 or an empty string drops just its own
  // line.
  if (const system::Credentials* creds = host.Credentials()) {
    tree.AddOpt(creds->Port != 0, fmt::format("Port: {}", creds->Port));
    tree.AddOpt(!creds->Username.empty(), fmt::format("Username: {}", creds->Username));
    tree.AddOpt(!creds->IdentityFile.empty(), fmt::format("Identity File: {}", creds->IdentityFile));
  }
  // Adds a labelled line to the tree only for a value that is not empty, so a host with none of
  // the four below ends after the lines above.
  auto line = [&tree](const char* label, const std::string& value) {
    tree.AddOpt(!value.empty(), fmt::format("{}: {}", label, value));
  };
  line("Dravikctl Path", host.DravikctlPath());
  line("Dravikctl Config Path", host.DravikctlConfigPath());
  line("Tar Install Dir", host.TarInstallDir());
  line("Tar Install State", host.TarInstallState());
  return tree;
}

}  // namespace traskel::dryrun
