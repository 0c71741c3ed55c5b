#pragma once
// Helpers for the sub-agent tests: a sink that also records sub-agent statuses and
// reports, SubAgent results as the runner makes them, and a scripted provider factory.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/sub_coordinator.h"
#include "agent/sub_executor.h"
#include "engine_test_support.h"
#include "tools/tool_runner.h"

namespace tavo::test {

struct SubAgentReport {
  std::string id;
  std::string status;
  std::string thinking;
  std::string text;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

class SubAgentRecordingSink : public RecordingSink {
 public:
  void show_sub_agent_status(std::string_view id, std::string_view status, std::uint64_t in,
                             std::uint64_t out) override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(std::string(id) + "|" + std::string(status) + "|" + std::to_string(in) + "|" +
                        std::to_string(out));
  }
  void show_sub_agent_report(std::string_view id, std::string_view status, std::string_view thinking,
                             std::string_view text, std::uint64_t in, std::uint64_t out) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(SubAgentReport{std::string(id), std::string(status), std::string(thinking), std::string(text),
                                      in, out});
  }
  std::vector<std::string> sub_agent_statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<SubAgentReport> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> statuses_;
  std::vector<SubAgentReport> reports_;
};

// A parent session whose run reports to a SubAgentRecordingSink.
class SubAgentRig : public EngineSession {
 public:
  explicit SubAgentRig(std::function<void(Config&)> adjust = {}) : EngineSession(std::move(adjust)) {
    run()->sink = sink_;
  }
  SubAgentRecordingSink& recorder() const { return *sink_; }

 private:
  std::shared_ptr<SubAgentRecordingSink> sink_ = std::make_shared<SubAgentRecordingSink>();
};

// A SubAgent call's result as the runner leaves it for a valid call.
inline ToolRunResult sub_agent_result(const std::string& id, const std::string& prompt, bool fork = false) {
  ToolRunResult r;
  r.id = id;
  r.name = "SubAgent";
  r.string_args = {{"prompt", prompt}};
  r.is_sub_agent = true;
  r.prompt = prompt;
  r.fork = fork;
  return r;
}

inline ToolRunResult plain_result(const std::string& id, const std::string& name, const std::string& content) {
  ToolRunResult r;
  r.id = id;
  r.name = name;
  r.content = content;
  return r;
}

// A factory that hands out `provider` and remembers what it was asked for.
struct RecordingFactory {
  explicit RecordingFactory(std::shared_ptr<LlmProvider> p) : provider(std::move(p)) {}

  std::shared_ptr<LlmProvider> provider;
  std::shared_ptr<std::vector<std::string>> requests = std::make_shared<std::vector<std::string>>();
  std::optional<std::string> fail;

  ProviderFactory factory() {
    return [this](const std::string& model, const std::string& key,
                  const std::string& endpoint) -> Result<std::shared_ptr<LlmProvider>> {
      requests->push_back(model + "|" + key + "|" + endpoint);
      if (fail) return make_error(*fail);
      return provider;
    };
  }
};

}  // namespace tavo::test
