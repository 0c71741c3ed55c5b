#pragma once
// Where a session lives on disk: the session root under the home base, one project
// directory per working directory (named by its project key), one directory per
// session holding its six files.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavo {

inline constexpr std::string_view kSessionRootDir = ".tavo/projects";
inline constexpr std::string_view kConversationFile = "conversation.jsonl";
inline constexpr std::string_view kEventsFile = "events.jsonl";
inline constexpr std::string_view kSummaryFile = "summary.txt";
inline constexpr std::string_view kPlanFile = "plan.md";
inline constexpr std::string_view kPlanDraftFile = "plan.draft";
inline constexpr std::string_view kStatsFile = "stats.json";

// One session's paths.
struct SessionPaths {
  std::filesystem::path project_dir;
  std::filesystem::path session_dir;
  std::filesystem::path conversation;
  std::filesystem::path events;
  std::filesystem::path summary;
  std::filesystem::path plan;
  std::filesystem::path plan_draft;
  std::filesystem::path stats;
};

// home base / ".tavo/projects".
std::filesystem::path session_root(const std::filesystem::path& home_base);

// Joins without checking or cleaning any name: callers check a user-given session
// name (check_session_name) before it gets here.
SessionPaths session_paths(const std::filesystem::path& home_base,
                           const std::filesystem::path& working_dir,
                           std::string_view session_id);

// The project key of a working directory, e.g. "/home/ann/my project" -> "-home-ann-my-project";
// the root directory gives the empty key.
std::string encode_project_dir(const std::filesystem::path& path);

// Creates the session directory (with parents) and the five files other than
// stats.json when they are missing. Existing files are never changed. Fails when the
// directory cannot be created, or when one of the six files is there but is not a
// regular file (a FIFO, a device, a directory, a symbolic link): "cannot open {path}:
// not a regular file". A file that cannot be created is left missing.
Result<void> init_session(const SessionPaths& paths);

}  // namespace tavo
