/*
 * Turns the session's event log into the transcript the terminal UI starts with. Each object event
 * from events_to_replay goes through TranscriptReplayer::event in log order. Consecutive text or
 * thinking pieces of one kind are joined in a buffer. Any error, tool call, tool result or user
 * input first closes that buffer into one entry. finish closes the last buffer and hands back the
 * entries.
 */
#include "tui/replay.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "session/text_truncate.h"
#include "ui/replay.h"

namespace tavo {

namespace {

constexpr std::string_view kToolCallFormat = "[tool] {}";
constexpr std::string_view kErrorFormat = "Error: {}";
constexpr std::string_view kUserFormat = "> {}";
// User input is cut to its first line and then limited to this length by truncate_with_ellipsis.
constexpr std::size_t kUserLineLimit = 77;

// Gives empty text when the key is missing or not a string, so a malformed event yields empty
// fields rather than an error.
std::string string_field(const Json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

class TranscriptReplayer {
 public:
  void event(const Json& e) {
    const std::string type = string_field(e, "type");
    if (type == "text") {
      piece(EntryKind::Assistant, string_field(e, "content"));
    } else if (type == "thinking") {
      piece(EntryKind::Thinking, string_field(e, "content"));
    } else if (type == "error") {
      close_buffer();
      entries_.emplace_back(fmt::format(fmt::runtime(kErrorFormat), string_field(e, "message")), EntryKind::Error);
    } else if (type == "tool_call") {
      close_buffer();
      const std::string name = string_field(e, "name");
      const std::string summary = format_tool_input(name, e);
      entries_.emplace_back(fmt::format(fmt::runtime(kToolCallFormat), summary.empty() ? name : summary),
                            EntryKind::ToolCall);
    } else if (type == "tool_result") {
      // A tool result adds no entry; it only ends the running text or thinking piece, so text
      // after a tool call becomes a new entry.
      close_buffer();
    } else if (type == "user_message" || type == "user_input") {
      close_buffer();
      const std::string content = string_field(e, "content");
      // For example, "fix it\nmore" becomes "> fix it"; content whose first line is empty adds no
      // entry.
      const std::string line = truncate_with_ellipsis(content.substr(0, content.find('\n')), kUserLineLimit);
      if (!line.empty()) entries_.emplace_back(fmt::format(fmt::runtime(kUserFormat), line), EntryKind::UserInput);
    }
  }

  std::vector<TranscriptEntry> finish() {
    close_buffer();
    return std::move(entries_);
  }

 private:
  // A change of kind, such as thinking followed by text, closes the thinking entry before the text
  // starts a new buffer.
  void piece(EntryKind kind, const std::string& content) {
    if (kind_ != kind) close_buffer();
    buffer_ += content;
    kind_ = kind;
  }
  void close_buffer() {
    // exchange moves the joined text into the entry and leaves the buffer empty; an empty buffer
    // adds nothing. kind_ stays set, so the next piece of the same kind starts a fresh buffer.
    if (!buffer_.empty() && kind_) entries_.emplace_back(std::exchange(buffer_, std::string()), *kind_);
    buffer_.clear();
  }

  std::vector<TranscriptEntry> entries_;
  std::string buffer_;
  std::optional<EntryKind> kind_;
};

}  // namespace

std::vector<TranscriptEntry> replay_transcript(const std::filesystem::path& events_path) {
  TranscriptReplayer replayer;
  for (const Json& event : events_to_replay(events_path)) {
    // Events that are not JSON objects are skipped.
    if (event.is_object()) replayer.event(event);
  }
  return replayer.finish();
}

}  // namespace tavo
