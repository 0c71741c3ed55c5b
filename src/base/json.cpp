/*
 * Wraps nlohmann::json with a depth limit, shorter error texts and a strict check. parse_json
 * counts bracket depth in the raw text before parsing, so text nested too deeply is refused
 * without building any value. strict_json_problem runs a SAX pass with StrictScan that reports the
 * first syntax error, duplicate key or excess depth. first_duplicate_key and dump_json are thin
 * uses built on these.
 */
#include "base/json.h"

#include <set>
#include <vector>

namespace tavo {

namespace {

// The library's messages start with a bracketed id; "[json.exception.type_error.302] type must be
// string" becomes "type must be string".
constexpr std::string_view kErrorIdStart = "[json.exception.";
constexpr std::string_view kErrorIdEnd = "] ";

// Reads the text once, keeping the keys met so far in each open object and the depth;
// stops at the first fault.
class StrictScan final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // keys_ holds one set per open object or array, so its size is the current depth.
  bool start_object(std::size_t) override { return deeper(); }
  bool key(string_t& key) override {
    // insert fails only when the key is already in the innermost object: {"a":1,"a":2} stops at
    // the second "a" with detail "a", while the same key in two different objects is allowed.
    if (keys_.back().insert(key).second) return true;
    problem_ = {JsonFault::DuplicateKey, key};
    return false;  // the first one decides; no need to read further
  }
  bool end_object() override { return shallower(); }
  // Arrays hold no keys; an empty set keeps the stack in step with the nesting.
  bool start_array(std::size_t) override { return deeper(); }
  bool end_array() override { return shallower(); }
  // Returning false ends the parse at once, with the shortened library text kept as detail.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    problem_ = {JsonFault::Syntax, json_error_text(error.what())};
    return false;
  }

  const JsonProblem& problem() const { return problem_; }

 private:
  bool deeper() {
    // Opening a container when kMaxJsonDepth are already open fails, so at most kMaxJsonDepth
    // levels are accepted.
    if (keys_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      problem_ = {JsonFault::TooDeep, {}};
      return false;
    }
    keys_.emplace_back();
    return true;
  }
  bool shallower() {
    keys_.pop_back();
    return true;
  }

  std::vector<std::set<std::string>> keys_;
  JsonProblem problem_;
};

// Nesting depth of the text, counting only brackets outside strings.
bool depth_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // An escaped quote does not end the string: in "a\"[" the bracket is still inside the string
      // and is not counted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      // Stops at the first opening bracket beyond the limit, without reading the rest of the text.
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  if (!depth_within_limit(text)) {
    return make_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    // Any library exception becomes an error carrying the shortened message.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return make_error(json_error_text(e.what()));
  }
}

std::string json_error_text(std::string_view what) {
  if (!what.starts_with(kErrorIdStart)) return std::string(what);
  const std::size_t end = what.find(kErrorIdEnd);
  if (end == std::string_view::npos) return std::string(what);
  return std::string(what.substr(end + kErrorIdEnd.size()));
}

JsonProblem strict_json_problem(std::string_view text) {
  StrictScan scan;
  try {
    if (Json::sax_parse(text.begin(), text.end(), &scan, nlohmann::detail::input_format_t::json,
                        /*strict=*/true)) {
      return {};
    }
  } catch (const Json::exception& error) {
    return {JsonFault::Syntax, json_error_text(error.what())};
  }
  // A false result with nothing recorded by the scanner is still reported as a syntax fault.
  if (scan.problem().fault == JsonFault::None) return {JsonFault::Syntax, "not valid JSON"};
  return scan.problem();
}

std::optional<std::string> first_duplicate_key(std::string_view text) {
  JsonProblem problem = strict_json_problem(text);
  // Any other fault, or none, gives nullopt, so the result alone does not tell valid text from
  // invalid.
  if (problem.fault != JsonFault::DuplicateKey) return std::nullopt;
  return std::move(problem.detail);
}

std::string dump_json(const Json& value) {
  // Compact output with non-ASCII kept as UTF-8; invalid UTF-8 in strings becomes U+FFFD instead
  // of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tavo
