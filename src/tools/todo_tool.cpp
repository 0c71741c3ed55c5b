#include "tools/todo_tool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tools/tool_args.h"

namespace tavo {

namespace {

constexpr std::string_view kTodosKey = "todos";
constexpr std::string_view kContentKey = "content";
constexpr std::string_view kStatusKey = "status";
constexpr std::string_view kOpenBox = "- [ ] {}";
constexpr std::string_view kCheckedBox = "- [x] {}";
constexpr std::string_view kExpectSequence = "a sequence";
constexpr std::string_view kExpectTodoArg = "struct TodoArg";

// Keys other than content and status are ignored; a non-string value for either fails.
Result<TodoArg> decode_item(const Json& item) {
  if (!item.is_object()) {
    return make_error(fmt::format(fmt::runtime(kInvalidType), describe_json_value(item), kExpectTodoArg));
  }
  TodoArg arg;
  bool has_content = false, has_status = false;
  // Keys are met in the object's (sorted) order, as a streaming reader meets them.
  for (auto it = item.begin(); it != item.end(); ++it) {
    if (it.key() == kContentKey || it.key() == kStatusKey) {
      auto text = string_value(it.value());
      if (!text) return make_error(text.error());
      (it.key() == kContentKey ? arg.content : arg.status) = std::move(text).value();
      (it.key() == kContentKey ? has_content : has_status) = true;
    }
  }
  // Content is checked before status, so an item missing both reports content.
  if (!has_content) return make_error(fmt::format(fmt::runtime(kMissingField), kContentKey));
  if (!has_status) return make_error(fmt::format(fmt::runtime(kMissingField), kStatusKey));
  return arg;
}

}  // namespace

Result<std::vector<TodoArg>> decode_todos(const Json& arguments) {
  if (auto checked = expect_object(arguments); !checked) return make_error(checked.error());
  auto it = arguments.find(kTodosKey);
  if (it == arguments.end()) return make_error(fmt::format(fmt::runtime(kMissingField), kTodosKey));
  if (!it->is_array()) {
    return make_error(fmt::format(fmt::runtime(kInvalidType), describe_json_value(*it), kExpectSequence));
  }
  std::vector<TodoArg> todos;
  todos.reserve(it->size());
  for (const auto& item : *it) {
    auto decoded = decode_item(item);
    // The first bad item ends decoding with its error.
    if (!decoded) return make_error(decoded.error());
    todos.push_back(std::move(decoded).value());
  }
  return todos;
}

Result<ToolOutput> TodoWriteTool::execute(const Json& arguments, const ToolContext&) const {
  auto todos = decode_todos(arguments);
  if (!todos) return make_error(todos.error());
  std::vector<std::string> lines;
  std::size_t in_progress = 0;
  for (const auto& todo : todos.value()) {
    // Only empty content is refused; whitespace-only content passes.
    if (todo.content.empty()) return make_error(std::string(kTodoContentRequired));
    // Pending and in-progress items both render as an open box.
    if (todo.status == kTodoPending || todo.status == kTodoInProgress) {
      lines.push_back(fmt::format(fmt::runtime(kOpenBox), todo.content));
      if (todo.status == kTodoInProgress) ++in_progress;
    } else if (todo.status == kTodoCompleted) {
      lines.push_back(fmt::format(fmt::runtime(kCheckedBox), todo.content));
    } else {
      // Any other status, including a different case, is refused with its text.
      return make_error(fmt::format(fmt::runtime(kTodoInvalidStatus), todo.status));
    }
  }
  // Checked after all items, so an empty content or bad status is reported first; two in_progress
  // items fail here.
  if (in_progress > 1) return make_error(std::string(kTodoTooManyInProgress));
  ToolOutput out;
  // An empty list gives an empty output.
  out.output = fmt::format("{}", fmt::join(lines, "\n"));
  return out;
}

}  // namespace tavo
