/*
 * Answers a Skill call: trims the name, looks it up among the built-in skills, then as a skill
 * file under the roots formed from the workspace and home. Either way the answer is a header and
 * the skill's text with each skill-directory placeholder replaced, by kBuiltinSkillDir for a
 * built-in and by the file's parent directory for a file.
 */
#include "tools/skill_tool.h"

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/utf8.h"
#include "prompt/skills.h"
#include "base/unicode_space.h"
#include "tools/tool_args.h"

namespace tavo {

namespace {

constexpr std::string_view kNameKey = "name";
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// The search resumes after the inserted text, so a `to` containing `from` is not replaced again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

Result<ToolOutput> SkillTool::execute(const Json& arguments, const ToolContext& context) const {
  auto raw = required_string(arguments, kNameKey);
  if (!raw) return make_error(raw.error());
  // The trimmed name is used both for lookup and in the not-found message.
  std::string name(trim_unicode_whitespace(raw.value()));
  if (name.empty()) return make_error(std::string(kNoSkillName));

  ToolOutput out;
  if (auto builtin = find_builtin_skill(name)) {
    std::string content = replace_all(builtin->content, kSkillDirPlaceholder, kBuiltinSkillDir);
    out.output = fmt::format(fmt::runtime(kBuiltinSkillAnswer), builtin->name, content);
    return out;
  }
  auto file = find_skill_file(skill_roots(context.root, context.home), name);
  if (!file) return make_error(fmt::format(fmt::runtime(kSkillNotFound), name));
  auto text = read_file(*file);
  if (!text) return make_error(text.error());
  // A skill file must be valid UTF-8 as a whole; it is refused otherwise.
  if (!is_valid_utf8(text.value())) return make_error(std::string(kInvalidUtf8));
  std::string directory = file->parent_path().string();
  out.output = fmt::format(fmt::runtime(kFileSkillAnswer), name, directory,
                           replace_all(std::move(text).value(), kSkillDirPlaceholder, directory));
  return out;
}

}  // namespace tavo
