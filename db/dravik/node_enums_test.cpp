/*
 * Pins the texts the node enumerations travel by: exact names in JSON, words of any case in flags
 * and YAML, and property words with an optional nested key. Several tests are tables of input,
 * expected value and expected message, so a new word or message usually means a new row.
 */
#include "db/dravik/node_enums.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace traskel::db::dravik {
namespace {

// String and JSON of every enumeration, inside and outside its table.
TEST(NodeEnumsTest, NamesAndOutOfRangeTexts) {
  // A value outside the table prints as the type name and the number: the last role is 4, so 5
  // gives "Role(5)", and JSON carries the same kind of text. RecoveryState{} is 0, which that type
  // names Unknown and not Unspecified.
  struct Case {
    std::string got, want;
  } cases[] = {
      {String(Role::Unknown), "Unknown"},
      {String(static_cast<Role>(5)), "Role(5)"},
      {String(static_cast<Role>(-1)), "Role(-1)"},
      {String(ProcessState::Stopped), "Stopped"},
      {String(static_cast<ProcessState>(4)), "ProcessState(4)"},
      {String(RecoveryState{}), "Unknown"},
      {String(RecoveryState::RecoveryFailed), "RecoveryFailed"},
      {String(static_cast<RecoveryState>(9)), "RecoveryState(9)"},
      {String(AutoRestart::StagedEnable), "StagedEnable"},
      {String(static_cast<AutoRestart>(-7)), "AutoRestart(-7)"},
      {String(Property::Variables), "Variables"},
      {String(Property::DPid), "DPid"},
      {String(static_cast<Property>(23)), "Property(23)"},
      {MarshalJSON(Role::Leaf).dump(), R"("Leaf")"},
      {MarshalJSON(static_cast<Role>(7)).dump(), R"x("Role(7)")x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// JSON is stricter than flags: "leaf" is refused because names must match in case, while
// "Unspecified" is accepted as the name of value 0.
TEST(NodeEnumsTest, UnmarshalJSONTakesExactNamesOnly) {
  struct Case {
    std::string json;
    int64_t want;
    std::string error;
  } cases[] = {
      {R"("Leaf")", 3, ""},
      {R"("Unspecified")", 0, ""},
      {R"("leaf")", 0, "leaf does not belong to Role values"},
      {"3", 0, "Role should be a string, got 3"},
      {"null", 0, "Role should be a string, got null"},
      {R"({"a":1})", 0, R"(Role should be a string, got {"a":1})"},
  };
  for (const Case& c : cases) {
    // No row expects Master, so starting there shows that a good read stores its value and that an
    // unknown name resets the role to 0.
    Role role = Role::Master;
    base::core::Error err = UnmarshalJSON(base::core::Json::parse(c.json), &role);
    EXPECT_EQ(err.Message(), c.error) << c.json;
    // For input that is not a string the role is not compared; only the message counts.
    if (c.error.empty() || c.error.find("does not belong") != std::string::npos) {
      EXPECT_EQ(static_cast<int64_t>(role), c.want) << c.json;
    }
  }
}

TEST(NodeEnumsTest, EveryEnumerationNamesItsTypeInErrors) {
  const base::core::Json bogus = "Bogus";
  ProcessState p;
  // Online is set beforehand so that the reset to Unknown, value 0, by the failed read below can
  // be seen.
  RecoveryState r = RecoveryState::Online;
  AutoRestart a;
  Property q;
  EXPECT_EQ(UnmarshalJSON(bogus, &p).Message(), "Bogus does not belong to ProcessState values");
  EXPECT_EQ(UnmarshalJSON(bogus, &r).Message(), "Bogus does not belong to RecoveryState values");
  EXPECT_EQ(r, RecoveryState::Unknown);
  EXPECT_EQ(UnmarshalJSON(bogus, &a).Message(), "Bogus does not belong to AutoRestart values");
  EXPECT_EQ(UnmarshalJSON(base::core::Json(true), &q).Message(), "Property should be a string, got true");
  ASSERT_FALSE(UnmarshalJSON(base::core::Json("RecoveryFailed"), &r));
  EXPECT_EQ(r, RecoveryState::RecoveryFailed);
}

// "Unspecified" is not among the flag words but is accepted too, and gives 0. A refused word is
// lower-cased in the message, so "Foo" is reported as foo.
TEST(NodeEnumsTest, FlagsAcceptAnyCase) {
  struct Case {
    std::string input;
    base::core::Error (*parse)(std::string_view, int64_t*);
    int64_t want;
    std::string error;
  };
  // The lambdas capture nothing, so they convert to the plain function pointer in Case; passing
  // values as int64_t lets one table cover three enumerations.
  auto role = [](std::string_view s, int64_t* v) {
    Role r{};
    base::core::Error err = UnmarshalFlag(s, &r);
    *v = static_cast<int64_t>(r);
    return err;
  };
  auto state = [](std::string_view s, int64_t* v) {
    ProcessState p{};
    base::core::Error err = UnmarshalFlag(s, &p);
    *v = static_cast<int64_t>(p);
    return err;
  };
  auto restart = [](std::string_view s, int64_t* v) {
    AutoRestart a{};
    base::core::Error err = UnmarshalFlag(s, &a);
    *v = static_cast<int64_t>(a);
    return err;
  };
  Case cases[] = {
      {"AGGREGATOR", role, 2, ""},
      {"Unspecified", role, 0, ""},
      {"leaf", role, 3, ""},
      {"Foo", role, 0, "foo must be a valid role: master, aggregator, leaf, unknown"},
      {"Running", state, 1, ""},
      {"paused", state, 0, "paused must be a valid process state: running, stopped, unknown"},
      {"StagedEnable", restart, 3, ""},
      {"staged", restart, 0,
       "staged must be a valid auto-restart value: enable, disable, stagedenable"},
  };
  for (const Case& c : cases) {
    int64_t v = -1;
    base::core::Error err = c.parse(c.input, &v);
    EXPECT_EQ(err.Message(), c.error) << c.input;
    // Refused words are checked by their message alone.
    if (c.error.empty()) {
      EXPECT_EQ(v, c.want) << c.input;
    }
  }
  EXPECT_EQ(FlagValues<Role>(), (std::vector<std::string>{"master", "aggregator", "leaf", "unknown"}));
  EXPECT_EQ(FlagValues<AutoRestart>(),
            (std::vector<std::string>{"enable", "disable", "stagedenable"}));
}

// The key starts after the first dot and is lower-cased, so "Variables.Foo.Bar" gives "foo.bar"
// with its own dot kept. "config." and "config" both give an empty key.
TEST(NodeEnumsTest, PropertyFlag) {
  struct Case {
    std::string input;
    Property name;
    std::string nested;
  } cases[] = {
      {"host", Property::Host, ""},
      {"DPID", Property::DPid, ""},
      {"Variables.Foo.Bar", Property::Variables, "foo.bar"},
      {"Config.Max_Connections", Property::Config, "max_connections"},
      {"config.", Property::Config, ""},
      {"config", Property::Config, ""},
      {"unspecified", Property::Unspecified, ""},
  };
  for (const Case& c : cases) {
    PropertyWrapper w;
    ASSERT_FALSE(w.UnmarshalFlag(c.input)) << c.input;
    EXPECT_EQ(w.Name, c.name) << c.input;
    EXPECT_EQ(w.NestedName, c.nested) << c.input;
  }

  // Unlike the role reader, this one repeats the word as typed: Bogus keeps its capital.
  PropertyWrapper w;
  base::core::Error err = w.UnmarshalFlag("Bogus");
  EXPECT_EQ(err.Message(),
            "Bogus must be a valid node property: DravikID, Role, ProcessState, Version, Dravikd, "
            "DravikConfig, Port, BindAddress, Datadir, Tracelogsdir, Plancachedir, Auditlogsdir, "
            "IsConnectable, Pid, DPid, AutoRestartEnabled, RecoveryState, AvailabilityGroup, "
            "Host, NodeID, Config[.${CONFIG_NAME}], Variables[.${VARIABLE_NAME}]");
  // A nested name with another property is not a property.
  EXPECT_TRUE(w.UnmarshalFlag("host.x"));
  // There are 23 properties, and Unspecified has no flag word.
  EXPECT_EQ(PropertyWrapper::FlagValues().size(), 22u);

  EXPECT_EQ((PropertyWrapper{Property::Config, "max_connections"}.String()),
            "Config.max_connections");
  EXPECT_EQ((PropertyWrapper{Property::Pid, ""}.String()), "Pid");
}

TEST(NodeEnumsTest, RoleInYAML) {
  YAML::Node doc = YAML::Load("role: leaf\nbad: Foo\nmap: {a: 1}\n");
  Role role{};
  ASSERT_FALSE(UnmarshalYAML(doc["role"], &role));
  EXPECT_EQ(role, Role::Leaf);
  EXPECT_EQ(MarshalYAML(role), "Leaf");
  EXPECT_EQ(UnmarshalYAML(doc["bad"], &role).Message(),
            "foo must be a valid role: master, aggregator, leaf, unknown");
  EXPECT_EQ(UnmarshalYAML(doc["map"], &role).Message(),
            "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into string");
}

}  // namespace
}  // namespace traskel::db::dravik
