// The JSON body reader of POST /play and /control: which bodies pass, and the
// exact status and text of every refusal.
#include <gtest/gtest.h>

#include "bridge/body.hpp"

namespace kc {
namespace {

// A body decode_play must refuse. status is 400 when the text is not well-formed JSON and 422 when
// it is JSON of the wrong shape, and text is the message that follows the prefix for that status.
struct Refused {
  const char* body;
  unsigned status;
  std::string text;  // after the status's prefix
};

// Puts back the prefix the rejection carries: DATA_PREFIX for 422 and SYNTAX_PREFIX for any other
// status, which in this file is always 400.
std::string prefixed(unsigned status, const std::string& text) {
  return std::string(status == 422 ? DATA_PREFIX : SYNTAX_PREFIX) + text;
}

TEST(BridgeBody, PlayRefusals) {
  // Faults are reported as soon as they are read. {"link":"x","link" is cut off, yet it fails with
  // the duplicate at column 18, the end of the second key, before the missing colon is reached.
  // Arrays fill device_id, link and title in that order, so two elements are too few and a fourth
  // is trailing.
  const Refused cases[] = {
      {"", 400, "EOF while parsing a value at line 1 column 0"},
      {"   ", 400, "EOF while parsing a value at line 1 column 3"},
      {"x", 400, "expected value at line 1 column 1"},
      {"nope", 400, "expected ident at line 1 column 2"},
      {"{\"device_id\":\"a\"", 400, "EOF while parsing an object at line 1 column 16"},
      {"{\"device_id\":\"a\",", 400, "EOF while parsing a value at line 1 column 17"},
      {"{\"device_id\":\"a", 400, "EOF while parsing a string at line 1 column 15"},
      {"{\"device_id\" \"a\"}", 400, "expected `:` at line 1 column 14"},
      {"{\"device_id\":\"a\" \"link\"}", 400, "expected `,` or `}` at line 1 column 18"},
      {"{\"device_id\":\"a\",\"link\":\"x\",}", 400, "trailing comma at line 1 column 29"},
      {"{\"device_id\":\"a\",\"link\":\"x\"} x", 400, "trailing characters at line 1 column 30"},
      {"{device_id:1}", 400, "key must be a string at line 1 column 2"},
      {"{\"device_id\":\"a\\q\"}", 400, "invalid escape at line 1 column 17"},
      {"{\"device_id\":\"\\ud800x\"}", 400, "unexpected end of hex escape at line 1 column 21"},
      {"{\"device_id\":\"\\udc00\"}", 400, "lone leading surrogate in hex escape at line 1 column 20"},
      {"{\"device_id\":\"a\x01\"}", 400,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {"{\"device_id\":\"\xff\"}", 400, "invalid unicode code point at line 1 column 16"},
      {"{\"x\":01}", 400, "invalid number at line 1 column 7"},
      {"{\"x\":1.}", 400, "invalid number at line 1 column 8"},
      {"{\"x\":[1,,2]}", 400, "expected value at line 1 column 9"},
      {"{\"x\":{\"a\" 1}}", 400, "expected `:` at line 1 column 11"},
      {"{\"x\":[1 2]}", 400, "expected `,` or `]` at line 1 column 9"},
      {"{\"x\":[1", 400, "EOF while parsing a list at line 1 column 7"},
      // Values under unknown keys are skipped with other texts and positions
      // than the same faults in values that are read.
      {"{\"x\":\"a\x01\"}", 400, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"x\":\"\\u12G4\"}", 400, "invalid escape at line 1 column 12"},
      {"{\"x\":-", 400, "invalid number at line 1 column 6"},
      {"{\"device_id\":-", 400, "EOF while parsing a value at line 1 column 14"},
      {"{\"x\":1e", 400, "invalid number at line 1 column 7"},
      {"{\"device_id\":1e", 400, "EOF while parsing a value at line 1 column 15"},
      {"{\"x\":{\"a\":1,}}", 400, "key must be a string at line 1 column 13"},
      {"{\"x\":[1,]}", 400, "expected value at line 1 column 9"},
      {"[\"a\",\"b\",\"c\",\"d\"]", 400, "trailing characters at line 1 column 14"},
      {"[\"a\",\"b\",]", 400, "trailing comma at line 1 column 10"},
      {"{}", 422, "missing field `device_id` at line 1 column 2"},
      {"{\"link\":\"abcd\"}", 422, "missing field `device_id` at line 1 column 15"},
      {"{\"device_id\":\"a\"}", 422, "missing field `link` at line 1 column 17"},
      {"{\n  \"link\": \"x\"\n}", 422, "missing field `device_id` at line 3 column 1"},
      {"{\"device_id\":5,\"link\":\"x\"}", 422, "invalid type: integer `5`, expected a string at line 1 column 14"},
      {"{\"device_id\":-5}", 422, "invalid type: integer `-5`, expected a string at line 1 column 15"},
      {"{\"device_id\":1.5e1}", 422, "invalid type: floating point `15.0`, expected a string at line 1 column 18"},
      {"{\"device_id\":true}", 422, "invalid type: boolean `true`, expected a string at line 1 column 17"},
      {"{\"device_id\":null}", 422, "invalid type: null, expected a string at line 1 column 17"},
      {"{\"device_id\":[1]}", 422, "invalid type: sequence, expected a string at line 1 column 13"},
      {"{\"device_id\":{}}", 422, "invalid type: map, expected a string at line 1 column 13"},
      {"{\"device_id\":\"a\",\"link\":\"x\",\"title\":7}", 422,
       "invalid type: integer `7`, expected a string at line 1 column 37"},
      {"{\"device_id\":\"a\",\"link\":\"x\",\"link\":\"y\"}", 422, "duplicate field `link` at line 1 column 34"},
      {"{\"link\":\"x\",\"link\"", 422, "duplicate field `link` at line 1 column 18"},
      {"[\"a\",\"http://x\"]", 422, "invalid length 2, expected struct Play with 3 elements at line 1 column 16"},
      {"[]", 422, "invalid length 0, expected struct Play with 3 elements at line 1 column 2"},
      {"5", 422, "invalid type: integer `5`, expected struct Play at line 1 column 1"},
      {"\"a\\\"b\\n\"", 422, "invalid type: string \"a\\\"b\\n\", expected struct Play at line 1 column 8"},
      {"null", 422, "invalid type: null, expected struct Play at line 1 column 4"},
  };
  // ASSERT_TRUE leaves the test at the first accepted body, so std::get<Rejection> below never
  // meets a Play.
  for (const auto& c : cases) {
    auto r = decode_play(c.body);
    ASSERT_TRUE(std::holds_alternative<Rejection>(r)) << c.body;
    const auto& rej = std::get<Rejection>(r);
    EXPECT_EQ(rej.status, c.status) << c.body;
    EXPECT_EQ(rej.text, prefixed(c.status, c.text)) << c.body;
  }
}

TEST(BridgeBody, PlayForms) {
  struct Case {
    const char* body;
    const char* device_id;
    const char* link;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"{\"device_id\":\"d\",\"link\":\"https://x/v.mp4\"}", "d", "https://x/v.mp4", std::nullopt},
      {"{\"device_id\":\"d\",\"link\":\"l\",\"title\":null}", "d", "l", std::nullopt},
      {"{\"device_id\":\"d\",\"link\":\"l\",\"title\":\"\"}", "d", "l", std::string()},
      {"{\"title\":\"T\",\"link\":\"l\",\"device_id\":\"d\"}", "d", "l", std::string("T")},
      {" \r\n\t{ \"device\\u005fid\" : \"d\" , \"link\":\"\\u00e9\\ud83d\\ude00\\/\" } \n", "d",
       "\xc3\xa9\xf0\x9f\x98\x80/", std::nullopt},
      // Unknown keys are skipped whatever they hold, even text that is not UTF-8.
      {"{\"device_id\":\"d\",\"extra\":{\"deep\":[1,-2.5e3,{\"z\":null},\"\xff\"]},\"link\":\"l\",\"n\":1e999}", "d",
       "l", std::nullopt},
      {"{\"device_id\":\"d\",\"link\":\"l\",\"x\":\"\\udc00\\ud800\"}", "d", "l", std::nullopt},
      {"{\"device_id\":\"d\",\"link\":\"l\",\"title\":\"\\b\\f\\/\\r\\t\\\\\\\"\"}", "d", "l",
       std::string("\b\f/\r\t\\\"")},
      {"[\"d\",\"l\",null]", "d", "l", std::nullopt},
      {"[\"d\",\"l\",\"T\"]", "d", "l", std::string("T")},
  };
  for (const auto& c : cases) {
    auto r = decode_play(c.body);
    // The message after << is built only when the assertion fails, and only then is the result a
    // Rejection whose text can be shown.
    ASSERT_TRUE(std::holds_alternative<Play>(r)) << c.body << " -> " << std::get<Rejection>(r).text;
    const auto& p = std::get<Play>(r);
    EXPECT_EQ(p.device_id, c.device_id);
    EXPECT_EQ(p.link, c.link);
    EXPECT_EQ(p.title, c.title) << c.body;
  }
}

// secs accepts null or a JSON integer from 0 to UINT64_MAX. Any fraction or exponent makes a
// floating point value, refused with 422 even for 1.0 or 1e2, and so does -0. One past UINT64_MAX
// is read as a float and refused the same way, while 1e400 does not fit a double and is a syntax
// fault with 400.
TEST(BridgeBody, ControlSeconds) {
  struct Case {
    const char* secs;  // the JSON text after "secs":
    unsigned status;   // 0: accepted
    std::string text;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"null", 0, "", std::nullopt},
      {"0", 0, "", 0},
      {"3725", 0, "", 3725},
      {"18446744073709551615", 0, "", UINT64_MAX},
      {"12.5", 422, "invalid type: floating point `12.5`, expected u64 at line 1 column 44", {}},
      {"1.0", 422, "invalid type: floating point `1.0`, expected u64 at line 1 column 43", {}},
      {"1e2", 422, "invalid type: floating point `100.0`, expected u64 at line 1 column 43", {}},
      {"-0", 422, "invalid type: floating point `-0.0`, expected u64 at line 1 column 42", {}},
      {"-1", 422, "invalid value: integer `-1`, expected u64 at line 1 column 42", {}},
      {"18446744073709551616",
       422,
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 60",
       {}},
      {"\"5\"", 422, "invalid type: string \"5\", expected u64 at line 1 column 43", {}},
      {"1e400", 400, "number out of range at line 1 column 45", {}},
      {"-", 400, "EOF while parsing a value at line 1 column 41", {}},
      {"1e", 400, "EOF while parsing a value at line 1 column 42", {}},
  };
  // The body before the value is 40 characters long, so a refused value is reported at 40 plus its
  // length: "12.5" at column 44, "-1" at 42, and the unclosed "1e400" at 45.
  for (const auto& c : cases) {
    // The secs value ends the body, so a fault there is the first one seen.
    const std::string body = std::string("{\"device_id\":\"d\",\"action\":\"seek\",\"secs\":") + c.secs +
                             (c.status == 400 ? "" : "}");
    auto r = decode_control(body);
    if (c.status == 0) {
      ASSERT_TRUE(std::holds_alternative<Control>(r)) << body << " -> " << std::get<Rejection>(r).text;
      EXPECT_EQ(std::get<Control>(r).secs, c.value) << body;
      EXPECT_EQ(std::get<Control>(r).action, "seek");
    } else {
      ASSERT_TRUE(std::holds_alternative<Rejection>(r)) << body;
      EXPECT_EQ(std::get<Rejection>(r).status, c.status) << body;
      EXPECT_EQ(std::get<Rejection>(r).text, prefixed(c.status, c.text)) << body;
    }
  }
}

// action is required and secs is not, but the array form still needs all three elements, so a
// two-element array is refused. In the object form an unknown key such as "other" is skipped and a
// missing secs stays nullopt.
TEST(BridgeBody, ControlForms) {
  auto missing = decode_control("{\"device_id\":\"d\"}");
  ASSERT_TRUE(std::holds_alternative<Rejection>(missing));
  EXPECT_EQ(std::get<Rejection>(missing).text, prefixed(422, "missing field `action` at line 1 column 17"));

  auto short_array = decode_control("[\"d\",\"seek\"]");
  ASSERT_TRUE(std::holds_alternative<Rejection>(short_array));
  EXPECT_EQ(std::get<Rejection>(short_array).text,
            prefixed(422, "invalid length 2, expected struct Control with 3 elements at line 1 column 12"));

  auto array = decode_control("[ \"d\" , \"seek\" , 30 ]");
  ASSERT_TRUE(std::holds_alternative<Control>(array));
  EXPECT_EQ(std::get<Control>(array).secs, 30u);

  auto no_secs = decode_control("{\"action\":\"pause\",\"device_id\":\"d\",\"other\":[]}");
  ASSERT_TRUE(std::holds_alternative<Control>(no_secs));
  EXPECT_EQ(std::get<Control>(no_secs).secs, std::nullopt);
}

// The type must be application/json or an application/...+json type, in any letter case. The cases
// accept parameters written as name=value, with or without quotes. They refuse a bare parameter
// name, other text after the type, a longer subtype and bytes outside ASCII.
TEST(BridgeBody, ContentType) {
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"Application/JSON", true},
      {"application/ld+json", true},
      {"application/vnd.api+JSON; x=1", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/json garbage", false},
      {"application/json; charset", false},
      {"application/", false},
      {"json", false},
      {"", false},
      {"application/json\xc3\xa9", false},
  };
  for (const auto& [value, ok] : cases) EXPECT_EQ(json_content_type({{"Content-Type", value}}), ok) << value;
  // No Content-Type header at all refuses the body.
  EXPECT_FALSE(json_content_type({}));
  // Only the first Content-Type counts.
  EXPECT_FALSE(json_content_type({{"content-type", "text/plain"}, {"content-type", "application/json"}}));
}

// The refusals made before any JSON is read: 413 for a body over the limit, 415 for a wrong
// content type and 400 for a body that could not be read. Their texts are compared whole, not
// through prefixed().
TEST(BridgeBody, BufferRefusals) {
  EXPECT_EQ(too_large_rejection().status, 413u);
  EXPECT_EQ(too_large_rejection().text, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(content_type_rejection().status, 415u);
  EXPECT_EQ(content_type_rejection().text, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(unreadable_body_rejection("partial message").status, 400u);
}

// Half a million nested arrays sit under an unknown key and the body is still accepted. Skipping
// an ignored value therefore does not descend one call per bracket, which at this depth could run
// out of stack.
TEST(BridgeBody, DeepIgnoredValueNeedsNoStack) {
  std::string deep = "{\"device_id\":\"d\",\"link\":\"l\",\"x\":";
  deep += std::string(500000, '[') + std::string(500000, ']') + "}";
  EXPECT_TRUE(std::holds_alternative<Play>(decode_play(deep)));
}

}  // namespace
}  // namespace kc
