#pragma once
// The system prompt of every model request: a fixed sequence of tagged sections built
// from the environment, the instruction files, the skills, the plan, the context
// snapshot and an optional mission file. Files are read again on every call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavo {

struct PromptContext {
  std::string workspace;       // the process's current directory
  std::string home;            // the run's home base
  std::vector<std::string> skills;  // selected with --skill
  std::string summary_path;    // the context snapshot (summary.txt)
  std::string plan_path;       // plan.md
  std::string plan_draft_path;  // plan.draft
  std::optional<std::string> mission_path;  // from --mission
};

Result<std::string> build_system_prompt(const PromptContext& context);

// "<tag>\n{body}\n</tag>", with ` name="…"` (escaped) when named; the empty text when
// the body is empty or only white space.
std::string wrap_section(std::string_view tag, std::string_view body,
                         std::optional<std::string_view> name = std::nullopt);

inline constexpr const char* kInstructionFileNames[] = {"AGENTS.md", "AGENT.md", "CLAUDE.md", ".claude/CLAUDE.md"};

// The first regular file among AGENTS.md, AGENT.md, CLAUDE.md and .claude/CLAUDE.md
// in `directory` (a symbolic link to a file counts).
std::optional<std::filesystem::path> find_instruction_file(const std::filesystem::path& directory);

// Nothing when the file's metadata cannot be read (missing included) or its text is
// blank; an error when it exists but cannot be read as UTF-8 text; else the text.
Result<std::optional<std::string>> read_nonblank_file(const std::filesystem::path& path);

// The headings of the lines that, trimmed, begin with "# ": the rest of the line,
// trimmed; empty headings left out.
std::vector<std::string> mission_headings(std::string_view text);

// For a part that, trimmed, begins with '<': the text up to the first '>' when it
// contains no blank.
std::optional<std::string> section_tag(std::string_view part);
std::vector<std::string> section_tags(const std::vector<std::string>& parts);

// "failed to read mission file {path}: {error}".
std::string mission_read_error(std::string_view path, std::string_view error);

// The prompt's language from LC_ALL, LC_MESSAGES and LANG: the first that is set, valid
// text and not empty, up to its first '.'; "C" and "POSIX" count as "en_US", as does none.
std::string prompt_language();

}  // namespace tavo
