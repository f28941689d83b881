#pragma once
// A JSON reader for a request body that is one flat struct of named fields,
// in the object form (fields by name, in any order, unknown keys skipped, none
// twice) or the array form (exactly one value per field, in field order). It
// knows JSON and its faults, nothing of what the fields mean.
//
// Pages show the fault texts and may match on them, so they are fixed byte for
// byte: the reader streams, the first fault wins, and each fault ends with the
// line and column at which the reader noticed it. Values under keys nobody
// reads are only checked for syntax: their strings need not be UTF-8 and their
// numbers may be of any size.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kc {

enum class JsonFieldKind {
  String,          // required
  OptionalString,  // absent or null: no text
  OptionalU64,     // absent or null: no number
};

struct JsonField {
  std::string_view name;
  JsonFieldKind kind;
};

// One field as read: `text` for the string kinds, `number` for OptionalU64.
struct JsonFieldValue {
  std::optional<std::string> text;
  std::optional<uint64_t> number;
};

// Text that is not JSON (Syntax), or JSON that does not fit the struct (Data).
struct JsonFault {
  enum Kind { Syntax, Data } kind;
  std::string text;
};

// `json` read as the struct called `name` (as the faults name it, "struct
// NAME"): one value per field, in the order of `fields`, or the first fault.
std::variant<std::vector<JsonFieldValue>, JsonFault> read_json_struct(std::string_view json, std::string_view name,
                                                                      std::span<const JsonField> fields);

}  // namespace kc
