// The JSON reader on a struct of its own: the fields given, not the bridge's
// bodies, decide what is required, what a number is, and how long the array
// form is. The bodies' refusal texts are checked in bridge_body_test.
#include <gtest/gtest.h>

#include "bridge/json_reader.hpp"

namespace kc {
namespace {

constexpr JsonField kFields[] = {{"name", JsonFieldKind::String},
                                 {"size", JsonFieldKind::OptionalU64},
                                 {"note", JsonFieldKind::OptionalString},
                                 {"kind", JsonFieldKind::String}};

TEST(BridgeJsonReader, StructOfItsOwnFields) {
  struct Case {
    const char* json;
    std::optional<JsonFault::Kind> fault;
    std::string text;  // the fault's text, or the values read, joined by '|'
  };
  const Case cases[] = {
      {R"({"kind":"k","name":"n"})", {}, "n|-|-|k"},
      {R"({"name":"n","size":7,"note":null,"kind":"k","other":[{}]})", {}, "n|7|-|k"},
      {R"(["n",null,"x","k"])", {}, "n|-|x|k"},
      {R"({"name":"n"})", JsonFault::Data, "missing field `kind` at line 1 column 12"},
      {R"(["n",1,"x"])", JsonFault::Data,
       "invalid length 3, expected struct Thing with 4 elements at line 1 column 11"},
      {R"({"name":"n","size":-1,"kind":"k"})", JsonFault::Data,
       "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"name":"n","name":"m"})", JsonFault::Data, "duplicate field `name` at line 1 column 18"},
      {R"("n")", JsonFault::Data, R"(invalid type: string "n", expected struct Thing at line 1 column 3)"},
      {R"({"name":"n",})", JsonFault::Syntax, "trailing comma at line 1 column 13"},
  };
  for (const auto& c : cases) {
    const auto read = read_json_struct(c.json, "Thing", kFields);
    if (const auto* fault = std::get_if<JsonFault>(&read)) {
      EXPECT_EQ(fault->kind, c.fault) << c.json;
      EXPECT_EQ(fault->text, c.text) << c.json;
      continue;
    }
    ASSERT_FALSE(c.fault) << c.json;
    const auto& v = std::get<std::vector<JsonFieldValue>>(read);
    ASSERT_EQ(v.size(), 4u);
    const auto shown = [](const JsonFieldValue& f) {
      return f.text ? *f.text : f.number ? std::to_string(*f.number) : std::string("-");
    };
    EXPECT_EQ(shown(v[0]) + "|" + shown(v[1]) + "|" + shown(v[2]) + "|" + shown(v[3]), c.text) << c.json;
  }
}

}  // namespace
}  // namespace kc
