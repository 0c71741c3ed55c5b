#pragma once
// Turns the stored conversation (blocks: thinking, text, tool_use, tool_result) into the
// body of one chat-completions request.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tavo {

inline constexpr std::string_view kReasoningEffort = "max";

// The compact JSON body, keys sorted at every level. Tool calls without an answer anywhere
// in the conversation are dropped. Fails only when the JSON cannot be written.
Result<std::string> build_request_body(std::string_view model_id, const std::vector<Json>& messages,
                                       const std::vector<Json>& tools, std::string_view system_prompt,
                                       std::int32_t max_tokens);

// The ids of every tool answer in the conversation: the "tool_use_id" of each tool_result
// block of a user message (the empty text when it has none) and the "tool_call_id" of each
// stored "tool" message. The views point into `messages`.
using AnsweredToolIds = std::unordered_set<std::string_view>;
AnsweredToolIds collect_answered_tool_ids(const std::vector<Json>& messages);

// The entries of an assistant message's "tool_calls" whose "id" (the empty text when it is
// missing or not a text) has an answer, in order.
std::vector<const Json*> filter_answered_tool_calls(const Json& tool_calls, const AnsweredToolIds& answered);

}  // namespace tavo
