#pragma once
// Strict decoding of a tool's JSON arguments into its own record: unknown keys
// are ignored; a missing required key, a key given twice (checked by the runner on
// the argument text) or a value of the wrong type fails with the
// reader's message ("missing field `path`", "invalid type: integer `3`, expected a
// string"). A null value of an optional key counts as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tavo {

inline constexpr std::string_view kMissingField = "missing field `{}`";
// A key the argument text gives twice; the runner refuses such a call before the tool
// decodes the parsed input, which keeps only the last value.
inline constexpr std::string_view kDuplicateField = "duplicate field `{}`";
inline constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";
inline constexpr std::string_view kInvalidValue = "invalid value: {}, expected {}";

// Fails unless `arguments` is an object.
Result<void> expect_object(const Json& arguments);

Result<std::string> required_string(const Json& arguments, std::string_view key);
Result<std::optional<std::string>> optional_string(const Json& arguments, std::string_view key);
Result<std::optional<std::uint64_t>> optional_u64(const Json& arguments, std::string_view key);
Result<std::optional<bool>> optional_bool(const Json& arguments, std::string_view key);

// A path argument: a string as above that holds no NUL byte. The system would read
// such a name only up to the NUL, so a checked path could name another file.
inline constexpr std::string_view kPathHasNul = "Error: path contains a NUL byte: {}";
Result<std::string> required_path(const Json& arguments, std::string_view key);
Result<std::optional<std::string>> optional_path(const Json& arguments, std::string_view key);
Result<void> check_path_text(std::string_view path);

// Type checks of one value, for records nested in arguments (lists of items).
Result<std::string> string_value(const Json& value);
Result<std::uint64_t> u64_value(const Json& value);
Result<bool> bool_value(const Json& value);

// How the reader names a value in its type errors: "integer `3`", "string \"a\"",
// "map", "sequence", "null", "boolean `true`", "floating point `1.5`".
std::string describe_json_value(const Json& value);

}  // namespace tavo
