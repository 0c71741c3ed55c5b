#pragma once
// The one long-lived task that owns the main agent: it takes the front ends' requests
// from an unbounded channel, one at a time and to completion, and ends on shutdown.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "agent/belief.h"
#include "base/channel.h"
#include "base/result.h"
#include "session/model_tier.h"

namespace tavo {

struct RunContext;
class LlmProvider;

inline constexpr std::string_view kShuttingDown = "Shutting down...";
inline constexpr std::string_view kFailedToPrepareTurn = "Failed to prepare turn: {}";
inline constexpr std::string_view kTurnExecutionError = "Turn execution error: {}";
inline constexpr std::string_view kPlanConfirmedNotice = "Plan confirmed.";
inline constexpr std::string_view kPlanClearedNotice = "Plan cleared.";
inline constexpr std::string_view kUnknownTierNotice = "Unknown model tier: {}. Use /flash or /pro";
inline constexpr std::string_view kBackToFlashNotice = "切回 flash。";
inline constexpr std::string_view kSwitchedTierNotice = "Switched to {} model.";
inline constexpr std::string_view kCompressingNotice = "Compressing...";
inline constexpr std::string_view kCompactFailed = "Compact failed: {}";
inline constexpr std::string_view kCompactSkipped = "Compact skipped: {}";

// How long the orchestrator waits on its channel before it looks at the shutdown flag.
// The run drops its sender right after firing the signal, which ends the wait at once;
// the poll only bounds how late any other fire is seen, and is long enough that an idle
// program (the terminal UI waiting for the user) hardly wakes up.
inline constexpr std::chrono::milliseconds ORCHESTRATOR_POLL{250};

// How a request ended. A prompt is Finished only when the model ended its answer;
// a failed request, a turn error and a Failed decision are Failed.
enum class RequestEnd { Finished, Failed, Interrupted };

// The one-shot completion of a Prompt or Compact request. The orchestrator fulfils the
// promise when the request is done; a promise dropped unfulfilled wakes the waiter too.
using CompletionHandle = std::promise<RequestEnd>;
using CompletionWaiter = std::future<RequestEnd>;

std::pair<CompletionHandle, CompletionWaiter> make_completion();

// Waits at most `timeout`; true once the request is done (or its handle was dropped).
bool wait_completion_for(CompletionWaiter& waiter, std::chrono::milliseconds timeout);

// Waits until the request is done and tells how it ended; a dropped handle counts as Failed.
RequestEnd wait_completion(CompletionWaiter& waiter);

namespace orchestrator_request {
struct Prompt {
  std::string text;
  CompletionHandle done;
};
// "flash" or "pro" as typed after the slash; anything else is refused.
struct SwitchTier {
  std::string tier;
};
struct Compact {
  CompletionHandle done;
};
}  // namespace orchestrator_request

using OrchestratorRequest =
    std::variant<orchestrator_request::Prompt, orchestrator_request::SwitchTier, orchestrator_request::Compact>;

// Builds the model client of one prompt from the model id, the API key and the endpoint.
using ProviderFactory = std::function<Result<std::shared_ptr<LlmProvider>>(
    const std::string& model_id, const std::string& api_key, const std::string& endpoint)>;

// The real model client.
ProviderFactory llm_client_factory();

struct OrchestratorState {
  BeliefState belief;
  std::shared_ptr<RunContext> run;
  std::shared_ptr<Channel<OrchestratorRequest>> requests;
  // None: the configured model applies.
  std::optional<ModelTier> forced_tier;
  ProviderFactory make_provider;
};

struct NewOrchestrator {
  OrchestratorState state;
  Sender<OrchestratorRequest> sender;
};

// The state with the belief prior, no forced tier, and the request channel whose sending
// end is returned; the channel closes when every copy of the sender is gone.
NewOrchestrator new_orchestrator(std::shared_ptr<RunContext> run, ProviderFactory make_provider = llm_client_factory());

// Serves requests until the shutdown signal fires or every sender is gone. Never throws.
void orchestrator_loop(OrchestratorState& state);

// Runs orchestrator_loop on a thread of its own; the caller joins it.
std::thread spawn_orchestrator(OrchestratorState state);

}  // namespace tavo
