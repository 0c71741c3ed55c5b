#include "session/session_paths.h"

#include <fcntl.h>

#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/utf8.h"

namespace tavo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionFileRefused = "cannot open {}: {}";

// Byte length of the (valid) UTF-8 character starting with `lead`.
std::size_t char_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

fs::path session_root(const fs::path& home_base) { return home_base / fs::path(std::string(kSessionRootDir)); }

SessionPaths session_paths(const fs::path& home_base, const fs::path& working_dir, std::string_view session_id) {
  SessionPaths paths;
  const std::string key = encode_project_dir(working_dir);
  // The root directory's empty key puts its sessions directly in the session root.
  paths.project_dir = key.empty() ? session_root(home_base) : session_root(home_base) / key;
  paths.session_dir = paths.project_dir / std::string(session_id);
  paths.conversation = paths.session_dir / std::string(kConversationFile);
  paths.events = paths.session_dir / std::string(kEventsFile);
  paths.summary = paths.session_dir / std::string(kSummaryFile);
  paths.plan = paths.session_dir / std::string(kPlanFile);
  paths.plan_draft = paths.session_dir / std::string(kPlanDraftFile);
  paths.stats = paths.session_dir / std::string(kStatsFile);
  return paths;
}

std::string encode_project_dir(const fs::path& path) {
  std::string text = sanitize_utf8(path.string());
  if (!text.empty() && text.front() == '/') text.erase(0, 1);
  for (char& c : text) {
    if (c == '/') c = '-';
  }
  // Collapse runs of '-' left by the separators (before other characters become '-').
  for (std::size_t pos; (pos = text.find("--")) != std::string::npos;) {
    std::string collapsed;
    collapsed.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      if (text.compare(i, 2, "--") == 0) {
        collapsed.push_back('-');
        i += 2;
      } else {
        collapsed.push_back(text[i++]);
      }
    }
    text = std::move(collapsed);
  }
  std::string key = "-";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = char_length(static_cast<unsigned char>(text[i]));
    key.push_back(len == 1 && is_key_char(text[i]) ? text[i] : '-');
    i += len;
  }
  while (!key.empty() && key.back() == '-') key.pop_back();
  return key;
}

Result<void> init_session(const SessionPaths& paths) {
  std::error_code ec;
  fs::create_directories(paths.session_dir, ec);
  if (ec) {
    return make_error(fmt::format("cannot create directory {}: {}", paths.session_dir.string(), ec.message()));
  }
  // Opening a FIFO here for writing would wait for a reader for ever, and writing
  // through a symbolic link would change a file outside the session: each file is
  // opened without waiting and without following a link, and must be a regular file.
  const auto check = [](const fs::path& file, int flags) -> Result<void> {
    OpenedFile opened = open_regular_file(file, flags, LinkPolicy::Refuse);
    if (opened.not_regular) {
      return make_error(fmt::format(fmt::runtime(kSessionFileRefused), file.string(), opened.reason));
    }
    // A file that cannot be created stays missing; the conversation store tries again.
    return {};
  };
  for (const fs::path* file : {&paths.conversation, &paths.events, &paths.summary, &paths.plan, &paths.plan_draft}) {
    if (auto checked = check(*file, O_WRONLY | O_CREAT); !checked.ok()) return checked;
  }
  // The statistics store creates its file; one that is there is checked all the same.
  return check(paths.stats, O_RDONLY);
}

}  // namespace tavo
