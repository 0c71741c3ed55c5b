/*
 * Holds the Skill tool's name, its error and answer templates, and the tool class;
 * skip_repeat_check lets the same skill be loaded again without being suppressed.
 */
#pragma once
// Skill: loads a skill's instructions by name, built-in skills first.
#include <string_view>

#include "tools/tool.h"

namespace tavo {

inline constexpr std::string_view kSkillToolName = "Skill";
inline constexpr std::string_view kNoSkillName = "Error: no skill name provided";
inline constexpr std::string_view kSkillNotFound = "Error: skill not found: {}";
// Filled with the skill's name and content; the base directory is shown as <built-in>.
inline constexpr std::string_view kBuiltinSkillAnswer = "Skill: {}\nBase directory: <built-in>\n\n{}";
// Filled with the requested name, the skill file's directory and its content.
inline constexpr std::string_view kFileSkillAnswer = "Skill: {}\nBase directory: {}\n\n{}";

class SkillTool final : public Tool {
 public:
  std::string_view name() const override { return kSkillToolName; }
  bool skip_repeat_check() const override { return true; }
  Result<ToolOutput> execute(const Json& arguments, const ToolContext& context) const override;
};

}  // namespace tavo
