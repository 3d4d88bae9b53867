/*
 * Tests of the foundation: errors and results, text and number formats, JSON, contexts and
 * channels. Many compare whole output texts, so a change of wording, escaping or rounding in the
 * tested code shows up here. The context and channel tests run on real threads and real clocks
 * with short timeouts. The local zone test changes the TZ variable of the process and puts it back
 * at its end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/json.h"
#include "base/core/result.h"
#include "base/core/textcompat.h"

#include <nlohmann/json.hpp>

namespace traskel::base::core {
namespace {

using namespace std::chrono_literals;

// A kind of error with a field of its own, so that the test can check that As returns the original
// object and not just a matching text.
class TypedError final : public ErrorInfo {
 public:
  explicit TypedError(int code) : code(code) {}
  std::string Message() const override { return "typed " + std::to_string(code); }
  int code;
};

TEST(ErrorTest, WrapKeepsCauseReachable) {
  Error base = Make<TypedError>(7);
  Error wrapped = Wrapf(base, "failed to connect to host {}", "h1");
  EXPECT_EQ(wrapped.Message(), "failed to connect to host h1: typed 7");
  ASSERT_NE(wrapped.As<TypedError>(), nullptr);
  EXPECT_EQ(wrapped.As<TypedError>()->code, 7);
  // Wrapping success must stay success, so that callers can wrap a returned error without testing
  // it first.
  EXPECT_FALSE(Wrap(Error(), "x"));
  EXPECT_FALSE(wrapped.StackText().empty());
}

TEST(ErrorTest, SentinelsCompareByIdentity) {
  Error wrapped = Wrap(ErrCanceled, "waiting");
  EXPECT_TRUE(wrapped.Is(ErrCanceled));
  EXPECT_FALSE(wrapped.Is(ErrDeadlineExceeded));
  // The text equals that of the sentinel, but it is another object, and Is compares objects.
  EXPECT_FALSE(MakeError("context canceled").Is(ErrCanceled));
}

TEST(ResultTest, ValueOrError) {
  Result<int> ok = 3;
  Result<int> bad = MakeError("no");
  EXPECT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no");
}

TEST(TextCompatTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    auto back = Unquote(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.in);
  }
}

TEST(TextCompatTest, FormatFloat) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},          {1, "1"},           {-2.5, "-2.5"},      {0.1, "0.1"},
      {100000, "100000"}, {1e6, "1e+06"},     {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.0 / 3, "0.3333333333333333"},
  };
  // The cases lie on both sides of the change to exponent form: 100000 and 0.0001 stay plain,
  // while 1e6 and 0.00001 do not. Exponents have at least two digits here.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
}

TEST(TextCompatTest, FormatDuration) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {12500ns, "12.5\xC2\xB5s"},
      {850123000ns, "850.123ms"},
      {3604s, "1h0m4s"},
      {123500ms, "2m3.5s"},
      {-90s, "-1m30s"},
      {1s, "1s"},
  };
  // Below a second the largest fitting unit is used, so 12500 ns reads 12.5 microseconds. Above
  // it, 3604 s is 3600 + 4, and the zero minutes are still written between hours and seconds.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(TextCompatTest, RFC3339RoundTrip) {
  auto t = ParseRFC3339("2026-12-15T19:22:42.5+01:00");
  ASSERT_TRUE(t) << t.error().Message();
  // 19:22 at one hour east of UTC is 18:22 UTC. This form drops the half second, the Nano form
  // keeps it.
  EXPECT_EQ(FormatRFC3339(*t), "2026-12-15T18:22:42Z");
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-12-15T18:22:42.5Z");
  EXPECT_FALSE(ParseRFC3339("2026-13-15T19:22:42Z"));
  EXPECT_FALSE(ParseRFC3339("2026-12-15 19:22:42Z"));
}

TEST(TextCompatTest, RFC3339InTheLocalZone) {
  auto t = ParseRFC3339("2026-12-15T19:22:42.5+01:00");
  ASSERT_TRUE(t) << t.error().Message();
  const char* saved = std::getenv("TZ");
  // A copy is needed, because setenv may invalidate the text that getenv returned.
  std::string old = saved ? saved : "";
  // POSIX zone texts count hours west of UTC, so the sign is the reverse of the printed offset:
  // XYZ-1 gives +01:00. ABC+5:30 turns 18:22 UTC into 12:52 with -05:30.
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"XYZ-1", "2026-12-15T19:22:42.5+01:00"},
      {"ABC+5:30", "2026-12-15T12:52:42.5-05:30"},
      {"UTC0", "2026-12-15T18:22:42.5Z"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library read the changed TZ.
    tzset();
    EXPECT_EQ(FormatRFC3339NanoLocal(*t), c.want) << c.tz;
  }
  // UTC0 is still set from the last case. Without the half second no fraction is written at all.
  EXPECT_EQ(FormatRFC3339NanoLocal(*t - std::chrono::milliseconds(500)), "2026-12-15T18:22:42Z");
  // A variable that was not set must be removed again, since an empty TZ is not the same as none.
  if (saved) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TextCompatTest, NumberParsing) {
  EXPECT_EQ(*ParseInt("-42"), -42);
  EXPECT_EQ(*ParseInt("+7"), 7);
  EXPECT_EQ(ParseInt("abc").error().Message(), R"(strconv.ParseInt: parsing "abc": invalid syntax)");
  // This is 2^63, one more than the largest int64_t. With a minus sign it is exactly INT64_MIN and
  // must parse.
  EXPECT_EQ(ParseInt("9223372036854775808").error().Message(),
            R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)");
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  // A signed 8-bit value ends at 127, so 200 has sound syntax but is out of range.
  EXPECT_EQ(ParseInt("200", 8).error().Message(),
            R"(strconv.ParseInt: parsing "200": value out of range)");
  EXPECT_EQ(Atoi("").error().Message(), R"(strconv.Atoi: parsing "": invalid syntax)");
  EXPECT_FALSE(ParseUint("-1"));
  EXPECT_DOUBLE_EQ(*ParseFloat("1.5e3"), 1500);
  EXPECT_DOUBLE_EQ(*ParseFloat("-.5"), -0.5);
  EXPECT_EQ(ParseFloat("1.2.3").error().Message(),
            R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)");
  EXPECT_TRUE(*ParseBool("True"));
  EXPECT_FALSE(ParseBool("yes"));
}

TEST(JsonTest, EncoderRules) {
  // The wanted text has b before a: members keep their order of insertion. It also fixes that 3.0
  // loses its fraction, that an invalid UTF-8 byte becomes U+FFFD, and that 1e-7 has a one-digit
  // exponent, unlike in FormatFloat.
  Json v = Json::object();
  v["b"] = "a<b>&c";
  v["a"] = Json::array();
  v["n"] = nullptr;
  v["f"] = 1e21;
  v["g"] = 1e-7;
  v["h"] = 3.0;
  v["bad"] = std::string("x\xffy");
  v["e"] = Json::object();
  auto out = MarshalIndent(v);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({
  "b": "a\u003cb\u003e\u0026c",
  "a": [],
  "n": null,
  "f": 1e+21,
  "g": 1e-7,
  "h": 3,
  "bad": "x\ufffdy",
  "e": {}
})");
  EXPECT_EQ(*Marshal(Json::array({1, "x"})), R"([1,"x"])");
  // JSON has no way to write NaN, so encoding must fail rather than write something else.
  EXPECT_EQ(MarshalIndent(Json(std::nan(""))).error().Message(), "json: unsupported value: NaN");
}

// Faulty texts fail with the library's own message, as its throwing parse
// gives it; sound texts parse whole (nothing may follow the value).
TEST(JsonTest, ParseFaultsAndSoundTexts) {
  // The last text is one real NUL byte; its length is given because a plain literal would end
  // there and be empty.
  const std::vector<std::string> faulty = {"",     " ",     "x",      "{",           "[1,",
                                           "{\"a\":}", "1 2",   "{} x",   "\"abc",       "\"a\xff\"",
                                           "1e999", "[1]]",  "nul",    "{\"a\":1,}", std::string(1, '\0')};
  for (const std::string& text : faulty) {
    std::string thrown;
    try {
      (void)Json::parse(text);
    } catch (const Json::exception& e) {
      thrown = e.what();
    }
    // Proves that the library itself rejects the text, so that the comparison below is not made
    // against an empty message.
    ASSERT_NE(thrown, "") << text;
    auto parsed = ParseJson(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().Message(), thrown) << text;
  }
  for (std::string text : {"1", " {\"a\": [1, 2.5, \"x\", null, true]} ", "\"\\u00e9\"", "[]"}) {
    auto parsed = ParseJson(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().Message();
    EXPECT_EQ(*parsed, Json::parse(text)) << text;
  }
}

// Nesting is bounded: a text of a million open brackets (a few megabytes
// from a peer) would overflow the stack once its tree is copied or walked.
// Objects and arrays count alike, and the bound itself passes.
TEST(JsonTest, NestingPastTheBoundIsRefused) {
  // Wraps the number 1 in the given count of containers: two levels give [[1]] or {"a":{"a":1}}.
  auto nested = [](size_t levels, bool objects) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
    text += "1";
    for (size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
    return text;
  };
  for (bool objects : {false, true}) {
    EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth, objects)).ok()) << objects;
    // One level past the bound fixes the exact limit; a million shows that the refusal comes
    // before deep nesting can exhaust the stack.
    for (size_t levels : {kMaxJsonDepth + 1, size_t{1000000}}) {
      auto parsed = ParseJson(nested(levels, objects));
      ASSERT_FALSE(parsed.ok()) << levels;
      EXPECT_EQ(parsed.error().Message(), "json: nested deeper than 10000 levels") << levels;
    }
  }
  // Depth is of the nesting, not of the count of containers.
  std::string wide = "[";
  // Adds 40000 arrays inside the outer one, yet the nesting is only 3 deep. The closing 1 gives
  // the last comma a value to precede.
  for (int i = 0; i < 20000; ++i) wide += "[[]],";
  wide += "1]";
  EXPECT_TRUE(ParseJson(wide).ok());
}

TEST(JsonTest, Base64) {
  // Lengths 0 to 6 cover each remainder by 3, and so endings with no, one and two padding signs.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s);
  }
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // Padding is required, and it may stand only at the end.
  EXPECT_FALSE(Base64Decode("Zm8"));
  EXPECT_FALSE(Base64Decode("Z=8="));
}

TEST(ContextTest, CancelPropagatesToChildren) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_FALSE(child->Done());
  cancel();
  // No wait is needed: cancel ends the children on the calling thread before it returns.
  EXPECT_TRUE(child->Err().Is(ErrCanceled));
  child_cancel();
}

TEST(ContextTest, DeadlineEndsContext) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // Returns as soon as the timer ends the context; the 2 s only limit how long a failing test
  // hangs.
  EXPECT_TRUE(ctx->WaitFor(2s));
  EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded));
  // A child of an ended context is itself ended when WithCancel returns.
  auto [child, c2] = WithCancel(ctx);
  EXPECT_TRUE(child->Done());
  cancel();
  c2();
}

TEST(ChannelTest, UnbufferedSendWaitsForReceiver) {
  Channel<int> ch;
  // With no buffer, Send needs a receiver at the same time, so it must run on a second thread.
  std::thread t([&] { EXPECT_TRUE(ch.Send(1)); });
  EXPECT_EQ(ch.Receive(), 1);
  t.join();
}

TEST(ChannelTest, CloseReleasesBlockedSender) {
  Channel<int> ch;
  std::thread t([&] { EXPECT_FALSE(ch.Send(1)); });
  // Gives the sender time to block, so that Close most likely meets a waiting Send.
  std::this_thread::sleep_for(10ms);
  ch.Close();
  t.join();
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ChannelTest, ContextEndsBlockedSend) {
  Channel<int> ch;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ch.Send(ctx, 1));
  // The value of the abandoned Send must not be left behind for a later receiver.
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  cancel();
}

}  // namespace
}  // namespace traskel::base::core
