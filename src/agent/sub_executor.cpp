/*
 * Runs one sub-agent from its session to its report. reserve_sub_agent_session picks an id and
 * claims its session directory with mkdir, retrying on a clash and, with fork, copying the
 * parent's files; discard_sub_agent_session removes a claim that never ran. run_sub_agent opens
 * the session's stores, builds a run context that copies the parent's settings but shares its
 * shutdown and interrupt, runs one turn, and merges the turn result with the streamed text into a
 * SubAgentOutcome. sub_agent_job binds a provider factory and the UI forwarder into the job a
 * batch thread calls.
 */
#include "agent/sub_executor.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "agent/agent_state.h"
#include "agent/turn_loop.h"
#include "base/json.h"
#include "llm/http_client.h"
#include "llm/llm_provider.h"
#include "session/conversation_store.h"
#include "session/model_tier.h"
#include "session/run_context.h"
#include "session/session_context.h"
#include "tools/process_group_registry.h"
#include "ui/ui_event.h"

namespace tavo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCreateDirError = "cannot create directory {}: {}";

SubAgentOutcome failed_outcome(std::string answer) {
  SubAgentOutcome outcome;
  outcome.status = std::string(kSubAgentStatusFailed);
  outcome.answer = std::move(answer);
  return outcome;
}

// Copies `from` over `to` when `from` exists; errors are ignored.
void copy_if_present(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::exists(from, ec) || ec) return;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

// The first block of `kind` whose `key` holds a non-empty text.
std::string first_block_text(const Json& content, std::string_view kind, const char* key) {
  // Content that is not an array, such as a plain string, yields empty text.
  if (!content.is_array()) return {};
  for (const Json& block : content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string() || type->get<std::string>() != kind) continue;
    auto text = block.find(key);
    // An empty text does not end the scan: with blocks [{type: text, text: ""}, {type: text, text:
    // "hi"}] the result is "hi".
    if (text != block.end() && text->is_string() && !text->get<std::string>().empty()) return text->get<std::string>();
  }
  return {};
}

// The reasoning and answer of the newest assistant message.
struct LastAnswer {
  std::string reasoning;
  std::string answer;
};

LastAnswer last_answer(const std::vector<Json>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    if (role == it->end() || !role->is_string() || role->get<std::string>() != "assistant") continue;
    auto content = it->find("content");
    // Only the newest assistant message counts: when it has no content the result is empty, and
    // older messages are not looked at.
    if (content == it->end()) return {};
    return {first_block_text(*content, "thinking", "thinking"), first_block_text(*content, "text", "text")};
  }
  return {};
}

// The sub-agent's run context: the parent's settings, limits, workspace and home, the
// sub-agent's own session, stores and sink, and the parent's shutdown and interrupt.
std::shared_ptr<RunContext> sub_agent_context(const RunContext& parent, const SessionPaths& paths,
                                              std::shared_ptr<ConversationStore> conversation,
                                              std::shared_ptr<StatsStore> stats,
                                              std::shared_ptr<HttpClient> http_client,
                                              std::shared_ptr<SubAgentSink> sink) {
  // Built from a default RunContext, so a field not assigned here, such as ui_sender, keeps its
  // default value.
  auto run = std::make_shared<RunContext>();
  run->config = parent.config;
  run->root = parent.root;
  run->home = parent.home;
  run->endpoint = parent.endpoint;
  run->events = paths.events;
  run->summary = paths.summary;
  run->plan = paths.plan;
  run->plan_draft = paths.plan_draft;
  run->tool_result_max_bytes = parent.tool_result_max_bytes;
  run->file_write_max_bytes = parent.file_write_max_bytes;
  run->tool_timeout = parent.tool_timeout;
  run->sub_agent_timeout = parent.sub_agent_timeout;
  run->disable_bash = parent.disable_bash;
  run->disable_sub_agent = parent.disable_sub_agent;
  run->disable_web = parent.disable_web;
  run->disable_python = parent.disable_python;
  run->conversation = conversation;
  run->stats = stats;
  const std::vector<std::string> skills = parent.session ? parent.session->skills : parent.config.skills;
  run->session = std::make_shared<const SessionContext>(new_session_context(
      std::move(conversation), paths.summary.string(), paths.plan.string(), paths.plan_draft.string(),
      parent.root.string(), parent.home.string(), skills, parent.endpoint, parent.config, std::move(stats),
      std::move(http_client)));
  // These are the same shutdown and interrupt objects as the parent's, so raising the parent's
  // flag is seen by run_stopped on this run.
  run->shutdown = parent.shutdown;
  run->sink = std::move(sink);
  run->interrupt = parent.interrupt;
  // With this set, the coordinator answers any SubAgent call of this run with the recursion result
  // instead of launching it.
  run->is_sub_agent = true;
  // An owner of its own, which is handed to end_process_groups_of after a stopped turn.
  run->process_owner = new_process_group_owner();
  return run;
}

// What the turn ended with: the status and, for "ok", the texts of the last answer;
// for "failed", the failure text.
struct TurnEnding {
  bool ok = false;
  std::string reasoning;
  std::string answer;
  std::string failure;
};

// A TurnError or a Failed decision gives ok false with its message, and Interrupted gives ok with
// a fixed answer; any other decision reads the texts of the last assistant message from the saved
// conversation.
TurnEnding map_turn_result(const TurnResult& result, ConversationStore& conversation) {
  if (const auto* error = std::get_if<TurnError>(&result)) return {false, {}, {}, error->message};
  const TurnDecision& decision = std::get<TurnOutcome>(result).decision;
  if (std::holds_alternative<turn_decision::Interrupted>(decision)) {
    return {true, {}, std::string(kSubAgentInterrupted), {}};
  }
  if (const auto* failed = std::get_if<turn_decision::Failed>(&decision)) return {false, {}, {}, failed->reason};
  Result<std::vector<Json>> messages = load_messages(conversation);
  if (!messages.ok()) return {false, {}, {}, messages.error()};
  LastAnswer last = last_answer(messages.value());
  return {true, std::move(last.reasoning), std::move(last.answer), {}};
}

}  // namespace

SubAgentSession reserve_sub_agent_session(const RunContext& parent, bool fork,
                                          const std::function<std::string()>& make_id) {
  SubAgentSession session;
  session.id = make_id();
  session.paths = session_paths(parent.home, parent.root, session.id);
  std::error_code ec;
  // Makes the parent's project directory and its parents; a directory that already exists is not
  // an error.
  fs::create_directories(session.paths.project_dir, ec);
  if (ec) {
    session.error = fmt::format(fmt::runtime(kCreateDirError), session.paths.project_dir.string(), ec.message());
    return session;
  }
  // Created exclusively, so two sub-agents never share a session.
  for (int attempt = 1;; ++attempt) {
    // mkdir fails with EEXIST when the directory is there already, so of two callers with one id
    // only one gets it.
    if (::mkdir(session.paths.session_dir.c_str(), 0777) == 0) break;
    const int err = errno;
    if (err != EEXIST) {
      session.error = fmt::format(fmt::runtime(kCreateDirError), session.paths.session_dir.string(),
                                  std::generic_category().message(err));
      return session;
    }
    // With kSubAgentIdAttempts at 1000, the 1000th clash ends the loop, and the error names that
    // count.
    if (attempt >= kSubAgentIdAttempts) {
      session.error = fmt::format(fmt::runtime(kSubAgentSessionTaken), attempt);
      return session;
    }
    std::this_thread::yield();
    session.id = make_id();
    session.paths = session_paths(parent.home, parent.root, session.id);
  }
  // Only the conversation, summary and plan are copied, and the conversation only when the parent
  // has a store; the plan draft is not copied.
  if (fork) {
    if (parent.conversation) copy_if_present(parent.conversation->path, session.paths.conversation);
    copy_if_present(parent.summary, session.paths.summary);
    copy_if_present(parent.plan, session.paths.plan);
  }
  return session;
}

void discard_sub_agent_session(const SubAgentSession& session) {
  if (session.error) return;  // nothing was made, or it is not ours
  std::error_code ec;
  fs::remove_all(session.paths.session_dir, ec);
}

SubAgentOutcome run_sub_agent(const std::shared_ptr<RunContext>& parent, const SubAgentSession& session,
                              const std::string& prompt, const ProviderFactory& make_provider,
                              const SubAgentStreamForwarder& forward) {
  auto create_failed = [](const std::string& error) {
    return failed_outcome(fmt::format(fmt::runtime(kFailedToCreateSubAgent), error));
  };
  // A failed reservation fails before any store is opened, so no report reaches the parent's sink.
  if (session.error) return create_failed(*session.error);
  // Each setup step that fails returns at once with the create-failure text, skipping both the
  // turn and the report.
  if (Result<void> made = init_session(session.paths); !made.ok()) return create_failed(made.error());
  Result<std::shared_ptr<ConversationStore>> conversation = open_conversation_store(session.paths.conversation);
  if (!conversation.ok()) return create_failed(conversation.error());
  std::shared_ptr<StatsStore> stats = load_stats_store(session.paths.stats);
  Result<std::shared_ptr<HttpClient>> http_client = HttpClient::create();
  if (!http_client.ok()) return create_failed(http_client.error());

  // The sink is made from the session id and forward; what it collected is taken once the turn is
  // over.
  auto sink = std::make_shared<SubAgentSink>(session.id, forward);
  std::shared_ptr<RunContext> run =
      sub_agent_context(*parent, session.paths, conversation.value(), stats, http_client.value(), sink);

  // The configured model, also when the parent's prompts run on a forced tier.
  TurnEnding ending;
  Result<std::shared_ptr<LlmProvider>> client =
      make_provider(model_name_for_tier(run->config.model), run->config.api_key, run->endpoint);
  // A provider that cannot be made leaves ending.ok false, so the outcome is failed, with the
  // provider's error as its failure text.
  if (!client.ok()) {
    ending.failure = client.error();
  } else {
    AgentState agent = new_agent_state(run, client.value());
    ending = map_turn_result(run_turn(agent, prompt, nullptr), *run->conversation);
  }
  // Stopped from outside (its batch gave up on it, or the run was interrupted): nobody
  // is left to look after what its commands left running.
  if (run_stopped(*run)) end_process_groups_of(run->process_owner);

  std::string streamed_reasoning = sink->take_reasoning();
  std::string streamed_answer = sink->take_answer();
  // The turn loop saves after each answer; what a failed request left unsaved is kept too.
  if (stats->dirty.load(std::memory_order_acquire)) (void)save_stats(*stats);
  SubAgentOutcome outcome;
  // Taken after any save, so counts left unsaved by a failed request are included.
  outcome.stats = snapshot_stats(*stats);
  outcome.status = std::string(ending.ok ? kSubAgentStatusOk : kSubAgentStatusFailed);

  if (parent->sink) {
    parent->sink->show_sub_agent_report(session.id, outcome.status, streamed_reasoning, streamed_answer,
                                        outcome.stats.total_input_tokens, outcome.stats.total_output_tokens);
  }

  if (ending.ok) {
    // For ok, the saved text wins and streamed text fills in only when the saved text is empty; an
    // interrupted turn thus answers kSubAgentInterrupted even when text was streamed.
    outcome.reasoning = ending.reasoning.empty() ? std::move(streamed_reasoning) : std::move(ending.reasoning);
    outcome.answer = ending.answer.empty() ? std::move(streamed_answer) : std::move(ending.answer);
  } else {
    outcome.reasoning = std::move(streamed_reasoning);
    // For failed, streamed text wins; only when nothing was streamed does the answer become
    // kSubAgentFailed with the failure text.
    outcome.answer = !streamed_answer.empty() ? std::move(streamed_answer)
                                              : fmt::format(fmt::runtime(kSubAgentFailed), ending.failure);
  }
  return outcome;
}

SubAgentJob sub_agent_job(ProviderFactory make_provider) {
  // make_provider is moved into the job, and each call builds a forwarder from the parent it is
  // given.
  return [make_provider = std::move(make_provider)](const std::shared_ptr<RunContext>& parent,
                                                    const SubAgentSession& session, const std::string& prompt) {
    return run_sub_agent(parent, session, prompt, make_provider, ui_stream_forwarder(*parent));
  };
}

SubAgentJob default_sub_agent_job() { return sub_agent_job(llm_client_factory()); }

SubAgentStreamForwarder ui_stream_forwarder(const RunContext& parent) {
  // The line front ends only buffer a sub-agent's pieces.
  if (!parent.ui_sender) return {};
  return [sender = parent.ui_sender](std::string_view id, std::uint8_t kind, std::string_view text) {
    // The views are copied into owned strings, since they need not outlive the call.
    sender.send(UiEvent{ui_event::SubAgentStream{std::string(id), kind, std::string(text)}});
  };
}

}  // namespace tavo
