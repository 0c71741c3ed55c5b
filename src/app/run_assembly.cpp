/*
 * Builds and runs one session once the command line is parsed: the config file and environment are
 * applied, the sandbox is entered, a JSON-RPC request read from standard input may change the
 * config, and a session name is chosen (given, latest in this project, or new). The session's
 * stores, the progress sink and a RunContext are then set up, the orchestrator thread is started,
 * and one front end drives it: JSON-RPC, the TUI, the REPL, or a one-shot prompt. After the thread
 * starts, every return path drops the orchestrator's sender and joins the thread.
 */
#include "app/run_assembly.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>

#include "agent/orchestrator.h"
#include "app/repl.h"
#include "base/utf8.h"
#include "config/environment.h"
#include "config/session_name.h"
#include "llm/http_client.h"
#include "llm/llm_client.h"
#include "sandbox/sandbox.h"
#include "session/conversation_store.h"
#include "session/event_log.h"
#include "session/run_context.h"
#include "session/session_context.h"
#include "session/session_id.h"
#include "session/session_paths.h"
#include "session/stats_store.h"
#include "tui/input.h"
#include "tui/tui_sink.h"
#include "ui/ui_event.h"
#include "ui/console_sink.h"
#include "ui/replay.h"

namespace tavo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStdinNotUtf8 = "standard input is not valid UTF-8 text";
constexpr std::string_view kOrchestratorGone = "the orchestrator is no longer running";

// Reads standard input to its end in 64 KiB chunks, retrying a read cut short by a signal; the
// whole text must be valid UTF-8, or the run fails.
Result<std::string> read_all_stdin() {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(fmt::format("cannot read standard input: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return make_error(std::string(kStdinNotUtf8));
  return text;
}

// A JSON number without a fraction that fits a signed 64-bit integer.
std::optional<std::int64_t> whole_number(const Json& value) {
  // Only integer JSON numbers count: 3.5 gives nothing, and an unsigned value above the int64
  // maximum, such as 2^63, gives nothing instead of wrapping.
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  return std::nullopt;
}

// Low 32 bits of the number, raised to at least `minimum`.
std::int32_t low_bits(std::int64_t n) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(n)); }

void apply_options(const Json& options, Config& config) {
  // Options can only switch these flags on; false or a non-boolean value leaves what the command
  // line set.
  const auto flag = [&](const char* key, bool& field) {
    auto it = options.find(key);
    if (it != options.end() && it->is_boolean() && it->get<bool>()) field = true;
  };
  flag("disable_bash", config.disable_bash);
  flag("disable_sub_agent", config.disable_sub_agent);
  flag("disable_web", config.disable_web);
  flag("disable_python", config.disable_python);
  if (auto it = options.find("model"); it != options.end() && it->is_string()) {
    config.model = it->get<std::string>();
    config.model_set = true;
  }
  // Keeps the low 32 bits, then raises the result to `minimum`: tool_timeout 3 gives 5, max_turns
  // 4294967301 (2^32 + 5) gives 5, and max_turns 2147483648 wraps to a negative value and becomes
  // 1. The matching *_set flag records that the option was given.
  const auto number = [&](const char* key, std::int32_t& field, bool& set, std::int32_t minimum) {
    auto it = options.find(key);
    if (it == options.end()) return;
    auto n = whole_number(*it);
    if (!n) return;
    field = std::max(low_bits(*n), minimum);
    set = true;
  };
  // With the int32 minimum as floor, max_tokens takes its low 32 bits unchanged.
  number("max_tokens", config.max_tokens, config.max_tokens_set, std::numeric_limits<std::int32_t>::min());
  number("max_turns", config.max_turns, config.max_turns_set, 1);
  number("tool_timeout", config.tool_timeout, config.tool_timeout_set, 5);
  number("sub_agent_timeout", config.sub_agent_timeout, config.sub_agent_timeout_set, 5);
  // Unlike the flags above, verbose is copied either way, so false turns it off.
  if (auto it = options.find("verbose"); it != options.end() && it->is_boolean()) config.verbose = it->get<bool>();
}

// A modification time with nanoseconds; later_than compares seconds first and uses nanoseconds
// only to break a tie.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool later_than(const FileTime& other) const {
    return sec != other.sec ? sec > other.sec : nsec > other.nsec;
  }
};

std::optional<FileTime> modification_time(const fs::path& path) {
  struct stat st {};
  // A failed stat, such as a missing file, gives nullopt so the caller can fall back.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Sends one prompt and waits for it; JSON-RPC and one-shot mode.
Result<RequestEnd> send_and_wait(const Sender<OrchestratorRequest>& sender,
                                 const std::shared_ptr<Channel<OrchestratorRequest>>& channel, std::string prompt) {
  // A closed channel means the orchestrator has stopped taking requests, so an error is returned
  // instead of sending and waiting.
  if (channel->closed()) return make_error(std::string(kOrchestratorGone));
  auto [handle, waiter] = make_completion();
  sender.send(orchestrator_request::Prompt{std::move(prompt), std::move(handle)});
  // Blocks until the orchestrator completes the handle; the RequestEnd says whether the prompt
  // finished.
  return wait_completion(waiter);
}

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Result<std::string> apply_json_rpc_request(std::string_view input, Config& config) {
  auto parsed = parse_json(input);
  // Input that is not JSON is taken as the prompt itself: the text fix it becomes an object whose
  // prompt is fix it.
  Json request = parsed.ok() ? std::move(parsed.value()) : Json{{"prompt", std::string(input)}};
  if (request.is_object()) {
    // Options are applied before the session is looked at, so an options object with max_turns 0
    // sets max_turns to 1, the floor, whatever else the request holds.
    if (auto options = request.find("options"); options != request.end() && options->is_object()) {
      apply_options(*options, config);
    }
  }
  std::optional<std::string> session;
  if (request.is_object()) {
    // A top-level string session_id wins; options.session_id is read only when the top level has
    // none.
    if (auto it = request.find("session_id"); it != request.end() && it->is_string()) {
      session = it->get<std::string>();
    } else if (auto options = request.find("options"); options != request.end() && options->is_object()) {
      if (auto inner = options->find("session_id"); inner != options->end() && inner->is_string()) {
        session = inner->get<std::string>();
      }
    }
  }
  // An empty session_id is ignored, leaving the command line's choice; a non-empty one must pass
  // check_session_name or the run fails.
  if (session && !session->empty()) {
    if (auto valid = check_session_name(*session); !valid.ok()) return make_error(valid.error());
    config.session = *session;
  }
  if (request.is_object()) {
    // A request without a string prompt, JSON arrays and strings included, sends the raw input
    // text as the prompt, quotes and all.
    if (auto it = request.find("prompt"); it != request.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(input);
}

std::optional<std::string> find_latest_session(const fs::path& home, const fs::path& working_dir) {
  const fs::path project = session_root(home) / encode_project_dir(working_dir);
  std::error_code ec;
  // No project directory, or any filesystem error, means there is no session to continue.
  if (!fs::exists(project, ec) || ec) return std::nullopt;
  fs::directory_iterator it(project, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  FileTime best_time;
  // An error while advancing the iterator ends the search with nothing rather than a partial
  // answer.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    // Plain files are skipped; an error checking one entry is cleared so that it only skips that
    // entry.
    if (!it->is_directory(ec) || ec) {
      ec.clear();
      continue;
    }
    const std::string name = sanitize_utf8(it->path().filename().string());
    // A sub-agent's session sits beside its parent's and may be the newest (a run
    // killed while one streamed); it is never the session the user continues.
    if (is_sub_agent_session_id(name)) continue;
    // The events log's time is preferred and the directory's own time is the fallback; an entry
    // with neither is skipped.
    auto time = modification_time(it->path() / "events.jsonl");
    if (!time) time = modification_time(it->path());
    if (!time) continue;
    // Only a strictly later time replaces the best, so on a tie the entry met first is kept;
    // best_time is read only once best is set.
    if (!best || time->later_than(best_time)) {
      best = name;
      best_time = *time;
    }
  }
  if (ec) return std::nullopt;
  return best;
}

std::string choose_session(const Config& config, const fs::path& home, const fs::path& working_dir) {
  // An explicit session name wins over continue_session; continuing when no earlier session is
  // found starts a new one.
  if (!config.session.empty()) return config.session;
  if (config.continue_session) {
    if (auto latest = find_latest_session(home, working_dir)) return *latest;
  }
  return new_session_id();
}

Result<int> assemble_and_run(Config config, const fs::path& working_dir, const std::string& home,
                             const std::vector<std::string>& arguments) {
  if (auto loaded = load_config(config); !loaded.ok()) return make_error(loaded.error());
  if (auto env = apply_env_overrides(config); !env.ok()) return make_error(env.error());
  // Returns only when nothing is to be done (or, inside, once joined with the parent
  // outside); otherwise the sandbox runs under this process, which then ends.
  enter_sandbox(config.sandbox, current_executable(), arguments,
                config.base_url.empty() ? std::string(kDefaultBaseUrl) : config.base_url);

  std::optional<std::string> request_prompt;
  // The request is read and applied before the session is chosen, because it can name the session
  // and change options the rest of the setup reads.
  if (config.json_rpc) {
    auto input = read_all_stdin();
    if (!input.ok()) return make_error(input.error());
    auto prompt = apply_json_rpc_request(*input, config);
    if (!prompt.ok()) return make_error(prompt.error());
    request_prompt = std::move(prompt.value());
  }

  config.session = choose_session(config, home, working_dir);
  const SessionPaths paths = session_paths(home, working_dir, config.session);
  std::error_code ec;
  // Checked before init_session, so it tells whether the events log existed before this run; it
  // decides the session-start entry and the replay below. An error from exists counts as a new
  // session.
  const bool new_session = !fs::exists(paths.events, ec);
  if (auto init = init_session(paths); !init.ok()) return make_error(init.error());

  auto conversation = open_conversation_store(paths.conversation);
  if (!conversation.ok()) return make_error(conversation.error());
  auto stats = load_stats_store(paths.stats);

  const std::string endpoint =
      chat_endpoint(config.base_url.empty() ? std::string(kDefaultBaseUrl) : config.base_url);

  // A run not already marked interactive becomes so only with no prompt and a terminal on standard
  // input; piped input stays one-shot.
  config.interactive = config.interactive || (config.prompt.empty() && ::isatty(STDIN_FILENO));

  auto http = HttpClient::create();
  if (!http.ok()) return make_error(http.error());

  auto session = std::make_shared<const SessionContext>(new_session_context(
      conversation.value(), paths.summary.string(), paths.plan.string(), paths.plan_draft.string(),
      working_dir.string(), home, config.skills, endpoint, config, stats, http.value()));

  ShutdownSignal shutdown;
  // With both --tui and --json-rpc, JSON-RPC mode runs, so it gets the console sink.
  const bool tui_mode = config.tui && !config.json_rpc;
  std::shared_ptr<Channel<UiEvent>> ui_channel;
  Sender<UiEvent> ui_sender;
  std::shared_ptr<ProgressSink> sink;
  if (tui_mode) {
    ui_channel = std::make_shared<Channel<UiEvent>>();
    ui_sender = Sender<UiEvent>(ui_channel);
    sink = std::make_shared<TuiSink>(ui_sender);
    // The UI owns the screen: event lines are not echoed to standard output.
    config.stream_json = false;
  } else {
    sink = std::make_shared<ConsoleSink>(config.interactive, config.stream_json);
  }

  auto run = std::make_shared<RunContext>();
  run->config = config;
  run->root = working_dir;
  run->home = home;
  run->endpoint = endpoint;
  run->events = paths.events;
  run->summary = paths.summary;
  run->plan = paths.plan;
  run->plan_draft = paths.plan_draft;
  run->tool_result_max_bytes = config.tool_result_max_bytes;
  run->file_write_max_bytes = config.file_write_max_bytes;
  run->tool_timeout = config.tool_timeout;
  run->sub_agent_timeout = config.sub_agent_timeout;
  run->disable_bash = config.disable_bash;
  run->disable_sub_agent = config.disable_sub_agent;
  run->disable_web = config.disable_web;
  run->disable_python = config.disable_python;
  run->conversation = conversation.value();
  run->stats = stats;
  run->session = session;
  run->shutdown = shutdown;
  run->sink = sink;
  // A fresh interrupt flag, handed to run_tui or run_repl below and set at the end before
  // shutdown.
  run->interrupt = make_interrupt_flag();
  run->ui_sender = ui_sender;

  auto http_client = http.value();
  // Every provider the orchestrator asks for shares the one HTTP client captured here.
  ProviderFactory make_provider = [http_client](const std::string& model_id, const std::string& api_key,
                                                const std::string& url) -> Result<std::shared_ptr<LlmProvider>> {
    return std::shared_ptr<LlmProvider>(std::make_shared<LlmClient>(model_id, url, api_key, http_client));
  };
  NewOrchestrator created = new_orchestrator(run, std::move(make_provider));
  Sender<OrchestratorRequest> sender = std::move(created.sender);
  // Kept so send_and_wait can see whether the orchestrator has closed its channel.
  auto channel = created.state.requests;
  std::thread orchestrator = spawn_orchestrator(std::move(created.state));
  // Ends the orchestrator on every way out of this function, the error ones included.
  struct Joiner {
    std::thread& thread;
    Sender<OrchestratorRequest>& sender;
    ~Joiner() {
      // The sender is held by reference, so this drops whatever `sender` holds at that moment;
      // dropping it before the join lets the orchestrator's wait on its channel end.
      sender = Sender<OrchestratorRequest>();
      if (thread.joinable()) thread.join();
    }
  } joiner{orchestrator, sender};

  // Only a new session gets its start entry in the events log.
  if (new_session) log_session_start(*run, config.session);

  // One-shot and JSON-RPC runs tell a prompt that did not finish by their status.
  int status = kExitSuccess;
  if (config.json_rpc) {
    auto sent = send_and_wait(sender, channel, *request_prompt);
    if (!sent.ok()) return make_error(sent.error());
    const bool finished = sent.value() == RequestEnd::Finished;
    // JSON-RPC output always ends with one turn-end line; an unfinished prompt gets the error line
    // and exit status 1.
    write_stdout(finished ? kTurnEndLine : kTurnEndErrorLine);
    if (!finished) status = kExitFailure;
  } else if (tui_mode) {
    // A TUI failure is reported on standard error but leaves the exit status at success; the
    // shutdown steps below still run.
    if (auto tui = run_tui(*ui_channel, sender, paths.events, run->interrupt); !tui.ok()) {
      std::fputs(fmt::format(fmt::runtime(kTuiErrorFormat), tui.error()).c_str(), stderr);
    }
  } else if (config.interactive) {
    sink->show_info(kInteractiveNotice);
    // Continuing a session replays its events before the first prompt.
    if (!new_session) replay_session(paths.events);
    const fs::path history = fs::path(home) / ".tavo" / "history";
    // The history file lives under home/.tavo; the directory is created first so saving can
    // succeed on a first run.
    fs::create_directories(history.parent_path(), ec);
    // The REPL gets the run's only sender, so its drop on return closes the orchestrator's
    // channel; `sender` is reset so that Joiner and the steps below hold an empty one.
    Sender<OrchestratorRequest> repl_sender = std::move(sender);
    sender = Sender<OrchestratorRequest>();
    auto repl = run_repl(history, std::move(repl_sender), shutdown, run->interrupt);
    // A reader that broke down ends the run at once; its dropped sender ends the orchestrator.
    if (!repl.ok()) return make_error(repl.error());
  } else {
    std::string prompt = config.prompt;
    // With no prompt given, the whole of standard input is the prompt.
    if (prompt.empty()) {
      auto input = read_all_stdin();
      if (!input.ok()) return make_error(input.error());
      prompt = std::move(input.value());
    }
    auto sent = send_and_wait(sender, channel, std::move(prompt));
    if (!sent.ok()) return make_error(sent.error());
    // A one-shot prompt that did not finish gives exit status 1, with no extra output.
    if (sent.value() != RequestEnd::Finished) status = kExitFailure;
  }

  // Leaving while a prompt still runs (Esc in the UI, end of input) stops it as Ctrl+C
  // does: a running command is ended at once instead of being waited for.
  run->interrupt->store(true, std::memory_order_release);
  // Shutdown is fired after the front end returns, whichever branch ran.
  shutdown.fire();
  sender = Sender<OrchestratorRequest>();  // wakes the orchestrator's wait on its channel at once
  // Joined here so the resume line comes after the orchestrator has ended; Joiner then finds the
  // thread not joinable and only resets the sender.
  if (orchestrator.joinable()) orchestrator.join();
  // Printed on standard error, with the session name, on every path that reaches the end.
  std::fputs(fmt::format(fmt::runtime(kResumeFormat), config.session).c_str(), stderr);
  std::fflush(stderr);
  return status;
}

}  // namespace tavo
