#include "llm/tool_use.h"

#include <fmt/format.h>

#include "base/unicode_space.h"

namespace tavo {

namespace {

constexpr std::string_view kParseToolInputError = "parse tool input: {}";
constexpr std::string_view kNotObjectError = "tool input must be object";
constexpr std::string_view kMissingTodosError = "invalid TodoWrite input: missing todos";
constexpr std::string_view kTodoContentRequired = "Error: todo item content is required";
constexpr std::string_view kInvalidTodoStatus = "Error: invalid todo status: {}";
constexpr std::string_view kTooManyInProgress =
    "Error: todo_write allows at most one in_progress item";
constexpr std::string_view kChecklistKey = "checklist";
constexpr std::string_view kSummaryKey = "summary";

// Empty when the item is not an object or the key is missing or not a string, so a missing content
// reads the same as an empty one.
std::string text_field(const Json& item, const char* key) {
  if (!item.is_object()) return {};
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Checks the to-do list and renders it as a checklist plus a completion summary.
Result<ToolUse> parse_todo_write(ToolUse use) {
  const Json* todos = nullptr;
  if (use.input.is_object()) {
    auto it = use.input.find("todos");
    if (it != use.input.end() && it->is_array()) todos = &*it;
  }
  if (todos == nullptr) return make_error(std::string(kMissingTodosError));

  std::string checklist;
  std::size_t completed = 0;
  std::size_t in_progress = 0;
  for (const Json& item : *todos) {
    const std::string content = text_field(item, "content");
    const std::string status = text_field(item, "status");
    if (content.empty()) return make_error(std::string(kTodoContentRequired));
    std::string_view box;
    // Pending and in_progress render with the same open box; only the counters tell them apart.
    if (status == "pending") {
      box = "- [ ] ";
    } else if (status == "in_progress") {
      box = "- [ ] ";
      ++in_progress;
    } else if (status == "completed") {
      box = "- [x] ";
      ++completed;
    } else {
      return make_error(fmt::format(fmt::runtime(kInvalidTodoStatus), status));
    }
    if (!checklist.empty()) checklist += '\n';  // every line is non-empty
    checklist += box;
    checklist += content;
  }
  // Checked after the loop, so an empty content or unknown status in any item is reported before
  // too many in_progress items.
  if (in_progress > 1) return make_error(std::string(kTooManyInProgress));

  use.argument_keys = {std::string(kChecklistKey), std::string(kSummaryKey)};
  use.string_args.emplace(kChecklistKey, std::move(checklist));
  use.string_args.emplace(kSummaryKey, fmt::format("{}/{}", completed, todos->size()));
  return use;
}

}  // namespace

std::string render_argument(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dump_json(value);
}

Result<ToolUse> parse_tool_input(std::string_view name, std::string_view id,
                                 std::string_view arguments) {
  std::string_view text = trim_unicode_whitespace(arguments);
  // Empty or whitespace-only arguments parse as an object with no keys.
  if (text.empty()) text = "{}";
  auto parsed = parse_json(text);
  if (!parsed.ok()) {
    return make_error(fmt::format(fmt::runtime(kParseToolInputError), parsed.error()));
  }

  ToolUse use;
  use.id = std::string(id);
  use.name = std::string(name);
  use.input = std::move(parsed).value();
  use.duplicate_key = first_duplicate_key(text);
  if (name == kTodoWriteToolName) return parse_todo_write(std::move(use));

  if (!use.input.is_object()) return make_error(std::string(kNotObjectError));
  use.argument_keys.reserve(use.input.size());
  for (const auto& [key, value] : use.input.items()) {
    use.argument_keys.push_back(key);
    // string_args is a std::map and orders by key whatever the hint. {"path":"a.txt","n":3} gives
    // path "a.txt" and n "3".
    use.string_args.emplace_hint(use.string_args.end(), key, render_argument(value));
  }
  return use;
}

}  // namespace tavo
