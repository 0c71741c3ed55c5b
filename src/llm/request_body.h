#pragma once
// Turns the stored conversation (blocks: thinking, text, tool_use, tool_result) into the
// body of one chat-completions request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tavo {

inline constexpr std::string_view kReasoningEffort = "max";

// The compact JSON body, keys sorted at every level. Tool calls without an answer directly
// after them are dropped. Fails only when the JSON cannot be written.
Result<std::string> build_request_body(std::string_view model_id, const std::vector<Json>& messages,
                                       const std::vector<Json>& tools, std::string_view system_prompt,
                                       std::int32_t max_tokens);

// The ids answered by the tool results that directly follow the message at `index`: the
// "tool_use_id" of each tool_result block (the empty text when it has none) and the
// "tool_call_id" of each stored "tool" message, over the run of such messages up to the
// first message of any other kind. Services pair a call with the results right after it,
// and ids repeat across answers, so an answer elsewhere in the conversation does not count.
// The views point into `messages`.
using ToolAnswers = std::vector<std::string_view>;
ToolAnswers following_tool_answers(const std::vector<Json>& messages, std::size_t index);

// The entries of an assistant message's "tool_calls" whose "id" (the empty text when it is
// missing or not a text) is among `answers`, in order; each answer serves one call.
std::vector<const Json*> filter_answered_tool_calls(const Json& tool_calls, ToolAnswers answers);

}  // namespace tavo
