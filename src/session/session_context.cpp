/*
 * Assembles a SessionContext by moving each argument into its field.
 */
#include "session/session_context.h"

#include <utility>

namespace tavo {

SessionContext new_session_context(std::shared_ptr<ConversationStore> conversation, std::string summary_path,
                                   std::string plan_path, std::string plan_draft_path, std::string workspace_root,
                                   std::string home_base, std::vector<std::string> skills, std::string endpoint,
                                   Config config, std::shared_ptr<StatsStore> stats,
                                   std::shared_ptr<HttpClient> http_client) {
  SessionContext context;
  context.summary_path = std::move(summary_path);
  context.plan_path = std::move(plan_path);
  context.plan_draft_path = std::move(plan_draft_path);
  context.workspace_root = std::move(workspace_root);
  context.home_base = std::move(home_base);
  context.skills = std::move(skills);
  context.endpoint = std::move(endpoint);
  // api_key and context_compact_pct are read from config before config is moved into the context.
  // Moving config first would leave these two fields read from a moved-from object.
  context.api_key = config.api_key;
  context.context_compact_pct = config.context_compact_pct;
  context.config = std::move(config);
  context.conversation = std::move(conversation);
  context.stats = std::move(stats);
  context.http_client = std::move(http_client);
  return context;
}

}  // namespace tavo
