/*
 * Builds the streamed chat request body as text in one buffer, reserved up front from a size
 * estimate. Messages whose content is an array of blocks are translated. Assistant blocks become
 * content, reasoning_content and tool_calls, and a user message's tool_result blocks become
 * separate tool messages. Other messages are copied, with an assistant's tool_calls filtered. A
 * tool call is kept only when a tool answer with its id appears among the tool-answer messages
 * directly after it. Tool definitions not already of type "function" are wrapped into that form.
 */
#include "llm/request_body.h"

#include <charconv>
#include <exception>
#include <utility>

#include "llm/json_text_writer.h"
#include "llm/large_buffer.h"

namespace tavo {

namespace {

constexpr std::string_view kRoleAssistant = "assistant";
constexpr std::string_view kRoleUser = "user";
constexpr std::string_view kRoleTool = "tool";

// The value of `key` when `object` is an object holding a text there.
const std::string* text_field(const Json& object, std::string_view key) {
  // Gives null for a non-object, a missing key, or a value that is not a string.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string_view text_or_empty(const Json& object, std::string_view key) {
  const std::string* text = text_field(object, key);
  // A missing or non-string field reads as empty and is written as "".
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

bool has_kind(const Json& block, std::string_view kind) {
  const std::string* type = text_field(block, "type");
  return type != nullptr && *type == kind;
}

const Json* array_content(const Json& message) {
  if (!message.is_object()) return nullptr;
  auto it = message.find("content");
  return it != message.end() && it->is_array() ? &*it : nullptr;
}

// Pieces joined without separator. One piece is written directly; several are joined
// first, so a UTF-8 sequence split across pieces stays whole.
void append_joined(std::string& out, const std::vector<const std::string*>& pieces) {
  // With no pieces at all, the joined path writes an empty string "".
  if (pieces.size() == 1) {
    append_json_string(out, *pieces.front());
    return;
  }
  std::string joined;
  for (const std::string* piece : pieces) joined += *piece;
  append_json_string(out, joined);
}

void append_tool_call_entry(std::string& out, const Json& block) {
  // Literal keys are laid out in sorted order at each level: function, id, type outside, and
  // arguments, name inside.
  out += R"({"function":{"arguments":)";
  auto input = block.find("input");
  // A block with no input gets the arguments text "{}".
  if (input == block.end()) {
    append_json_string(out, "{}");
  } else {
    // The input is first serialized to compact JSON, then that text is escaped again as a string;
    // {"a":1} becomes "{\"a\":1}".
    std::string arguments;
    append_json(arguments, *input);
    append_json_string(out, arguments);
  }
  out += R"(,"name":)";
  append_json_string(out, text_or_empty(block, "name"));
  out += R"(},"id":)";
  append_json_string(out, text_or_empty(block, "id"));
  out += R"(,"type":"function"})";
}

// Takes one answer to `id` out of `answers`; false when there is none left.
bool take_answer(ToolAnswers& answers, std::string_view id) {
  // The scan erases only the first match. Two calls with the same id therefore need two answers;
  // with answers [x], only the first call x is kept.
  for (auto it = answers.begin(); it != answers.end(); ++it) {
    if (*it == id) {
      answers.erase(it);
      return true;
    }
  }
  return false;
}

// Whether the message becomes tool messages in the body: a user message with at least one
// tool_result block, or a stored "tool" message.
bool is_tool_answer(const Json& message) {
  const std::string* role = text_field(message, "role");
  if (role == nullptr) return false;
  if (*role == kRoleTool) return true;
  if (*role != kRoleUser) return false;
  const Json* blocks = array_content(message);
  if (blocks == nullptr) return false;
  // One tool_result block anywhere in the content is enough for the whole message to count as a
  // tool answer.
  for (const Json& block : *blocks) {
    if (has_kind(block, "tool_result")) return true;
  }
  return false;
}

// An assistant message of blocks: thinking and text joined, answered tool calls kept.
void append_assistant_blocks(std::string& out, const Json& blocks, ToolAnswers answers) {
  // Stores pointers into the message's own strings, which outlive this call.
  std::vector<const std::string*> text;
  std::vector<const std::string*> reasoning;
  for (const Json& block : blocks) {
    if (has_kind(block, "text")) {
      if (const std::string* piece = text_field(block, "text")) text.push_back(piece);
    } else if (has_kind(block, "thinking")) {
      if (const std::string* piece = text_field(block, "thinking")) reasoning.push_back(piece);
    }
  }
  // Both content and reasoning_content are always written, as "" when no block of that kind
  // exists.
  out += R"({"content":)";
  append_joined(out, text);
  out += R"(,"reasoning_content":)";
  append_joined(out, reasoning);
  out += R"(,"role":"assistant")";
  bool any_call = false;
  for (const Json& block : blocks) {
    // answers is a copy, so consuming it here leaves the caller's list intact. A tool_use block
    // with no remaining answer is dropped.
    if (!has_kind(block, "tool_use") || !take_answer(answers, text_or_empty(block, "id"))) continue;
    // The first kept call opens the list. When none is kept, the tool_calls key is absent.
    out += any_call ? "," : R"(,"tool_calls":[)";
    any_call = true;
    append_tool_call_entry(out, block);
  }
  if (any_call) out.push_back(']');
  out.push_back('}');
}

// A user message of blocks: one tool message per tool_result block. False when there is
// none (the message is then copied unchanged).
bool append_tool_messages(std::string& out, const Json& blocks) {
  bool any = false;
  for (const Json& block : blocks) {
    if (!has_kind(block, "tool_result")) continue;
    if (any) out.push_back(',');
    any = true;
    out += R"({"content":)";
    // Only string content is carried over; non-string tool_result content is written as "".
    append_json_string(out, text_or_empty(block, "content"));
    out += R"(,"role":"tool","tool_call_id":)";
    append_json_string(out, text_or_empty(block, "tool_use_id"));
    out.push_back('}');
  }
  return any;
}

// A message copied unchanged, except that an assistant's "tool_calls" keeps only the
// answered calls (and disappears when none is left of a non-empty list).
void append_copied(std::string& out, const Json& message, ToolAnswers answers) {
  const std::string* role = text_field(message, "role");
  // find is only called on objects; any other value compares as not found.
  auto calls = message.is_object() ? message.find("tool_calls") : message.end();
  if (role == nullptr || *role != kRoleAssistant || calls == message.end() || !calls->is_array() ||
      calls->empty()) {
    append_json(out, message);
    return;
  }
  const std::vector<const Json*> kept = filter_answered_tool_calls(*calls, std::move(answers));
  out.push_back('{');
  bool first = true;
  // Keys keep the object's iteration order, and only tool_calls is rewritten.
  for (const auto& [key, value] : message.get_ref<const Json::object_t&>()) {
    // An empty filtered list drops the key entirely rather than writing [].
    if (key == "tool_calls" && kept.empty()) continue;
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
    if (key != "tool_calls") {
      append_json(out, value);
      continue;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_json(out, *kept[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

// `answers` are the results that directly follow the message (used for an assistant's calls).
void append_message(std::string& out, const Json& message, ToolAnswers answers) {
  const std::string* role = text_field(message, "role");
  const Json* blocks = array_content(message);
  if (role != nullptr && blocks != nullptr) {
    if (*role == kRoleAssistant) {
      append_assistant_blocks(out, *blocks, std::move(answers));
      return;
    }
    if (*role == kRoleUser) {
      // A user message whose blocks hold no tool_result falls through to be copied unchanged.
      const std::size_t mark = out.size();
      // One user message may expand into several comma-separated tool messages, filling what the
      // caller treats as a single slot.
      if (append_tool_messages(out, *blocks)) return;
      out.resize(mark);
    }
  }
  append_copied(out, message, std::move(answers));
}

void append_tool_definition(std::string& out, const Json& definition) {
  // Definitions whose type is already "function" are copied as they are.
  if (has_kind(definition, "function")) {
    append_json(out, definition);
    return;
  }
  out += R"({"function":{"description":)";
  append_json_string(out, text_or_empty(definition, "description"));
  out += R"(,"name":)";
  append_json_string(out, text_or_empty(definition, "name"));
  out += R"(,"parameters":)";
  const Json* parameters = nullptr;
  if (definition.is_object()) {
    // input_schema wins over parameters; when neither exists, parameters is written as {}.
    if (auto it = definition.find("input_schema"); it != definition.end()) {
      parameters = &*it;
    } else if (auto it2 = definition.find("parameters"); it2 != definition.end()) {
      parameters = &*it2;
    }
  }
  if (parameters != nullptr) {
    append_json(out, *parameters);
  } else {
    out += "{}";
  }
  out += R"(},"type":"function"})";
}

// A generous guess of the written size: text bytes plus room for escapes and syntax.
// Tool inputs count more because their JSON text is escaped once again.
std::size_t estimate_size(const Json& value, std::size_t weight_percent) {
  switch (value.type()) {
    case Json::value_t::object: {
      // Each key is counted with 4 bytes for its quotes, colon and comma, and 2 bytes cover the
      // braces.
      std::size_t total = 2;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        // The weight grows by half at each "input" level in integer arithmetic: 112 becomes 168,
        // then 252.
        total += key.size() + 4 + estimate_size(item, key == "input" ? weight_percent * 3 / 2 : weight_percent);
      }
      return total;
    }
    case Json::value_t::array: {
      std::size_t total = 2;
      for (const Json& item : value.get_ref<const Json::array_t&>()) total += 1 + estimate_size(item, weight_percent);
      return total;
    }
    case Json::value_t::string:
      // A 100-byte string at weight 112 counts as 112 + 2 = 114.
      return value.get_ref<const std::string&>().size() * weight_percent / 100 + 2;
    default:
      // Numbers, booleans and null count a flat 24 bytes.
      return 24;
  }
}

}  // namespace

ToolAnswers following_tool_answers(const std::vector<Json>& messages, std::size_t index) {
  ToolAnswers answers;
  // Only the unbroken run of tool-answer messages right after index is read; the first other
  // message ends it.
  for (std::size_t i = index + 1; i < messages.size() && is_tool_answer(messages[i]); ++i) {
    const Json& message = messages[i];
    if (text_or_empty(message, "role") == kRoleTool) {
      // A tool message without a string tool_call_id contributes no answer.
      if (const std::string* id = text_field(message, "tool_call_id")) answers.push_back(*id);
      continue;
    }
    // Non-tool roles reaching here are user messages that is_tool_answer already proved to have
    // array content, so the pointer is never null.
    for (const Json& block : *array_content(message)) {
      // A tool_result without an id adds "", which matches a tool_use whose id is also missing.
      if (has_kind(block, "tool_result")) answers.push_back(text_or_empty(block, "tool_use_id"));
    }
  }
  return answers;
}

std::vector<const Json*> filter_answered_tool_calls(const Json& tool_calls, ToolAnswers answers) {
  std::vector<const Json*> kept;
  for (const Json& call : tool_calls) {
    // Calls keep their original order, and each answer is consumed at most once.
    if (take_answer(answers, text_or_empty(call, "id"))) kept.push_back(&call);
  }
  return kept;
}

Result<std::string> build_request_body(std::string_view model_id, const std::vector<Json>& messages,
                                       const std::vector<Json>& tools, std::string_view system_prompt,
                                       std::int32_t max_tokens) {
  try {
    // The system prompt gets an eighth extra for escapes; 4096 covers the fixed syntax, and each
    // message or tool adds 64.
    std::size_t estimate = system_prompt.size() * 9 / 8 + 4096;
    for (const Json& message : messages) estimate += estimate_size(message, 112) + 64;
    for (const Json& definition : tools) estimate += estimate_size(definition, 112) + 64;
    std::string out;
    reserve_large_buffer(out, estimate);
    // Keys in sorted order: max_tokens, messages, model, reasoning_effort, stream, tools.
    out += R"({"max_tokens":)";
    char number[16];
    // The 16-byte buffer holds any int32, which is at most 11 characters.
    out.append(number, std::to_chars(number, number + sizeof number, max_tokens).ptr);
    out += R"(,"messages":[)";
    bool first = true;
    // An empty system prompt adds no system message.
    if (!system_prompt.empty()) {
      out += R"({"content":)";
      append_json_string(out, system_prompt);
      out += R"(,"role":"system"})";
      first = false;
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (!first) out.push_back(',');
      first = false;
      const bool assistant = text_or_empty(messages[i], "role") == kRoleAssistant;
      // Only assistant messages are given the following answers; every other message gets an empty
      // list.
      append_message(out, messages[i], assistant ? following_tool_answers(messages, i) : ToolAnswers{});
    }
    out += R"(],"model":)";
    append_json_string(out, model_id);
    out += R"(,"reasoning_effort":)";
    append_json_string(out, kReasoningEffort);
    out += R"(,"stream":true)";
    // With no tools, the tools key is left out.
    if (!tools.empty()) {
      out += R"(,"tools":[)";
      for (std::size_t i = 0; i < tools.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_tool_definition(out, tools[i]);
      }
      out.push_back(']');
    }
    out.push_back('}');
    return out;
  } catch (const std::exception& e) {
    return make_error(std::string("failed to write the request body: ") + e.what());
  }
}

}  // namespace tavo
