/*
 * Holds the name and flag-word tables of the node enumerations and hands them out through the
 * overloads of Names. Roles in YAML go through the role flag's reader, so both accept the same
 * words. Node properties have a reader of their own, because Config and Variables can carry a key
 * after a dot.
 */
#include "db/dravik/node_enums.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace traskel::db::dravik {

namespace {

// A name's place in the table is the enumerator's value: Leaf is 3 and stands at index 3. A name
// put in the middle shifts all later ones unless the enumeration changes with it.
constexpr std::string_view kRoleNames[] = {"Unspecified", "Master", "Aggregator", "Leaf",
                                           "Unknown"};
constexpr std::string_view kRoleFlags[] = {"master", "aggregator", "leaf", "unknown"};

constexpr std::string_view kProcessStateNames[] = {"Unspecified", "Running", "Stopped",
                                                   "Unknown"};
constexpr std::string_view kProcessStateFlags[] = {"running", "stopped", "unknown"};

constexpr std::string_view kRecoveryStateNames[] = {"Unknown", "Online", "Recovering",
                                                    "RecoveryFailed"};

constexpr std::string_view kAutoRestartNames[] = {"Unspecified", "Enable", "Disable",
                                                  "StagedEnable"};
constexpr std::string_view kAutoRestartFlags[] = {"enable", "disable", "stagedenable"};

constexpr std::string_view kPropertyNames[] = {
    "Unspecified",   "DravikID",     "Role",          "ProcessState",       "Version",
    "Dravikd",       "DravikConfig", "Port",          "BindAddress",        "Datadir",
    "Tracelogsdir",  "Plancachedir", "Auditlogsdir",  "IsConnectable",      "Pid",
    "DPid",          "AutoRestartEnabled", "RecoveryState", "AvailabilityGroup", "Host",
    "NodeID",        "Config",       "Variables",
};
// These words serve help and error texts. Parsing goes over kPropertyNames instead, since the last
// two words here are patterns and not input.
constexpr std::string_view kPropertyFlags[] = {
    "DravikID",     "Role",          "ProcessState",       "Version",
    "Dravikd",      "DravikConfig",  "Port",               "BindAddress",
    "Datadir",      "Tracelogsdir",  "Plancachedir",       "Auditlogsdir",
    "IsConnectable", "Pid",          "DPid",               "AutoRestartEnabled",
    "RecoveryState", "AvailabilityGroup", "Host",          "NodeID",
    "Config[.${CONFIG_NAME}]", "Variables[.${VARIABLE_NAME}]",
};

constexpr EnumNames kRole{"Role", kRoleNames, kRoleFlags, "role"};
constexpr EnumNames kProcessState{"ProcessState", kProcessStateNames, kProcessStateFlags,
                                  "process state"};
constexpr EnumNames kRecoveryState{"RecoveryState", kRecoveryStateNames, {}, ""};
constexpr EnumNames kAutoRestart{"AutoRestart", kAutoRestartNames, kAutoRestartFlags,
                                 "auto-restart value"};
constexpr EnumNames kProperty{"Property", kPropertyNames, kPropertyFlags, "node property"};

}  // namespace

// The argument only picks the overload and its value is ignored; the returned reference is to a
// table that lasts for the whole program.
const EnumNames& Names(Role) { return kRole; }
const EnumNames& Names(ProcessState) { return kProcessState; }
const EnumNames& Names(RecoveryState) { return kRecoveryState; }
const EnumNames& Names(AutoRestart) { return kAutoRestart; }
const EnumNames& Names(Property) { return kProperty; }

std::string MarshalYAML(Role role) { return dravik::String(role); }

base::core::Error UnmarshalYAML(const YAML::Node& node, Role* role) {
  std::string text;
  if (node.IsMap() || node.IsSequence()) {
    return base::core::Errorf("yaml: unmarshal errors:\n  line {}: cannot unmarshal !!{} into string",
                              node.Mark().line + 1, node.IsMap() ? "map" : "seq");
  }
  // A null node is no scalar, so the role rules then get the text still empty.
  if (node.IsScalar()) text = node.Scalar();
  return UnmarshalFlag(text, role);
}

std::string PropertyWrapper::String() const {
  std::string out = dravik::String(Name);
  if (!NestedName.empty()) {
    out += '.';
    out += NestedName;
  }
  return out;
}

std::vector<std::string> PropertyWrapper::FlagValues() { return EnumFlagValues(kProperty); }

// "Config.Max_Connections" is lower-cased first; at index 21 the name "config" has 6 characters,
// the dot is at position 6 and the nested name starts at 7. The loop begins at 0, so "unspecified"
// is accepted though the error text does not list it. On failure neither field changes.
base::core::Error PropertyWrapper::UnmarshalFlag(std::string_view text) {
  std::string lower = LowerASCII(text);
  for (size_t i = 0; i < std::size(kPropertyNames); ++i) {
    auto property = static_cast<Property>(i);
    std::string name = LowerASCII(kPropertyNames[i]);
    bool nestable = property == Property::Config || property == Property::Variables;
    // "config." is longer than the name by its dot alone, so it passes with an empty nested name,
    // and String then prints it without the dot.
    if (nestable && lower.size() > name.size() && lower.compare(0, name.size(), name) == 0 &&
        lower[name.size()] == '.') {
      Name = property;
      NestedName = lower.substr(name.size() + 1);
      return {};
    }
    if (lower == name) {
      Name = property;
      return {};
    }
  }
  return base::core::Errorf("{} must be a valid node property: {}", text, fmt::join(kPropertyFlags, ", "));
}

}  // namespace traskel::db::dravik
