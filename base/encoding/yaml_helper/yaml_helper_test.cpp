/*
 * Checks strict YAML decoding and encoding through a small tree of records. Sync nests Client,
 * which nests Bind, and AuthMethod converts itself, so one document passes through the record,
 * list, map, optional and scalar branches of Decode. Several error tests compare whole texts, so a
 * change of wording or order in the library shows up here. Later tests hold the bounds on aliases,
 * depth and length, then the written form, which must read back to an equal record.
 */
#include "base/encoding/yaml_helper/yaml_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace traskel::base::encoding::yaml_helper {
namespace {

using core::Error;
using ::testing::ElementsAre;
using ::testing::Pair;

// An enumeration written by name.
struct AuthMethod {
  int value = 0;
  // Decode calls this before its own null check, so a null lands in the last branch and is
  // reported instead of resetting the value. A failure leaves the old value in place and decoding
  // goes on.
  void UnmarshalYAML(Decoder& d, const Value& v) {
    if (v.kind == Value::Kind::kScalar && v.scalar == "kerberos") {
      value = 1;
    } else if (v.kind == Value::Kind::kScalar && v.scalar == "pam") {
      value = 2;
    } else {
      d.Fail(v.line, "unknown auth method " + v.scalar);
    }
  }
  // Any value but 1 and 2 is written as "unspecified", which UnmarshalYAML refuses, so a record
  // must set its method before it can make the round trip.
  Value MarshalYAML() const { return Value::Plain(value == 1 ? "kerberos" : value == 2 ? "pam" : "unspecified"); }
  bool operator==(const AuthMethod&) const = default;
};

struct Bind {
  std::string user;
  std::string credentials;
  // The order of the calls is the order of the keys when written. Name comes first so that errors
  // in the fields after it carry the record's name.
  void YamlFields(Fields& f) { f.Name("config.Bind")("user", user)("credentials", credentials); }
  bool operator==(const Bind&) const = default;
};

struct Client {
  std::vector<std::string> uris;
  bool start_tls = false;
  std::vector<std::string> ca_paths;
  Bind bind;
  void YamlFields(Fields& f) {
    f.Name("config.Client")("uris", uris)("start_tls", start_tls)("ca_paths", ca_paths)("bind", bind);
  }
  bool operator==(const Client&) const = default;
};

struct Sync {
  bool drop = false;
  std::vector<std::string> groups;
  Client client;
  AuthMethod auth;
  std::optional<std::string> password;
  std::string host;
  int64_t port = 0;
  double ratio = 0;
  uint16_t small = 0;
  std::map<std::string, int64_t> limits;
  std::vector<Bind> binds;
  void YamlFields(Fields& f) {
    f.Name("config.Sync");
    f("drop_unmanaged_dravik_users", drop)("groups", groups)("ldap_client", client)("auth_method", auth);
    // The password goes without OmitEmpty, so an unset one is still written, as null.
    f("password", password).OmitEmpty("host", host).OmitEmpty("port", port);
    f.OmitEmpty("ratio", ratio).OmitEmpty("small", small).OmitEmpty("limits", limits).OmitEmpty("binds", binds);
  }
  bool operator==(const Sync&) const = default;
};

TEST(UnmarshalStrictTest, DecodesNestedRecordsAndScalars) {
  // The scalars cover less usual spellings: yes and off as booleans, 0x10 for 16, 1.5e1 for 15,
  // and 65535, the largest uint16_t.
  const char* doc = R"(# a sample
drop_unmanaged_dravik_users: yes
groups: [g1, "g2"]
ldap_client:
  uris:
  - ldap://a:389
  start_tls: off
  bind:
    user: cn=admin
    credentials: "123"
auth_method: kerberos
password: ""
host: db1
port: 0x10
ratio: 1.5e1
small: 65535
limits: {a: 1, b: -2}
binds:
- user: u1
- user: u2
  credentials: c
)";
  Sync s;
  // The streamed second decode runs only when the assertion fails; it is there to fetch the
  // message.
  ASSERT_FALSE(UnmarshalStrict(doc, s)) << UnmarshalStrict(doc, s).Message();
  EXPECT_TRUE(s.drop);
  EXPECT_THAT(s.groups, ElementsAre("g1", "g2"));
  EXPECT_THAT(s.client.uris, ElementsAre("ldap://a:389"));
  EXPECT_FALSE(s.client.start_tls);
  EXPECT_EQ(s.client.bind.credentials, "123");
  EXPECT_EQ(s.auth.value, 1);
  // A quoted empty text is a string and not null, so the optional is set and holds "".
  EXPECT_EQ(s.password, std::optional<std::string>(""));
  EXPECT_EQ(s.port, 16);
  EXPECT_EQ(s.ratio, 15);
  EXPECT_EQ(s.small, 65535);
  EXPECT_THAT(s.limits, ElementsAre(Pair("a", 1), Pair("b", -2)));
  ASSERT_EQ(s.binds.size(), 2u);
  EXPECT_EQ(s.binds[1].credentials, "c");
}

TEST(UnmarshalStrictTest, EmptyInputLeavesTheTarget) {
  Sync s;
  s.host = "kept";
  for (const char* empty : {"", "# only a comment\n", "\n\n"}) {
    // Parse gives no document for these inputs, and UnmarshalStrict returns before any member is
    // visited.
    ASSERT_FALSE(UnmarshalStrict(empty, s));
    EXPECT_EQ(s.host, "kept");
  }
}

TEST(UnmarshalStrictTest, AbsentKeysKeepValuesAndNullResets) {
  Sync s;
  s.host = "kept";
  s.port = 7;
  s.password = "x";
  // The host key is absent, so Decode never runs for it; the nulls do reach Decode, which assigns
  // zero to the port and clears the optional.
  ASSERT_FALSE(UnmarshalStrict("port: ~\npassword: null\n", s));
  EXPECT_EQ(s.host, "kept");
  EXPECT_EQ(s.port, 0);
  EXPECT_FALSE(s.password.has_value());
}

TEST(UnmarshalStrictTest, CollectsEveryErrorInDocumentOrder) {
  // The second port is reported although the first failed to decode, since a key counts as claimed
  // once it is looked up. 70000 is a valid integer and fails only on the range of uint16_t.
  const char* doc = R"(groups: g1
colour: red
port: abc
ldap_client:
  start_tls: maybe
  extra: 1
small: 70000
port: 2
binds:
- user: [a]
)";
  Sync s;
  Error err = UnmarshalStrict(doc, s);
  ASSERT_TRUE(err);
  // Unknown keys are found only after a record's fields have been visited, yet colour comes second
  // here: the result is ordered by line, not by time of discovery. A sequence has no text of its
  // own, so the last message quotes none.
  EXPECT_EQ(err.Message(),
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `g1` into []string\n"
            "  line 2: field colour not found in type config.Sync\n"
            "  line 3: cannot unmarshal !!str `abc` into int64\n"
            "  line 5: cannot unmarshal !!str `maybe` into bool\n"
            "  line 6: field extra not found in type config.Client\n"
            "  line 7: cannot unmarshal !!int `70000` into uint16\n"
            "  line 8: field port already set in type config.Sync\n"
            "  line 10: cannot unmarshal !!seq into string");
}

TEST(UnmarshalStrictTest, SyntaxErrorsAndWrongShapes) {
  Sync s;
  Error err = UnmarshalStrict("a: [1, 2\n", s);
  ASSERT_TRUE(err);
  // Only the start is compared, which leaves the parser free in its line and reason.
  EXPECT_THAT(err.Message(), ::testing::StartsWith("yaml: line "));
  err = UnmarshalStrict("- 1\n- 2\n", s);
  ASSERT_TRUE(err);
  // No field is visited for a sequence, so the name config.Sync comes from the scratch pass that
  // Decode makes over an empty mapping.
  EXPECT_EQ(err.Message(), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Sync");
  err = UnmarshalStrict("limits: {a: 1, a: 2}\n", s);
  ASSERT_TRUE(err);
  // Repeated keys in a std::map are caught by Decode itself and worded differently from repeated
  // record fields.
  EXPECT_EQ(err.Message(), "yaml: unmarshal errors:\n  line 1: key \"a\" already set in map");
  err = UnmarshalStrict("groups: [averyverylongvalue]\nport: 1.5\n", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `1.5` into int64");
}

TEST(UnmarshalStrictTest, AnchorsAndAliases) {
  Sync s;
  ASSERT_FALSE(UnmarshalStrict("groups: &g [a, b]\nldap_client:\n  uris: *g\n", s));
  EXPECT_THAT(s.client.uris, ElementsAre("a", "b"));
}

// Nested aliases: level k of `levels` holds ten aliases of level k-1, so
// that the last one stands for 10^levels scalars.
std::string AliasNest(int levels) {
  // Level 0 holds ten scalars; with two levels, a1 repeats a0 ten times and stands for 100.
  std::string text = "a0: &a0 [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (int k = 1; k < levels; ++k) {
    std::string prev = "*a" + std::to_string(k - 1);
    text += "a" + std::to_string(k) + ": &a" + std::to_string(k) + " [";
    for (int i = 0; i < 10; ++i) text += (i ? "," : "") + prev;
    text += "]\n";
  }
  return text + "hosts: *a" + std::to_string(levels - 1) + "\n";
}

// Aliases build at most a bounded multiple of what the document writes: a
// nest of them is refused at the alias that passes it, before its copies are
// made; shared blocks that real files reuse read as before.
TEST(UnmarshalStrictTest, AliasesBuildABoundedDocument) {
  for (int levels : {6, 10}) {
    SCOPED_TRACE(levels);
    const std::string nest = AliasNest(levels);
    auto doc = Parse(nest);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().Message(),
              "yaml: line 5: the document's aliases repeat more than it may hold (nested "
              "aliases?); it is refused");
    Sync s;
    EXPECT_EQ(UnmarshalStrict(nest, s).Message(), doc.error().Message());
  }

  // A block of 20 settings shared by 2,000 entries: 40,000 nodes from aliases.
  std::string shared = "base: &b {";
  for (int i = 0; i < 20; ++i) shared += (i ? ", k" : "k") + std::to_string(i) + ": v";
  shared += "}\nentries:\n";
  for (int i = 0; i < 2000; ++i) shared += "  - {name: e" + std::to_string(i) + ", config: *b}\n";
  auto doc = Parse(shared);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  ASSERT_EQ((*doc)->entries.size(), 2u);
  EXPECT_EQ((*doc)->entries[1].second.items.size(), 2000u);
  // Entry 0 of each item is its name and entry 1 its config; 20 settings in the last item show
  // that the alias was expanded there too.
  EXPECT_EQ((*doc)->entries[1].second.items[1999].entries[1].second.entries.size(), 20u);
  // Four levels (10^4 scalars from 40 aliases) are within the floor.
  EXPECT_TRUE(Parse(AliasNest(4)).ok());
}

// Nesting past the reader's depth is refused in bounded memory, with a text
// that names the nesting and the bound, whatever the kind of collection.
TEST(UnmarshalStrictTest, DeepNestingIsRefusedByName) {
  std::string blocks;
  // Line i is indented by i blanks, so each key nests in the one before. The text grows with the
  // square of the depth: 5000 levels take about 12.5 million bytes, still under kMaxDocumentBytes,
  // so the depth bound is what refuses it.
  for (int i = 0; i < 5000; ++i) blocks += std::string(static_cast<size_t>(i), ' ') + "a:\n";
  struct Case {
    std::string name, text;
  };
  // The flow texts never close their brackets, so the depth must be refused before the end of the
  // input is reached.
  for (const Case& c : std::vector<Case>{{"flow sequences", std::string(100000, '[')},
                                         {"flow mappings",
                                          [] {
                                            std::string t;
                                            for (int i = 0; i < 100000; ++i) t += "{a: ";
                                            return t;
                                          }()},
                                         {"block sequences",
                                          [] {
                                            std::string t;
                                            for (int i = 0; i < 100000; ++i) t += "- ";
                                            return t;
                                          }()},
                                         {"block mappings", blocks}}) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.text);
    ASSERT_FALSE(doc.ok());
    EXPECT_THAT(doc.error().Message(),
                ::testing::MatchesRegex("yaml: line [0-9]+: its collections nest deeper than the reader follows "
                                        "\\(a depth of [0-9]+\\); it is refused"));
  }
}

TEST(UnmarshalStrictTest, LongDocumentsAreRefused) {
  std::string text = "hosts:\n";
  while (text.size() <= kMaxDocumentBytes) text += "  - host: h1.example.com\n";
  Sync s;
  core::Error err = UnmarshalStrict(text, s);
  // Sync has no hosts field, so this message also shows that the length is checked before any
  // decoding.
  EXPECT_EQ(err.Message(), "yaml: the document is " + std::to_string(text.size()) +
                               " bytes long, more than the 16 MiB such a file may hold");
  // One at the bound is read.
  std::string at_bound = "port: 7\n#";
  // The padding extends the comment opened by #, so the document has exactly the permitted length
  // and still holds just the port.
  at_bound.resize(kMaxDocumentBytes, 'x');
  EXPECT_FALSE(UnmarshalStrict(at_bound, s));
  EXPECT_EQ(s.port, 7);
}

TEST(MarshalTest, WritesBlockStyleThatReadsBack) {
  Sync s;
  s.groups = {"g1"};
  s.client.uris = {"ldap://ldap.example.com:389"};
  s.client.bind = {"cn=admin,dc=example,dc=com", "true"};
  s.auth.value = 1;
  s.binds = {Bind{"u1", ""}, Bind{"u: 2", "it's"}};
  s.limits = {{"a", 1}};
  std::string text = Marshal(s);
  // Host, port, ratio and small are zero and left out, while the empty ca_paths appears because
  // its field is not OmitEmpty. The credentials "true" need quotes to stay a text, and 'u: 2'
  // needs them because a colon and a blank would start a mapping.
  EXPECT_EQ(text,
            "drop_unmanaged_dravik_users: false\n"
            "groups:\n"
            "- g1\n"
            "ldap_client:\n"
            "  uris:\n"
            "  - ldap://ldap.example.com:389\n"
            "  start_tls: false\n"
            "  ca_paths: []\n"
            "  bind:\n"
            "    user: cn=admin,dc=example,dc=com\n"
            "    credentials: \"true\"\n"
            "auth_method: kerberos\n"
            "password: null\n"
            "limits:\n"
            "  a: 1\n"
            "binds:\n"
            "- user: u1\n"
            "  credentials: \"\"\n"
            "- user: 'u: 2'\n"
            "  credentials: it's\n");
  Sync back;
  ASSERT_FALSE(UnmarshalStrict(text, back));
  // Omitted keys leave the defaults of the fresh record, which equal the zero values that were
  // skipped.
  EXPECT_EQ(back, s);
}

TEST(MarshalTest, ScalarsThatNeedQuotes) {
  struct Case {
    std::string text, written;
  };
  // Double quotes appear where the bare text would resolve to another type or needs an escape,
  // single quotes where its characters would be read as syntax. An ampersand inside a text needs
  // neither.
  for (const Case& c : std::vector<Case>{{"plain", "plain"},
                                         {"", "\"\""},
                                         {"yes", "\"yes\""},
                                         {"12", "\"12\""},
                                         {"null", "\"null\""},
                                         {"- x", "'- x'"},
                                         {"a #b", "'a #b'"},
                                         {"two\nlines", "\"two\\nlines\""},
                                         {"(&(objectClass=*))", "(&(objectClass=*))"}}) {
    EXPECT_EQ(Emit(Value::String(c.text)), c.written + "\n") << c.text;
    std::string back;
    // The root here is a bare scalar, decoded straight into a std::string without a record.
    ASSERT_FALSE(UnmarshalStrict(Emit(Value::String(c.text)), back));
    EXPECT_EQ(back, c.text);
  }
}

}  // namespace
}  // namespace traskel::base::encoding::yaml_helper
