/*
 * Keeps a conversation as a JSON Lines file with one message per line, and caches the parsed
 * messages in the store after the first full load. load_messages serves the cache under a shared
 * lock, and otherwise reads and parses the file and then fills the cache. append_message and
 * keep_last_messages change the file first and touch the cache only after the file write
 * succeeded. append_message updates the cache only when one already exists. cache_mutex guards
 * only the cache; file writes happen outside it.
 */
#include "session/conversation_store.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/unicode_space.h"
#include "tools/tool_runner.h"

namespace tavo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRoleKey = "role";
constexpr std::string_view kContentKey = "content";
constexpr std::string_view kRoleUser = "user";
constexpr std::string_view kTypeKey = "type";
constexpr std::string_view kToolResultType = "tool_result";
constexpr std::string_view kToolUseIdKey = "tool_use_id";

// Lines split at line feeds; "\r\n" counts as the break, and a last line without a
// line feed is a line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // For "a\r\nb\n\nc\n" this gives "a", "b", "" and "c". A final line feed adds no empty line,
  // because the loop stops when start reaches the end.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // next differs from end only when a line feed was found, so a trailing '\r' on a last line
    // without a line feed is kept.
    if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

}  // namespace

Result<std::shared_ptr<ConversationStore>> open_conversation_store(const fs::path& path) {
  std::error_code ec;
  // symlink_status makes an existing link, even a dangling one, count as present, so nothing is
  // created through it.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    if (path.has_parent_path()) {
      fs::create_directories(path.parent_path(), ec);
      if (ec) {
        return make_error(fmt::format("cannot create directory {}: {}", path.parent_path().string(), ec.message()));
      }
    }
    auto created = create_file_if_missing(path);
    if (!created.ok()) return make_error(created.error());
  }
  auto store = std::make_shared<ConversationStore>();
  store->path = path;
  return store;
}

Result<std::vector<Json>> load_messages(ConversationStore& store) {
  {
    std::shared_lock lock(store.cache_mutex);
    // Returns a copy of the cache, so callers cannot change it.
    if (store.cache) return *store.cache;
  }
  auto text = read_file(store.path, kSessionLogMaxBytes, LinkPolicy::Refuse);
  if (!text.ok()) return make_error(text.error());

  std::vector<Json> messages;
  // A last line without its line feed is an append cut short; the next append removes it.
  const auto lines = split_lines(whole_lines(text.value()));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Lines that hold only Unicode whitespace are skipped, but they still count in the line
    // numbers used in errors.
    if (trim_unicode_whitespace(lines[i]).empty()) continue;
    auto parsed = parse_json(lines[i]);
    if (!parsed.ok()) {
      // i + 1 turns the index into a one-based line number.
      return make_error(fmt::format(fmt::runtime(kInvalidJsonlError), store.path.string(), i + 1, parsed.error()));
    }
    messages.push_back(std::move(parsed.value()));
  }

  // The cache is filled only after every line parsed, so a parse error leaves no cache and the
  // next load reads the file again.
  std::unique_lock lock(store.cache_mutex);
  store.cache = messages;
  return messages;
}

Result<void> append_message(ConversationStore& store, const Json& message) {
  std::string line;
  std::optional<Json> cleaned;
  try {
    line = message.dump();
  } catch (const Json::exception&) {
    // Invalid UTF-8 inside: store U+FFFD in its place, and cache what the file holds.
    line = dump_json(message);
    // Parsing the replaced text again makes the cache hold exactly what the stored line reads back
    // as.
    auto reparsed = parse_json(line);
    if (!reparsed.ok()) return make_error(reparsed.error());
    cleaned = std::move(reparsed.value());
  }
  auto appended = append_line(store.path, line);
  // When the append fails, the cache is left untouched.
  if (!appended.ok()) return appended;
  std::unique_lock lock(store.cache_mutex);
  // Without a cache, nothing is added here; the next load reads this line from the file.
  if (store.cache) store.cache->push_back(cleaned ? std::move(*cleaned) : message);
  return {};
}

Result<void> append_user_message(ConversationStore& store, std::string_view text) {
  Json message = Json::object();
  message[std::string(kContentKey)] = std::string(text);
  message[std::string(kRoleKey)] = std::string(kRoleUser);
  return append_message(store, message);
}

Result<void> keep_last_messages(ConversationStore& store, std::size_t count) {
  auto loaded = load_messages(store);
  if (!loaded.ok()) return make_error(loaded.error());
  auto& messages = loaded.value();
  // Keeping 10 of 5 messages leaves the file as it is; a count of 0 empties it.
  if (count >= messages.size()) return {};

  // With 10 messages and a count of 3, this copies indices 7 to 9.
  std::vector<Json> kept(messages.end() - static_cast<std::ptrdiff_t>(count), messages.end());
  std::string text;
  for (const Json& message : kept) {
    text += dump_json(message);
    text += '\n';
  }
  // Temporary file and rename: a crash leaves the old conversation or the new one.
  auto written = write_file_atomic(store.path, text);
  if (!written.ok()) return written;
  std::unique_lock lock(store.cache_mutex);
  store.cache = std::move(kept);
  return {};
}

std::vector<Json> tool_result_blocks(const std::vector<ToolRunResult>& results) {
  std::vector<Json> blocks;
  blocks.reserve(results.size());
  for (const ToolRunResult& result : results) {
    Json block = Json::object();
    block[std::string(kTypeKey)] = std::string(kToolResultType);
    block[std::string(kToolUseIdKey)] = result.id;
    // The display text wins over the content whenever the display text is not empty.
    block[std::string(kContentKey)] = result.display.empty() ? result.content : result.display;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace tavo
