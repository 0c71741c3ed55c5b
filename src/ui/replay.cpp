/*
 * Prints the recent part of a stored session log back to the terminal. events_to_replay reads the
 * log, parses one JSON value per line and cuts the list so it starts at the tenth-last user input.
 * replay_session feeds each object to a Replayer, which prints it in the console sink's colours.
 * The Replayer tracks the last character and whether a thinking block is open, so later text and
 * tool lines begin on a new line. format_tool_input flattens an event's input object into a string
 * map for summarize_tool_call.
 */
#include "ui/replay.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <vector>

#include "agent/tool_call_phase.h"
#include "base/file_io.h"
#include "base/utf8.h"
#include "session/text_truncate.h"

namespace tavo {

namespace {

constexpr const char* kThinkingFormat = "\x1b[90m{}\x1b[0m";
constexpr const char* kToolCallFormat = "\x1b[33m[tool] {}\x1b[0m\n";
constexpr const char* kUserFormat = "\x1b[32m> {}\x1b[0m\n";
constexpr const char* kErrorFormat = "\x1b[31mError: {}\x1b[0m\n";
// How many of the newest user inputs are replayed. The next two limits cap the printed part of a
// tool result and of a user line.
constexpr std::size_t kReplayedPrompts = 10;
constexpr std::size_t kResultLimit = 200;
constexpr std::size_t kUserLineLimit = 77;

// A missing or non-string key yields an empty string, so oddly shaped events print empty content
// instead of failing.
std::string string_field(const Json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Text without a line feed comes back whole, because find returns npos.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class Replayer {
 public:
  Replayer(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

  void event(const Json& e) {
    auto type_it = e.find("type");
    // Events with no string type, or with a type not handled below, print nothing.
    if (type_it == e.end() || !type_it->is_string()) return;
    const std::string& type = type_it->get_ref<const std::string&>();
    if (type == "thinking") {
      const std::string content = string_field(e, "content");
      write(out_, fmt::format(kThinkingFormat, content));
      if (!content.empty()) last_char_ = content.back();
      in_reasoning_ = true;
    } else if (type == "text") {
      ensure_line_start();
      const std::string content = string_field(e, "content");
      write(out_, content);
      if (!content.empty()) last_char_ = content.back();
      in_reasoning_ = false;
    } else if (type == "tool_call") {
      ensure_line_start();
      write(out_, fmt::format(kToolCallFormat, format_tool_input(string_field(e, "name"), e)));
      line_done();
    } else if (type == "tool_result") {
      ensure_line_start();
      const std::string name = string_field(e, "name");
      const std::string content = string_field(e, "content");
      // Read, Edit and Write results show only their first line. Other tools' results are cut to
      // kResultLimit by truncate_with_ellipsis.
      const std::string shown = (name == "Read" || name == "Edit" || name == "Write")
                                    ? first_line(content)
                                    : truncate_with_ellipsis(content, kResultLimit);
      if (!shown.empty()) {
        write(out_, shown + "\n");
        last_char_ = '\n';
      }
      in_reasoning_ = false;
    } else if (type == "user_input" || type == "user_message") {
      ensure_line_start();
      auto it = e.find("content");
      if (it != e.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        // User input goes to the error stream as its first line, cut to kUserLineLimit. Empty
        // input prints nothing but still closes the line.
        write(err_, fmt::format(kUserFormat,
                                truncate_with_ellipsis(first_line(it->get<std::string>()), kUserLineLimit)));
      }
      line_done();
    } else if (type == "error") {
      ensure_line_start();
      write(err_, fmt::format(kErrorFormat, string_field(e, "message")));
      line_done();
    } else if (type == "assistant_message") {
      ensure_line_start();
      const std::string text = string_field(e, "text");
      if (!text.empty()) write(out_, text);
      auto calls = e.find("tool_calls");
      if (calls != e.end() && calls->is_array()) {
        for (const auto& call : *calls) {
          const std::string name = call.is_object() ? string_field(call, "name") : std::string();
          // Each stored tool call gets its own tool line after the message text.
          write(out_, fmt::format(kToolCallFormat, format_tool_input(name, call)));
        }
      }
      line_done();
    }
  }

  void finish() {
    ensure_line_start();
    write(out_, "\n");
  }

 private:
  void ensure_line_start() {
    // Only an open thinking block that did not end in a line feed gets a break; answer text ending
    // mid-line is left as is.
    if (in_reasoning_ && last_char_ != '\n') {
      write(out_, "\n");
      last_char_ = '\n';
    }
  }
  void line_done() {
    last_char_ = '\n';
    in_reasoning_ = false;
  }
  static void write(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
  }

  std::FILE* out_;
  std::FILE* err_;
  char last_char_ = '\n';
  bool in_reasoning_ = false;
};

}  // namespace

std::string format_tool_input(std::string_view tool_name, const Json& object) {
  std::map<std::string, std::string> args;
  if (object.is_object()) {
    auto it = object.find("input");
    if (it != object.end() && it->is_object()) {
      for (const auto& [key, value] : it->items()) {
        // Non-string values are serialised with dump_json. The std::map orders keys
        // alphabetically, and a missing or non-object input gives an empty map.
        args[key] = value.is_string() ? value.get<std::string>() : dump_json(value);
      }
    }
  }
  return summarize_tool_call(tool_name, args);
}

void replay_session(const std::filesystem::path& events_path) { replay_session(events_path, stdout, stderr); }

std::vector<Json> events_to_replay(const std::filesystem::path& events_path) {
  auto read = read_file(events_path, kSessionLogMaxBytes, LinkPolicy::Refuse);
  // Any read failure yields an empty list, so the replay prints nothing.
  if (!read.ok()) return {};
  // A last line without its line feed is an append cut short: it is left out.
  const std::string_view text = whole_lines(*read);
  if (!is_valid_utf8(text)) return {};

  std::vector<Json> events;
  std::vector<std::size_t> prompts;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A trailing CR is dropped from each line; blank and unparsable lines are skipped without
    // ending the scan.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) continue;
    auto parsed = parse_json(line);
    if (!parsed.ok()) continue;
    if (parsed->is_object()) {
      auto type = parsed->find("type");
      if (type != parsed->end() && type->is_string() &&
          (*type == "user_input" || *type == "user_message")) {
        // The index is taken before the push, so it is the prompt's position in events.
        prompts.push_back(events.size());
      }
    }
    events.push_back(std::move(parsed.value()));
  }
  if (prompts.empty()) return {};
  // With 12 prompts, start is prompts[2], the tenth-last; with 4 prompts it is the first. Either
  // way, events before the first user input are dropped.
  const std::size_t start =
      prompts.size() >= kReplayedPrompts ? prompts[prompts.size() - kReplayedPrompts] : prompts.front();
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(start));
  return events;
}

void replay_session(const std::filesystem::path& events_path, std::FILE* out, std::FILE* err) {
  const std::vector<Json> events = events_to_replay(events_path);
  if (events.empty()) return;
  Replayer replayer(out, err);
  for (const Json& event : events) {
    // Non-object JSON values survive events_to_replay but are skipped here.
    if (event.is_object()) replayer.event(event);
  }
  replayer.finish();
}

}  // namespace tavo
