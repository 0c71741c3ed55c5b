#pragma once
// Skills: named instruction texts the model loads on demand. Four are built in;
// more are SKILL.md files in skill directories of the workspace and the home base.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

// Written in a skill's text; replaced by the skill's directory when the skill is loaded.
inline constexpr std::string_view kSkillDirPlaceholder = "${TAVO_SKILL_DIR}";
// The directory shown for a built-in skill.
inline constexpr std::string_view kBuiltinSkillDir = "<built-in>";
// The file that holds a file skill, inside the directory named after the skill.
inline constexpr std::string_view kSkillFileName = "SKILL.md";

struct BuiltinSkill {
  std::string name;
  std::string description;
  std::string content;  // the complete SKILL.md text, front matter included
};

// The four built-in skills, in order: debugging, pre-code-check, tdd, verification.
std::vector<BuiltinSkill> builtin_skills();

// The built-in skill with exactly this name (case-sensitive), or nothing.
std::optional<BuiltinSkill> find_builtin_skill(std::string_view name);

// The existing skill directories, in search order: <root>/.claude/skills,
// <root>/skills, <home>/.claude/skills (symbolic links followed).
std::vector<std::filesystem::path> skill_roots(const std::filesystem::path& workspace_root,
                                               const std::filesystem::path& home);

// False for names that could leave a skill root: empty, ".", "..", or containing '/' or NUL.
bool is_safe_skill_name(std::string_view name);

// "{root}/{name}/SKILL.md" of the first root where that is a regular file, or nothing.
// Names refused by is_safe_skill_name are never found.
std::optional<std::filesystem::path> find_skill_file(const std::vector<std::filesystem::path>& roots,
                                                     std::string_view name);

// The description a skill listing shows for a SKILL.md text: the front matter's
// non-empty "description:" value without surrounding quotes, else "(no description)".
std::string skill_list_description(std::string_view text);

// The printed skill list for a workspace root and home base.
std::string format_skill_list(const std::filesystem::path& workspace_root,
                              const std::filesystem::path& home);

// Prints the skill list of the process's working directory and home base on standard output.
void list_skills();

}  // namespace tavo
