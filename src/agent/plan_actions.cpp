#include "agent/plan_actions.h"

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "agent/agent_state.h"
#include "agent/compactor.h"
#include "base/file_io.h"
#include "session/run_context.h"

namespace tavo {

namespace {

std::string write_failure(const std::filesystem::path& path, const std::string& error) {
  return fmt::format(fmt::runtime(kPlanFileWriteFailed), path.string(), error);
}

// The compaction that comes with a plan change always takes the Conservative tier (no
// context size is passed); whatever it ends in, the plan change goes on.
void compact_for_plan(const RunContext& run, std::string_view trigger) {
  if (!run.session) return;
  (void)compact_session(*run.session, trigger, 0, run_stopped_query(run));
}

void confirm_plan(RunContext& run, ToolRunResult& result, std::vector<bool>& plan_actions) {
  Result<std::string> draft = read_file(run.plan_draft, kSmallFileMaxBytes, LinkPolicy::Refuse);
  if (!draft.ok() || draft.value().empty()) {
    result.content = std::string(kNoPlanDraft);
    return;
  }
  compact_for_plan(run, kTriggerPlanConfirm);
  invalidate_prompt_cache(run);
  // The draft is emptied only once the plan file holds it, so a failed write loses nothing.
  if (Result<void> written = write_file_atomic(run.plan, draft.value()); !written.ok()) {
    result.content = write_failure(run.plan, written.error());
    return;
  }
  if (Result<void> emptied = write_file_atomic(run.plan_draft, ""); !emptied.ok()) {
    result.content = write_failure(run.plan_draft, emptied.error());
    return;
  }
  result.content = std::string(kPlanConfirmedResult);
  plan_actions.push_back(true);
}

void clear_plan(RunContext& run, ToolRunResult& result, std::vector<bool>& plan_actions) {
  compact_for_plan(run, kTriggerPlanClear);
  invalidate_prompt_cache(run);
  if (Result<void> emptied = write_file_atomic(run.plan, ""); !emptied.ok()) {
    result.content = write_failure(run.plan, emptied.error());
    return;
  }
  result.content = std::string(kPlanClearedResult);
  plan_actions.push_back(false);
}

}  // namespace

void apply_plan_effect(AgentState& agent, ToolRunResult& result, std::vector<bool>& plan_actions) {
  if (result.name == kPlanClearToolName) {
    clear_plan(*agent.run, result, plan_actions);
  } else if (result.name == kPlanConfirmToolName) {
    confirm_plan(*agent.run, result, plan_actions);
  }
}

}  // namespace tavo
