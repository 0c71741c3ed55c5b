#pragma once
// JSON with objects kept in sorted key order (nlohmann's std::map), plus the
// safe reading and writing rules every part of the program follows.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavo {

using Json = nlohmann::json;

// Deepest nesting accepted from outside input (model, JSON-RPC, stored files).
inline constexpr int kMaxJsonDepth = 128;

// Parses text; fails (never throws) on syntax errors and on nesting deeper than kMaxJsonDepth.
// The error says where and what, without the reader's internal error id.
Result<Json> parse_json(std::string_view text);

// A reader's exception text without its leading "[json.exception.<kind>.<n>] " id, which
// means nothing to a user or a model: "parse error at line 1, column 3: ...".
std::string json_error_text(std::string_view what);

// What a strict read of one JSON text finds wrong with it, the first fault only.
enum class JsonFault { None, DuplicateKey, TooDeep, Syntax };
struct JsonProblem {
  JsonFault fault = JsonFault::None;
  // The key given twice, or the reader's message without its internal id.
  std::string detail;
};

// Reads the text once without building a value: a key given twice in one object, nesting
// deeper than kMaxJsonDepth and a syntax error (or text after the value) are faults.
JsonProblem strict_json_problem(std::string_view text);

// The first key given twice in one object of the JSON text, at any depth (the parsed value
// keeps only the last of them, so this reads the text itself). Nothing when every object's
// keys differ. Meant for text that parses: in other text only keys before the fault count.
std::optional<std::string> first_duplicate_key(std::string_view text);

// Compact serialisation that never throws: invalid UTF-8 in strings becomes U+FFFD.
std::string dump_json(const Json& value);

}  // namespace tavo
