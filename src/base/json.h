#pragma once
// JSON with objects kept in sorted key order (nlohmann's std::map), plus the
// safe reading and writing rules every part of the program follows.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavo {

using Json = nlohmann::json;

// Deepest nesting accepted from outside input (model, JSON-RPC, stored files).
inline constexpr int kMaxJsonDepth = 128;

// Parses text; fails (never throws) on syntax errors and on nesting deeper than kMaxJsonDepth.
Result<Json> parse_json(std::string_view text);

// Compact serialisation that never throws: invalid UTF-8 in strings becomes U+FFFD.
std::string dump_json(const Json& value);

}  // namespace tavo
