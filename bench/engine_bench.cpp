// Engine overhead of one model request: a prompt through the turn loop against an
// in-process provider that answers at once. Included: the event log, the conversation
// append and reload, the statistics update and save, the prompt cache, the token
// estimate and the request body (built by the fake provider as the real client would).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/belief.h"
#include "agent/turn_loop.h"
#include "config/config.h"
#include "llm/llm_provider.h"
#include "llm/request_body.h"
#include "session/conversation_store.h"
#include "session/model_tier.h"
#include "session/run_context.h"
#include "session/session_context.h"
#include "session/session_paths.h"
#include "session/stats_store.h"
#include "ui/null_sink.h"

namespace tavo {
namespace {

// Answers every request at once with a short text, after building the request body.
class InstantProvider : public LlmProvider {
 public:
  std::string model() const override { return std::string(kFlashModelId); }
  Result<ChatStream> chat(const RunContext& run, const std::vector<Json>& messages, const std::vector<Json>& tools,
                          const std::string& system_prompt) override {
    Result<std::string> body = build_request_body(model(), messages, tools, system_prompt, run.config.max_tokens);
    benchmark::DoNotOptimize(body);
    auto [sender, stream] = make_chat_stream();
    sender.send(stream_event::Text{"Done: the change is in place and the tests pass."});
    sender.send(stream_event::Usage{1200, 40, 800, 0});
    sender.send(stream_event::Stop{"stop"});
    return std::move(stream);
  }
};

// A conversation of `count` messages shaped like real work: prompts, answers with tool
// calls, and tool results of about a kilobyte.
void seed(ConversationStore& store, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    Json message;
    switch (i % 4) {
      case 0:
        message = {{"role", "user"}, {"content", "Please look at module " + std::to_string(i) + " and fix the failing test."}};
        break;
      case 1:
        message = {{"role", "assistant"},
                   {"content", Json::array({Json{{"type", "thinking"}, {"thinking", std::string(300, 't')}},
                                            Json{{"type", "text"}, {"text", std::string(120, 'a')}},
                                            Json{{"type", "tool_use"},
                                                 {"id", "call_" + std::to_string(i)},
                                                 {"name", "Read"},
                                                 {"input", Json{{"path", "src/module.cpp"}}}}})}};
        break;
      case 2:
        message = {{"role", "user"},
                   {"content", Json::array({Json{{"type", "tool_result"},
                                                 {"tool_use_id", "call_" + std::to_string(i - 1)},
                                                 {"content", std::string(1000, 'r')}}})}};
        break;
      default:
        message = {{"role", "assistant"},
                   {"content", Json::array({Json{{"type", "thinking"}, {"thinking", ""}},
                                            Json{{"type", "text"}, {"text", std::string(200, 'b')}}})}};
        break;
    }
    (void)append_message(store, message);
  }
}

void BM_EngineRequest(benchmark::State& state) {
  const std::size_t messages = static_cast<std::size_t>(state.range(0));
  // TAVO_BENCH_DIR puts the session on another file system (a RAM disk, say), to tell the
  // engine's own cost from the disk's.
  const char* dir = std::getenv("TAVO_BENCH_DIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/tavo-engine-bench-XXXXXX";
  const std::filesystem::path base = ::mkdtemp(pattern.data());
  const std::filesystem::path work = base / "work";
  const std::filesystem::path home = base / "home";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(home);
  const SessionPaths paths = session_paths(home, work, "20240101-000000-beef");
  (void)init_session(paths);

  Config config = default_config();
  config.model = "flash";
  config.api_key = "k";
  auto run = std::make_shared<RunContext>();
  run->config = config;
  run->root = work;
  run->home = home;
  run->endpoint = "http://127.0.0.1:9/chat/completions";
  run->events = paths.events;
  run->summary = paths.summary;
  run->plan = paths.plan;
  run->plan_draft = paths.plan_draft;
  run->conversation = open_conversation_store(paths.conversation).value();
  run->stats = load_stats_store(paths.stats);
  run->session = std::make_shared<const SessionContext>(
      new_session_context(run->conversation, paths.summary.string(), paths.plan.string(), paths.plan_draft.string(),
                          work.string(), home.string(), {}, run->endpoint, config, run->stats, nullptr));
  run->sink = std::make_shared<NullSink>();
  seed(*run->conversation, messages);

  auto provider = std::make_shared<InstantProvider>();
  BeliefState belief;
  for (auto _ : state) {
    AgentState agent = new_agent_state(run, provider);
    TurnResult result = run_turn(agent, "Continue with the next step.", &belief);
    benchmark::DoNotOptimize(result);
    // Keep the conversation at its size for the next round: the store's cached list is
    // what every load reads; the file only grows by appends.
    state.PauseTiming();
    {
      std::unique_lock lock(run->conversation->cache_mutex);
      if (run->conversation->cache) run->conversation->cache->resize(messages);
    }
    std::filesystem::resize_file(paths.events, 0);
    state.ResumeTiming();
  }
  state.SetLabel(std::to_string(messages) + " messages");
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
}

BENCHMARK(BM_EngineRequest)->Arg(10)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavo
