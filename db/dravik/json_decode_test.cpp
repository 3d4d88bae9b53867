/*
 * Runs the readers from end to end through a sample record: Unmarshal parses the text, the
 * record's own UnmarshalJSON routes each member to a Read overload, and the tests look at the
 * resulting fields or error text. One test covers what is accepted, the other what is refused.
 */
#include "db/dravik/json_decode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace traskel::db::dravik::json {

// A record with one field of each kind the readers know.
struct Probe {
  std::string name;
  int64_t port = 0;
  uint64_t version = 0;
  bool up = false;
  // Optional, so that null or a missing member can be told from an explicit false.
  std::optional<bool> flag;
  std::vector<std::string> tags;
  std::map<std::string, std::string> config;
};

// Lives in the namespace of Probe, where argument-dependent lookup finds it when Unmarshal<Probe>
// is instantiated.
base::core::Error UnmarshalJSON(const base::core::Json& json, Probe* out) {
  // The order is tied to the case numbers below: a key inserted in the middle shifts the index of
  // every key after it.
  static constexpr std::string_view kKeys[] = {"name", "port", "version", "up",
                                               "flag", "tags", "config"};
  return ForEachMember(json, "Probe", kKeys, [out](size_t i, const base::core::Json& v) -> base::core::Error {
    switch (i) {
      case 0: return Read(v, &out->name, {"Probe", "name"});
      case 1: return Read(v, &out->port, {"Probe", "port"});
      case 2: return Read(v, &out->version, {"Probe", "version"});
      case 3: return Read(v, &out->up, {"Probe", "up"});
      case 4: return Read(v, &out->flag, {"Probe", "flag"});
      case 5: return Read(v, &out->tags, {"Probe", "tags"});
      default: return Read(v, &out->config, {"Probe", "config"});
    }
  });
}

namespace {

TEST(JsonDecodeTest, LenientReading) {
  // "NAME" matches the field without regard to case, "extra" matches nothing and is skipped, and
  // the null under "n" becomes an empty text.
  base::core::Result<Probe> p = Unmarshal<Probe>(
      R"({"NAME":"a","name":"b","port":-3,"version":7,"up":true,"flag":false,"extra":[1],
          "tags":["x","y"],"config":{"k":"v","n":null}})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->name, "b");  // a later member of the same field wins
  EXPECT_EQ(p->port, -3);
  EXPECT_EQ(p->version, 7u);
  EXPECT_TRUE(p->up);
  EXPECT_EQ(p->flag, std::optional<bool>(false));
  EXPECT_EQ(p->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(p->config, (std::map<std::string, std::string>{{"k", "v"}, {"n", ""}}));

  base::core::Result<Probe> nulls = Unmarshal<Probe>(R"({"name":null,"flag":null,"tags":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->name, "");
  EXPECT_FALSE(nulls->flag.has_value());
  // A null record is no error; it yields a Probe with its default values.
  EXPECT_TRUE(Unmarshal<Probe>("null"));
}

TEST(JsonDecodeTest, WrongKindsFail) {
  // The number's text appears only where a number was expected: 1.5 for a port is named in full,
  // while 1 for a name is just "number".
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number into Go struct field Probe.name of type string"},
      {R"({"port":"1"})", "json: cannot unmarshal string into Go struct field Probe.port of type int"},
      {R"({"port":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Probe.port of type int"},
      {R"({"version":-1})", "json: cannot unmarshal number -1 into Go struct field Probe.version of type uint"},
      {R"({"up":"true"})", "json: cannot unmarshal string into Go struct field Probe.up of type bool"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into Go struct field Probe.tags of type []string"},
      {R"({"config":[]})", "json: cannot unmarshal array into Go struct field Probe.config of type map[string]string"},
      {R"([1])", "json: cannot unmarshal array into Go value of type Probe"},
  };
  for (const Case& c : cases) {
    base::core::Result<Probe> p = Unmarshal<Probe>(c.json);
    ASSERT_FALSE(p) << c.json;
    EXPECT_EQ(p.error().Message(), c.error);
  }
  // Broken JSON fails while parsing; only the failure is checked, not its wording.
  EXPECT_FALSE(Unmarshal<Probe>("{"));
}

}  // namespace
}  // namespace traskel::db::dravik::json
