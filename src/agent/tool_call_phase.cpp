#include "agent/tool_call_phase.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/agent_state.h"
#include "agent/belief.h"
#include "agent/plan_actions.h"
#include "agent/recovery_guard.h"
#include "agent/repeat_detector.h"
#include "agent/sub_coordinator.h"
#include "agent/tool_signals.h"
#include "base/json.h"
#include "llm/llm_provider.h"
#include "repair/repair.h"
#include "session/conversation_store.h"
#include "session/event_log.h"
#include "session/model_tier.h"
#include "session/run_context.h"
#include "session/signal_mode.h"
#include "session/text_truncate.h"
#include "tools/tool_registry.h"
#include "tools/workspace_path.h"
#include "ui/status.h"

namespace tavo {

namespace {

constexpr std::string_view kSuppressedResult = "Error: {}";
constexpr std::string_view kToolTaskFailed = "tool task ended without a result: {}";
constexpr std::size_t kDigestLimit = 200;
constexpr std::size_t kBashSummaryChars = 80;
constexpr std::size_t kBashSummaryKeep = 77;

// Tools whose cut-off arguments could write a truncated file or run a truncated command.
constexpr std::string_view kCutOffGuardedTools[] = {"Write", "Edit", "Bash", "Python"};
// Tools whose calls on one file must not overlap.
constexpr std::string_view kFileWritingTools[] = {"Write", "Edit"};

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

std::optional<std::string> arg(const std::map<std::string, std::string>& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  return it->second;
}

// Number of Unicode scalar values, and the byte length of the first `n` of them.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return text.size();
}

ToolRunResult ready_result(const ToolUse& call, std::string content) {
  ToolRunResult result;
  result.id = call.id;
  result.name = call.name;
  result.content = std::move(content);
  result.string_args = call.string_args;
  return result;
}

// The file a Write or Edit call changes, as one key for every spelling of it.
std::optional<std::string> written_file_key(const ToolUse& call, const ToolContext& context) {
  if (!is_one_of(call.name, kFileWritingTools)) return std::nullopt;
  auto path = arg(call.string_args, "path");
  if (!path || path->empty()) return std::nullopt;
  Result<std::string> resolved = resolve_tool_path(context.root, *path);
  if (!resolved.ok()) return std::nullopt;
  Result<std::string> real = resolve_write_location(resolved.value());
  return real.ok() ? real.value() : resolved.value();
}

// One call of the batch: either its result is ready (suppressed, refused) or it runs
// on its own thread.
struct PendingCall {
  std::optional<ToolRunResult> ready;
  std::future<Result<ToolRunResult>> future;
  std::thread thread;
};

// What one call's thread owns. The thread body catches everything: a fault becomes an
// error value, never an exception crossing the thread boundary.
struct CallTask {
  ToolUse call;
  std::shared_ptr<const ToolContext> context;
  ToolCallRunner run_call;
  std::shared_future<void> wait_before;
  std::promise<void> file_done;
  bool writes_file = false;
  std::promise<Result<ToolRunResult>> promise;

  void run() {
    try {
      if (wait_before.valid()) wait_before.wait();
      promise.set_value(run_call(call, *context));
    } catch (const std::exception& fault) {
      promise.set_value(make_error(fmt::format(fmt::runtime(kToolTaskFailed), fault.what())));
    } catch (...) {
      promise.set_value(make_error(fmt::format(fmt::runtime(kToolTaskFailed), "unknown fault")));
    }
    if (writes_file) file_done.set_value();
  }
};

SessionEvent signal_event(const ToolSignal& signal) {
  SessionEvent event;
  event.signal_kind = std::string(signal_kind_name(signal.kind));
  event.severity = signal.severity;
  event.source_tool = signal.source_tool;
  event.exit_code = signal.exit_code;
  event.matched_pattern = signal.matched_pattern;
  event.message = signal.message;
  return event;
}

}  // namespace

std::string summarize_tool_call(std::string_view tool_name, const std::map<std::string, std::string>& string_args) {
  std::string detail;
  if (tool_name == "Read" || tool_name == "Edit" || tool_name == "Write") {
    detail = arg(string_args, "path").value_or("");
  } else if (tool_name == "Glob" || tool_name == "Grep") {
    detail = arg(string_args, "pattern").value_or("");
  } else if (tool_name == "Bash") {
    detail = arg(string_args, "command").value_or("");
    for (char& c : detail) {
      if (c == '\n') c = ' ';
    }
    if (count_chars(detail) > kBashSummaryChars) {
      detail = detail.substr(0, prefix_bytes(detail, kBashSummaryKeep)) + "...";
    }
  } else if (tool_name == "Skill") {
    detail = arg(string_args, "name").value_or("");
  } else if (tool_name == "SubAgent") {
    detail = arg(string_args, "description").value_or("");
  } else if (tool_name == "TodoWrite") {
    auto summary = arg(string_args, "summary");
    if (summary && !summary->empty()) {
      detail = *summary;
    } else if (auto todos = arg(string_args, "todos")) {
      Result<Json> list = parse_json(*todos);
      if (list.ok() && list.value().is_array()) {
        std::size_t completed = 0;
        for (const Json& item : list.value()) {
          if (item.is_object() && item.contains("status") && item["status"].is_string() &&
              item["status"].get<std::string>() == "completed") {
            ++completed;
          }
        }
        detail = fmt::format("{}/{}", completed, list.value().size());
      }
    }
  }
  if (detail.empty()) return std::string(tool_name);
  return fmt::format("{}({})", tool_name, detail);
}

std::string tool_result_digest(const ToolRunResult& result) {
  if (result.name == "Edit") return result.content;
  if (result.name == "Read" || result.name == "Write") {
    const std::size_t summary_end = result.content.find('\n');
    std::string digest = result.content.substr(0, summary_end) + "\n";
    // A failed call shows why, not just the file it was about.
    if (result.failed && summary_end != std::string::npos) {
      const std::string_view error = std::string_view(result.content).substr(summary_end + 1);
      digest += std::string(error.substr(0, error.find('\n'))) + "\n";
    }
    return digest;
  }
  return truncate_with_ellipsis(result.content, kDigestLimit) + "\n";
}

Result<void> execute_tool_calls(std::vector<ToolUse> calls, AgentState& agent, std::vector<bool>& plan_actions,
                                BeliefState* belief, const ToolCallRunner& run_call) {
  RunContext& run = *agent.run;
  ToolRunner& runner = *agent.tool_runner;
  const std::shared_ptr<const ToolContext> context = runner.context;

  // 1. Every call counts, also one that is blocked or suppressed.
  agent.tool_call_count += static_cast<std::uint32_t>(calls.size());

  // 2. The recovery guard may refuse the batch's first call.
  GuardOutcome guarded = apply_signal_recovery_guard(agent.recovery_pending, std::move(calls), run);

  // 3. Checks in call order on this thread, then one thread per call that runs.
  std::vector<PendingCall> pending;
  pending.reserve(guarded.calls.size());
  // The completion of the latest call on each written file, so that Write and Edit calls
  // on one file run one after another in call order.
  std::map<std::string, std::shared_future<void>> last_write_on_file;
  for (ToolUse& call : guarded.calls) {
    PendingCall slot;
    const std::shared_ptr<const Tool> tool = find_tool(runner.registry, call.name);

    if (call.arguments_cut_off && is_one_of(call.name, kCutOffGuardedTools)) {
      slot.ready = ready_result(call, std::string(kArgumentsCutOffResult));
      pending.push_back(std::move(slot));
      continue;
    }

    if (tool && !tool->skip_repeat_check()) {
      const std::string argument_text = dump_json(call.input);
      std::optional<std::string> suppressed;
      {
        std::lock_guard lock(runner.repeat_mutex);
        suppressed = check_repeated_call(runner.repeat_detector, call.name, argument_text, tool->is_mutating());
      }
      if (suppressed) {
        slot.ready = ready_result(call, fmt::format(fmt::runtime(kSuppressedResult), *suppressed));
        pending.push_back(std::move(slot));
        continue;
      }
    }

    const RepairResult repair = repair_json_args(dump_json(call.input));
    if (repair.changed && !repair.fallback) {
      if (repair.closed_unterminated_string && is_one_of(call.name, kCutOffGuardedTools)) {
        slot.ready = ready_result(call, std::string(kArgumentsCutOffResult));
        pending.push_back(std::move(slot));
        continue;
      }
      Result<Json> repaired = parse_json(repair.repaired);
      if (repaired.ok()) call.input = std::move(repaired.value());
    }

    std::shared_future<void> wait_before;
    std::promise<void> file_done;
    bool writes_file = false;
    if (auto key = written_file_key(call, *context)) {
      auto it = last_write_on_file.find(*key);
      if (it != last_write_on_file.end()) wait_before = it->second;
      last_write_on_file[*key] = file_done.get_future().share();
      writes_file = true;
    }

    auto task = std::make_shared<CallTask>();
    task->call = std::move(call);
    task->context = context;
    task->run_call = run_call;
    task->wait_before = std::move(wait_before);
    task->file_done = std::move(file_done);
    task->writes_file = writes_file;
    slot.future = task->promise.get_future();
    try {
      slot.thread = std::thread([task] { task->run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the call runs here instead (earlier calls on the same file
      // are already running on theirs, so waiting for them cannot deadlock).
      task->run();
    }
    pending.push_back(std::move(slot));
  }

  // 4. Await in call order; the guard's result comes first.
  std::vector<ToolRunResult> results = std::move(guarded.blocked);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    PendingCall& slot = pending[i];
    if (slot.ready) {
      results.push_back(std::move(*slot.ready));
      continue;
    }
    Result<ToolRunResult> outcome = slot.future.get();
    if (slot.thread.joinable()) slot.thread.join();
    if (!outcome.ok()) {
      // The remaining calls are left to finish on their own.
      for (std::size_t j = i + 1; j < pending.size(); ++j) {
        if (pending[j].thread.joinable()) pending[j].thread.detach();
      }
      return make_error(outcome.error());
    }
    results.push_back(std::move(outcome.value()));
  }

  // 5. Result by result: signals, belief, status, error count, signal events, plan effects.
  const std::string label = tier_label(agent.client ? agent.client->model() : std::string());
  for (ToolRunResult& result : results) {
    // A call the user interrupted is no evidence about the tools: no signals, no belief.
    if (signal_mode_enabled() && !result.interrupted) {
      std::vector<ToolSignal> signals =
          classify_tool_result(agent.recent_tool_names, result.name, result.content, result.exit_code);
      agent.signals.insert(agent.signals.end(), signals.begin(), signals.end());
      if (belief) {
        update_belief(*belief, signals);
        report_status(run, label, belief->value());
      }
      bool has_error_kind = false;
      for (const ToolSignal& signal : signals) has_error_kind = has_error_kind || is_error_kind(signal.kind);
      if (has_error_kind) ++agent.tool_error_count;
      for (const ToolSignal& signal : signals) log_event(run, signal_event(signal));
    }
    apply_plan_effect(agent, result, plan_actions);
  }

  // 6. Sub-agents: launched for the qualifying SubAgent results, their reports collected
  // into those results.
  launch_and_collect_sub_agents(results, agent);

  // 7. One user message of tool_result blocks.
  Json blocks = Json::array();
  for (Json& block : tool_result_blocks(results)) blocks.push_back(std::move(block));
  Result<void> appended = append_message(*run.conversation, Json{{"role", "user"}, {"content", std::move(blocks)}});
  if (!appended.ok()) return appended;

  // 8, 9. Events and display, in call order.
  for (const ToolRunResult& result : results) {
    const std::string digest = tool_result_digest(result);
    log_tool_result(run, result.content, result.name, result.id);
    if (run.sink) {
      run.sink->show_tool_result(ToolResultView{result.exit_code, result.name, digest, result.content, result.id});
    }
  }
  return {};
}

}  // namespace tavo
