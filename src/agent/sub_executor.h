#pragma once
// One sub-agent run: a session of its own next to its parent's, a run context that shares
// the shutdown signal and interrupt flag of the parent it is given, one prompt through the
// turn loop, and the report to the parent's sink.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/orchestrator.h"
#include "agent/sub_agent_sink.h"
#include "session/session_id.h"
#include "session/session_paths.h"
#include "session/stats_store.h"

namespace tavo {

struct RunContext;

inline constexpr std::string_view kSubAgentStatusOk = "ok";
inline constexpr std::string_view kSubAgentStatusFailed = "failed";
inline constexpr std::string_view kSubAgentInterrupted = "Sub-agent interrupted.";
inline constexpr std::string_view kSubAgentFailed = "Sub-agent failed: {}";
inline constexpr std::string_view kFailedToCreateSubAgent = "Failed to create sub-agent: {}";
inline constexpr std::string_view kSubAgentSessionTaken = "no free session id after {} attempts";

// How often a clashing session id is replaced by a new one before giving up.
inline constexpr int kSubAgentIdAttempts = 1000;

// What a sub-agent run hands back to its parent.
struct SubAgentOutcome {
  std::string status;  // "ok" or "failed"
  std::string reasoning;
  std::string answer;
  Stats stats;  // the sub-agent's statistics at the end of its run
};

// A sub-agent's session as made at launch: its id, its paths, and the error when the
// directory could not be made (the run then fails at once).
struct SubAgentSession {
  std::string id;
  SessionPaths paths;
  std::optional<std::string> error;
};

// On the parent's thread, at launch: makes a new id "sub_..." and creates its session
// directory in the parent's project directory, exclusively (an id whose directory
// exists already is replaced by a new one). With `fork`, the parent's conversation,
// summary and plan files are copied into it now, while the parent is not writing them;
// a missing parent file or a failed copy is skipped.
SubAgentSession reserve_sub_agent_session(const RunContext& parent, bool fork,
                                          const std::function<std::string()>& make_id = new_sub_agent_session_id);

// Removes the session directory of a sub-agent that never started.
void discard_sub_agent_session(const SubAgentSession& session);

// Runs one sub-agent to its end. Never fails: every failure becomes the status
// "failed". Shows the report on the parent's sink (except when the session could not
// be made).
SubAgentOutcome run_sub_agent(const std::shared_ptr<RunContext>& parent, const SubAgentSession& session,
                              const std::string& prompt, const ProviderFactory& make_provider,
                              const SubAgentStreamForwarder& forward = {});

// The function a sub-agent thread runs; shared by every thread of a batch.
using SubAgentJob = std::function<SubAgentOutcome(const std::shared_ptr<RunContext>& parent,
                                                  const SubAgentSession& session, const std::string& prompt)>;

// A job whose model clients come from `make_provider`.
SubAgentJob sub_agent_job(ProviderFactory make_provider);

// The job with the real model client.
SubAgentJob default_sub_agent_job();

// Where a sub-agent's streamed pieces go: the parent's terminal UI, when it has one.
SubAgentStreamForwarder ui_stream_forwarder(const RunContext& parent);

}  // namespace tavo
