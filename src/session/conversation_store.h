#pragma once
// conversation.jsonl: one compact JSON message per line, in the order appended, with
// an in-memory copy loaded on first use so the file is parsed at most once per run.
//
// One task at a time uses a store (the turn loop and its tool-call phase run one after
// the other; each sub-agent has its own store): the lock guards only the cached list.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tavo {

struct ToolRunResult;

inline constexpr std::string_view kInvalidJsonlError = "invalid JSONL in {} at line {}: {}";

struct ConversationStore {
  std::filesystem::path path;
  // Absent until the first successful load; once present it equals the file's
  // messages in file order.
  std::shared_mutex cache_mutex;
  std::optional<std::vector<Json>> cache;
};

// A store with an absent cache. Creates the parent directories and the empty file when
// the file is missing (an existing file is never truncated).
Result<std::shared_ptr<ConversationStore>> open_conversation_store(const std::filesystem::path& path);

// A copy of the messages. The first call reads and parses the file; a line that is not
// JSON fails with "invalid JSONL in {path} at line {n}: {reason}" (blank lines count in
// the numbering and are skipped) and nothing is cached.
Result<std::vector<Json>> load_messages(ConversationStore& store);

// Appends the message as one line (one write; a failed write leaves the file as it was)
// and then, when the cache is present, to the cache.
Result<void> append_message(ConversationStore& store, const Json& message);

// {"content": text, "role": "user"} through append_message.
Result<void> append_user_message(ConversationStore& store, std::string_view text);

// Rewrites the file (temporary file and rename) so it holds only the last `count`
// messages; nothing happens when there are no more than `count`.
Result<void> keep_last_messages(ConversationStore& store, std::size_t count);

// One {"content", "tool_use_id", "type": "tool_result"} block per result, in order;
// "content" is the result's display text when not empty, else its content.
std::vector<Json> tool_result_blocks(const std::vector<ToolRunResult>& results);

}  // namespace tavo
