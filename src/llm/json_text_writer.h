#pragma once
// Writes JSON text straight into a byte buffer, byte for byte as dump_json would (sorted
// keys, compact, invalid UTF-8 as U+FFFD), but fast enough for multi-megabyte request
// bodies and without building intermediate values.
#include <string>
#include <string_view>

#include "base/json.h"

namespace tavo {

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

// Appends `value` as compact JSON.
void append_json(std::string& out, const Json& value);

}  // namespace tavo
