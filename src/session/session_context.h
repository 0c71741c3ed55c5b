#pragma once
// Session-wide values and handles, built once per session (the main run's and each
// sub-agent's own) and shared read-only through the run context.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "session/conversation_store.h"
#include "session/stats_store.h"

namespace tavo {

class HttpClient;

struct SessionContext {
  std::string summary_path;
  std::string plan_path;
  std::string plan_draft_path;
  std::string workspace_root;
  std::string home_base;
  std::vector<std::string> skills;  // the selected skill names
  std::string endpoint;             // the chat-completions URL
  std::string api_key;
  Config config;
  std::shared_ptr<ConversationStore> conversation;
  std::shared_ptr<StatsStore> stats;
  std::shared_ptr<HttpClient> http_client;
  std::uint8_t context_compact_pct = 85;
};

// Copies the arguments; the API key and context_compact_pct come from `config`.
SessionContext new_session_context(std::shared_ptr<ConversationStore> conversation, std::string summary_path,
                                   std::string plan_path, std::string plan_draft_path, std::string workspace_root,
                                   std::string home_base, std::vector<std::string> skills, std::string endpoint,
                                   Config config, std::shared_ptr<StatsStore> stats,
                                   std::shared_ptr<HttpClient> http_client);

}  // namespace tavo
