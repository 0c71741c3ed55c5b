#pragma once
// What the run's prompt-cache slot holds once filled.
#include <string>
#include <vector>

#include "base/json.h"

namespace tavo {

struct PromptCacheEntry {
  std::string system_prompt;
  std::vector<Json> tools;  // the tool definitions left after the disable switches
  std::string fingerprint;  // hash of prompt and tools, checked on every hit
};

}  // namespace tavo
