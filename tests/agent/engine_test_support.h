/*
 * In-process rig for driving the agent engine in tests, with no real model or network.
 * FakeProvider answers each chat call with the next queued ScriptedAnswer and records the request
 * it received. It sends the answer's events at once, from a feeder thread when spacing is set, or
 * keeps the sender when hold_open asks. RecordingSink turns each progress callback into one
 * prefixed text line. LoopbackServer replies to each HTTP request with the next queued status and
 * body, and keeps the request bodies. EngineSession builds a temporary session whose config and
 * endpoint point at its own server, wires the sink into a RunContext, and reads back the JSONL and
 * stats files the engine writes.
 */
#pragma once
// In-process test rig for the agent engine: a scripted model provider, a recording
// progress sink, a loopback HTTP server for the compaction's summary request, and a
// session in a temporary directory with its run context.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/json.h"
#include "config/config.h"
#include "llm/http_client.h"
#include "llm/llm_provider.h"
#include "llm/tool_use.h"
#include "session/conversation_store.h"
#include "session/model_tier.h"
#include "session/run_context.h"
#include "session/session_context.h"
#include "session/session_paths.h"
#include "session/stats_store.h"
#include "sse/stream_event.h"
#include "tools/prompt_cache.h"
#include "ui/progress_sink.h"

namespace tavo::test {

// ---------------------------------------------------------------------------------------
// Scripted answers.

inline ToolUse tool_call(const std::string& name, const std::string& id, const Json& input) {
  // The JSON goes through the same parser the engine uses, so the call gets its typed input; when
  // parsing is rejected, the raw Json is kept in a bare ToolUse so tests can still script calls
  // the parser refuses.
  Result<ToolUse> parsed = parse_tool_input(name, id, dump_json(input));
  if (!parsed.ok()) {
    ToolUse fallback;
    fallback.id = id;
    fallback.name = name;
    fallback.input = input;
    return fallback;
  }
  return parsed.value();
}

inline stream_event::Usage usage(std::uint64_t input, std::uint64_t output) {
  // Only the input and output counts are set; the last two fields stay zero.
  return stream_event::Usage{input, output, 0, 0};
}

struct ScriptedAnswer {
  std::vector<StreamEvent> events;
  // The chat request itself fails with this text.
  std::optional<std::string> chat_error;
  // The stream stays open after the events until the reader drops it.
  bool hold_open = false;
  // Events are sent by a streaming thread, this far apart.
  std::chrono::milliseconds spacing{0};
};

inline ScriptedAnswer text_answer(const std::string& text, std::uint64_t input = 100, std::uint64_t output = 10,
                                  const std::string& stop = "stop") {
  ScriptedAnswer answer;
  // For example, text_answer("hi") yields three events in order: Text "hi", Usage{100, 10, 0, 0},
  // Stop "stop".
  answer.events = {stream_event::Text{text}, usage(input, output), stream_event::Stop{stop}};
  return answer;
}

inline ScriptedAnswer tool_answer(std::vector<ToolUse> calls, std::uint64_t input = 100, std::uint64_t output = 10,
                                  const std::string& stop = "tool_calls") {
  ScriptedAnswer answer;
  // Each call becomes its own event ahead of usage and stop; an empty vector yields only usage and
  // a "tool_calls" stop.
  for (ToolUse& call : calls) answer.events.emplace_back(std::move(call));
  answer.events.emplace_back(usage(input, output));
  answer.events.emplace_back(stream_event::Stop{stop});
  return answer;
}

// What one chat call received.
struct ChatCall {
  std::vector<Json> messages;
  std::vector<Json> tools;
  std::string system_prompt;
};

// A model provider that plays back scripted answers, one per chat call.
class FakeProvider : public LlmProvider {
 public:
  explicit FakeProvider(std::string model_id = std::string(kFlashModelId)) : model_id_(std::move(model_id)) {}
  // Held senders are cleared under the lock, so held-open streams end, and the feeders are moved
  // out; they are joined after the lock is released, which waits for every spaced answer to finish
  // sending.
  ~FakeProvider() override {
    std::vector<std::thread> feeders;
    {
      std::lock_guard lock(mutex_);
      feeders.swap(feeders_);
      held_.clear();
    }
    for (std::thread& t : feeders) t.join();
  }

  // Answers are consumed first in, first out, one per chat call, so push them in the order the
  // engine will ask.
  void push(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }

  // Returns a copy taken under the lock, so tests can inspect it while engine threads may still be
  // calling chat.
  std::vector<ChatCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t call_count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // Closes the answers held open, so that a reader that missed its stop still ends.
  void release_held() {
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  // How many streams were dropped by their reader.
  int closed_streams() const { return closed_->load(); }

  std::string model() const override { return model_id_; }

  Result<ChatStream> chat(const RunContext&, const std::vector<Json>& messages, const std::vector<Json>& tools,
                          const std::string& system_prompt) override {
    ScriptedAnswer answer;
    {
      std::lock_guard lock(mutex_);
      // The call is recorded before the queue is checked, so calls that get no answer or a
      // chat_error still show up in calls() and call_count().
      calls_.push_back(ChatCall{messages, tools, system_prompt});
      if (answers_.empty()) return make_error("no scripted answer left");
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
    // A chat_error returns before any stream exists, so it never reaches the closed-stream
    // counter.
    if (answer.chat_error) return make_error(*answer.chat_error);
    // The close callback holds its own copy of the shared counter, so a stream closed after the
    // provider is gone still has a live counter.
    auto closed = closed_;
    auto [sender, stream] = make_chat_stream([closed] { closed->fetch_add(1); });
    // With spacing, the stream is returned at once and a feeder thread sleeps before every event,
    // the first one included; three events 50 ms apart finish about 150 ms after the call.
    if (answer.spacing.count() > 0) {
      std::lock_guard lock(mutex_);
      // The thread owns the sender, so hold_open has no effect here: the sender goes away when the
      // thread finishes; the thread is stored under the lock so the destructor can join it.
      feeders_.emplace_back([sender = std::move(sender), answer = std::move(answer)]() mutable {
        for (StreamEvent& event : answer.events) {
          std::this_thread::sleep_for(answer.spacing);
          sender.send(std::move(event));
        }
      });
      return std::move(stream);
    }
    // Without spacing every event is queued before the stream is returned; unless hold_open moves
    // the sender into held_, it is destroyed when chat returns.
    for (StreamEvent& event : answer.events) sender.send(std::move(event));
    if (answer.hold_open) {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(sender));
    }
    return std::move(stream);
  }

 private:
  std::string model_id_;
  mutable std::mutex mutex_;
  std::deque<ScriptedAnswer> answers_;
  std::vector<ChatCall> calls_;
  std::vector<std::thread> feeders_;
  std::vector<Sender<StreamEvent>> held_;
  std::shared_ptr<std::atomic<int>> closed_ = std::make_shared<std::atomic<int>>(0);
};

// ---------------------------------------------------------------------------------------
// A sink that records every call as one line of text.

class RecordingSink : public ProgressSink {
 public:
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that start with `prefix`, without it.
  std::vector<std::string> with_prefix(const std::string& prefix) const {
    // rfind(prefix, 0) == 0 is a starts-with test; for example, the line "tool_call:Read|a.txt"
    // with prefix "tool_call:" gives "Read|a.txt".
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }
  std::vector<StatusSnapshot> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  // Called from the sink on show_tool_result (tests use it to act mid-batch).
  std::function<void()> on_tool_result;

  void show_thinking(std::string_view t) override { add("thinking:", t); }
  void show_text(std::string_view t) override { add("text:", t); }
  // Name and summary are joined with '|', so a test can split on the first bar.
  void show_tool_call(std::string_view n, std::string_view s) override { add("tool_call:", std::string(n) + "|" + std::string(s)); }
  void show_tool_output(std::string_view n, std::string_view o) override { add("tool_output:", std::string(n) + "|" + std::string(o)); }
  void show_tool_result(const ToolResultView& r) override {
    // Recorded as name|id|digest; the callback runs after add has released the lock, so it may
    // call lines() without blocking.
    add("tool_result:", std::string(r.tool_name) + "|" + std::string(r.tool_use_id) + "|" + std::string(r.digest));
    if (on_tool_result) on_tool_result();
  }
  // Markers with no payload record the bare prefix, so with_prefix("turn_end") yields an empty
  // string per turn end.
  void show_turn_end() override { add("turn_end", ""); }
  void show_error(std::string_view m) override { add("error:", m); }
  void show_retry() override { add("retry", ""); }
  void show_info(std::string_view m) override { add("info:", m); }
  void show_status(std::string_view label, const StatusSnapshot& s) override {
    // The label line and the snapshot are stored under one lock, so the i-th "status:" line
    // matches statuses()[i].
    std::lock_guard lock(mutex_);
    lines_.push_back("status:" + std::string(label));
    statuses_.push_back(s);
  }
  // Sub-agent and prompt callbacks are accepted but leave no line.
  void show_sub_agent_status(std::string_view, std::string_view, std::uint64_t, std::uint64_t) override {}
  void show_sub_agent_report(std::string_view, std::string_view, std::string_view, std::string_view, std::uint64_t,
                             std::uint64_t) override {}
  void show_prompt() override {}
  void clear_prompt_line() override {}

 private:
  // Every recording callback except show_status goes through this one lock, so lines from engine
  // threads never interleave mid-line.
  void add(const char* prefix, std::string_view text) {
    std::lock_guard lock(mutex_);
    lines_.push_back(prefix + std::string(text));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<StatusSnapshot> statuses_;
};

// ---------------------------------------------------------------------------------------
// A loopback HTTP server answering each request with the next queued response.

class LoopbackServer {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back; the
  // serving thread starts last, after fd_ and port_ are set.
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is checked between polls, so the join waits at most about one 20 ms poll while idle; the
  // socket closes only after the thread has ended.
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // handle never reads the request line, so any path gets the same queued response.
  std::string endpoint() const { return base_url() + "/chat/completions"; }

  // Responses are used in push order, one per request; status defaults to 200.
  void push(std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    responses_.push_back({status, std::move(body)});
  }
  // Bodies are in arrival order and include requests answered with the 500 fallback.
  std::vector<std::string> request_bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  // Clients are served one at a time: each is accepted, answered and closed on this thread before
  // the next accept.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout makes the loop recheck stop_ even when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }
  void handle(int client) {
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    std::size_t content_length = 0;
    for (;;) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      // If the client closes or fails before a full request arrives, no body is recorded and no
      // response is used.
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          std::string lower = data.substr(0, header_end);
          // A lowercased copy makes the header match in any casing; 15 is the length of
          // "content-length:", and strtoul skips the spaces after it, so "Content-Length: 42"
          // gives 42, and with no header the length stays 0.
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          const std::size_t at = lower.find("content-length:");
          if (at != std::string::npos) content_length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
        }
      }
      // Reading stops once the headers, the blank line and the body have arrived; with headers
      // ending at offset 100 and length 42, that is 146 bytes.
      if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    }
    std::pair<int, std::string> response{500, "no scripted response"};
    {
      std::lock_guard lock(mutex_);
      // Only content_length bytes after the blank line are kept as the body.
      bodies_.push_back(data.substr(header_end + 4, content_length));
      if (!responses_.empty()) {
        response = std::move(responses_.front());
        responses_.pop_front();
      }
    }
    // The reason phrase is a fixed "X"; Content-Length matches the body exactly, and Connection:
    // close matches the socket being closed after one reply.
    std::string out = "HTTP/1.1 " + std::to_string(response.first) +
                      " X\r\nContent-Type: text/event-stream\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(response.second.size()) + "\r\n\r\n" + response.second;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE; the loop
      // repeats because send may write only part of the reply.
      const ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::deque<std::pair<int, std::string>> responses_;
  std::vector<std::string> bodies_;
};

// The server-sent body of a summary answer.
inline std::string sse_summary(const std::string& text, std::uint64_t prompt_tokens = 500,
                               std::uint64_t completion_tokens = 50) {
  // The body is chat-completions style SSE: a delta chunk with the text, a final chunk with
  // finish_reason "stop" and the usage counts, then "[DONE]", each followed by a blank line.
  Json chunk = {{"choices", Json::array({Json{{"delta", Json{{"content", text}}}}})}};
  Json last = {{"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", "stop"}}})},
               {"usage", Json{{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}}}};
  return "data: " + dump_json(chunk) + "\n\ndata: " + dump_json(last) + "\n\ndata: [DONE]\n\n";
}

// ---------------------------------------------------------------------------------------
// A session in a temporary directory.

inline std::vector<Json> read_jsonl(const std::filesystem::path& path) {
  // Blank lines are skipped, and lines that fail to parse are kept as a Json string of the raw
  // text; a missing file yields an empty vector.
  std::vector<Json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Result<Json> parsed = parse_json(line);
    out.push_back(parsed.ok() ? parsed.value() : Json(line));
  }
  return out;
}

inline std::string slurp(const std::filesystem::path& path) {
  // Any read failure gives an empty string, which stats_json then turns into an empty Json.
  Result<std::string> text = read_file(path);
  return text.ok() ? text.value() : std::string();
}

class EngineSession {
 public:
  explicit EngineSession(std::function<void(Config&)> adjust = {}) {
    // mkdtemp replaces the XXXXXX in place with unique characters, and base_ copies the result;
    // work and home are sibling folders under it.
    char pattern[] = "/tmp/tavo-engine-XXXXXX";
    base_ = ::mkdtemp(pattern);
    work_ = base_ / "work";
    home_ = base_ / "home";
    std::filesystem::create_directories(work_);
    std::filesystem::create_directories(home_);
    // A fixed session id keeps the session file names the same in every run.
    paths_ = session_paths(home_, work_, "20240101-000000-abcd");
    (void)init_session(paths_);

    // server_ is a member built before this body runs, so its port is known here; adjust runs
    // after these defaults, so a test can override any of them.
    Config config = default_config();
    config.model = "flash";
    config.api_key = "test-key";
    config.base_url = server_.base_url();
    if (adjust) adjust(config);

    sink_ = std::make_shared<RecordingSink>();
    auto run = std::make_shared<RunContext>();
    run->config = config;
    run->root = work_;
    run->home = home_;
    run->endpoint = server_.endpoint();
    run->events = paths_.events;
    run->summary = paths_.summary;
    run->plan = paths_.plan;
    run->plan_draft = paths_.plan_draft;
    // Limits and switches are copied from the adjusted config, so a test's adjust reaches the run
    // as well as run->config.
    run->tool_result_max_bytes = config.tool_result_max_bytes;
    run->file_write_max_bytes = config.file_write_max_bytes;
    run->tool_timeout = config.tool_timeout;
    run->sub_agent_timeout = config.sub_agent_timeout;
    run->disable_bash = config.disable_bash;
    run->disable_sub_agent = config.disable_sub_agent;
    run->disable_web = config.disable_web;
    run->disable_python = config.disable_python;
    run->conversation = open_conversation_store(paths_.conversation).value();
    run->stats = load_stats_store(paths_.stats);
    // If the client cannot be created, the session context gets nullptr instead of one.
    Result<std::shared_ptr<HttpClient>> http = HttpClient::create();
    // The session context shares the run's conversation store and stats object, so writes through
    // either appear in conversation() and stats_json() once saved.
    run->session = std::make_shared<const SessionContext>(new_session_context(
        run->conversation, paths_.summary.string(), paths_.plan.string(), paths_.plan_draft.string(), work_.string(),
        home_.string(), {}, server_.endpoint(), config, run->stats, http.ok() ? http.value() : nullptr));
    run->sink = sink_;
    run_ = std::move(run);
  }
  // The folder is removed in the destructor body, before the members are destroyed, so run_ and
  // server_ are still alive at that point.
  ~EngineSession() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  std::shared_ptr<RunContext> run() const { return run_; }
  RecordingSink& sink() const { return *sink_; }
  LoopbackServer& server() { return server_; }
  const SessionPaths& paths() const { return paths_; }
  const std::filesystem::path& work() const { return work_; }

  // Each call reads the file again, so results reflect the engine's latest writes.
  std::vector<Json> events() const { return read_jsonl(paths_.events); }
  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    // An event with no "type" gives an empty string.
    for (const Json& e : events()) out.push_back(e.value("type", std::string()));
    return out;
  }
  std::vector<Json> events_of(const std::string& type) const {
    std::vector<Json> out;
    for (const Json& e : events()) {
      if (e.value("type", std::string()) == type) out.push_back(e);
    }
    return out;
  }
  std::vector<Json> conversation() const { return read_jsonl(paths_.conversation); }
  Json stats_json() const {
    Result<Json> parsed = parse_json(slurp(paths_.stats));
    return parsed.ok() ? parsed.value() : Json();
  }

  // Puts `count` user/assistant exchanges into the conversation.
  void seed_conversation(int count, std::size_t text_bytes = 40) {
    // Each exchange appends a user message "question i" and an assistant message with an empty
    // thinking block and text_bytes 'a' characters, so count 3 adds six messages.
    for (int i = 0; i < count; ++i) {
      (void)append_user_message(*run_->conversation, "question " + std::to_string(i));
      Json content = Json::array({Json{{"type", "thinking"}, {"thinking", ""}},
                                  Json{{"type", "text"}, {"text", std::string(text_bytes, 'a')}}});
      (void)append_message(*run_->conversation, Json{{"role", "assistant"}, {"content", content}});
    }
  }
  // Fills the run's prompt cache so that requests need no system-prompt build.
  void prime_prompt_cache(const std::string& system_prompt = "SYSTEM PROMPT",
                          std::vector<Json> tools = {Json{{"name", "Read"}}}) {
    std::lock_guard lock(run_->prompt_cache.mutex);
    // The fingerprint is computed from the same prompt and tools, under the cache's mutex.
    run_->prompt_cache.entry =
        PromptCacheEntry{system_prompt, tools, prompt_fingerprint(system_prompt, tools)};
  }
  bool prompt_cache_filled() const {
    std::lock_guard lock(run_->prompt_cache.mutex);
    return run_->prompt_cache.entry.has_value();
  }
  void set_context_tokens(std::uint64_t tokens) {
    // Only the in-memory value changes; nothing is written to the stats file here.
    std::unique_lock lock(run_->stats->mutex);
    run_->stats->stats.current_context_tokens = tokens;
  }

 private:
  std::filesystem::path base_;
  std::filesystem::path work_;
  std::filesystem::path home_;
  SessionPaths paths_;
  LoopbackServer server_;
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<RunContext> run_;
};

}  // namespace tavo::test
