/*
 * Decodes a tool's JSON arguments into checked values and words each failure the way the reader
 * does. The one-value checks (string_value, u64_value, bool_value) build their type errors through
 * type_error and describe_json_value. The keyed accessors first require the arguments to be an
 * object and then look up the key. Required keys fail with the missing-field message, while
 * optional keys treat an absent or null value as empty through find_present. The path accessors
 * pass a decoded string through check_path_text, which rejects any embedded NUL.
 */
#include "tools/tool_args.h"

#include <fmt/format.h>

namespace tavo {

namespace {

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectU64 = "u64";
constexpr std::string_view kExpectBool = "a boolean";
constexpr std::string_view kExpectStruct = "struct Args";

// Fills kInvalidType with the value's description, so integer 3 checked against kExpectString
// yields "invalid type: integer `3`, expected a string".
Error type_error(const Json& value, std::string_view expected) {
  return make_error(fmt::format(fmt::runtime(kInvalidType), describe_json_value(value), expected));
}

// The value of `key`, or nullptr when it is absent or null.
const Json* find_present(const Json& arguments, std::string_view key) {
  // Every caller here runs expect_object first, so this guard matters only for direct use.
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  if (it == arguments.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

// Switches on the stored JSON type; any type not listed falls to the generic "value".
std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      // The string is shown as its serialized JSON text, so quotes and escapes appear in the
      // message.
      return fmt::format("string {}", dump_json(value));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<void> expect_object(const Json& arguments) {
  if (arguments.is_object()) return {};
  return type_error(arguments, kExpectStruct);
}

Result<std::string> string_value(const Json& value) {
  if (!value.is_string()) return type_error(value, kExpectString);
  return value.get<std::string>();
}

// Unsigned numbers pass unchanged and signed ones of zero or more are converted. A negative
// integer is an invalid value, not an invalid type: -1 gives "invalid value: integer `-1`,
// expected u64", while 1.5 or "7" give type errors.
Result<std::uint64_t> u64_value(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    // Values built in code are signed even when they are not negative.
    if (value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return make_error(fmt::format(fmt::runtime(kInvalidValue), describe_json_value(value), kExpectU64));
  }
  return type_error(value, kExpectU64);
}

Result<bool> bool_value(const Json& value) {
  if (!value.is_boolean()) return type_error(value, kExpectBool);
  return value.get<bool>();
}

// Looks the key up with find, not find_present, so a present null reaches string_value and fails
// as "invalid type: null, expected a string" rather than as a missing field.
Result<std::string> required_string(const Json& arguments, std::string_view key) {
  if (auto checked = expect_object(arguments); !checked) return make_error(checked.error());
  auto it = arguments.find(key);
  if (it == arguments.end()) return make_error(fmt::format(fmt::runtime(kMissingField), key));
  return string_value(*it);
}

// An absent or null key gives an empty optional and no error; a present value of the wrong type
// passes its type error through unchanged.
Result<std::optional<std::string>> optional_string(const Json& arguments, std::string_view key) {
  if (auto checked = expect_object(arguments); !checked) return make_error(checked.error());
  const Json* value = find_present(arguments, key);
  if (value == nullptr) return std::optional<std::string>{};
  auto text = string_value(*value);
  if (!text) return make_error(text.error());
  return std::optional<std::string>(std::move(text).value());
}

Result<std::optional<std::uint64_t>> optional_u64(const Json& arguments, std::string_view key) {
  if (auto checked = expect_object(arguments); !checked) return make_error(checked.error());
  const Json* value = find_present(arguments, key);
  if (value == nullptr) return std::optional<std::uint64_t>{};
  auto number = u64_value(*value);
  if (!number) return make_error(number.error());
  return std::optional<std::uint64_t>(number.value());
}

Result<std::optional<bool>> optional_bool(const Json& arguments, std::string_view key) {
  if (auto checked = expect_object(arguments); !checked) return make_error(checked.error());
  const Json* value = find_present(arguments, key);
  if (value == nullptr) return std::optional<bool>{};
  auto flag = bool_value(*value);
  if (!flag) return make_error(flag.error());
  return std::optional<bool>(flag.value());
}

// The common case with no NUL returns at once. Otherwise it copies the text with each NUL written
// as backslash-zero so the message stays printable: the bytes a, NUL, b appear as a\0b.
Result<void> check_path_text(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  std::string shown;
  for (char c : path) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return make_error(fmt::format(fmt::runtime(kPathHasNul), shown));
}

// Errors from required_string return as they are; only the NUL check is added.
Result<std::string> required_path(const Json& arguments, std::string_view key) {
  auto path = required_string(arguments, key);
  if (!path) return path;
  if (auto checked = check_path_text(path.value()); !checked) return make_error(checked.error());
  return path;
}

Result<std::optional<std::string>> optional_path(const Json& arguments, std::string_view key) {
  auto path = optional_string(arguments, key);
  // An empty optional (absent or null key) is returned without a NUL check.
  if (!path || !path.value()) return path;
  if (auto checked = check_path_text(*path.value()); !checked) return make_error(checked.error());
  return path;
}

}  // namespace tavo
