#pragma once
// TodoWrite: checks the model's whole task checklist and renders it as checkboxes.
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"

namespace tavo {

inline constexpr std::string_view kTodoWriteName = "TodoWrite";
inline constexpr std::string_view kTodoPending = "pending";
inline constexpr std::string_view kTodoInProgress = "in_progress";
inline constexpr std::string_view kTodoCompleted = "completed";
inline constexpr std::string_view kTodoContentRequired = "Error: todo item content is required";
inline constexpr std::string_view kTodoInvalidStatus = "Error: invalid todo status: {}";
inline constexpr std::string_view kTodoTooManyInProgress = "Error: todo_write allows at most one in_progress item";

struct TodoArg {
  std::string content;
  std::string status;
};

// Decodes the "todos" list strictly (missing keys and wrong types fail).
Result<std::vector<TodoArg>> decode_todos(const Json& arguments);

class TodoWriteTool final : public Tool {
 public:
  std::string_view name() const override { return kTodoWriteName; }
  bool skip_repeat_check() const override { return true; }
  Result<ToolOutput> execute(const Json& arguments, const ToolContext& context) const override;
};

}  // namespace tavo
