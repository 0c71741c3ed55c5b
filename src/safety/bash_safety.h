#pragma once
// The fixed deny policy for shell commands: a handful of destructive command
// shapes are refused before anything is started.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tavo {

// Refused when the lowercased command begins with one of these (no word boundary).
inline constexpr std::array<std::string_view, 7> DANGEROUS_PREFIXES = {
    "sudo ", "shutdown", "reboot", "halt", "poweroff", "mkfs", "fdisk"};

// Refused when the lowercased command contains one of these anywhere.
inline constexpr std::array<std::string_view, 2> ROOT_DELETE_PATTERNS = {"rm -rf /", "rm -fr /"};

inline constexpr std::string_view kReasonDangerousPrefix = "dangerous command prefix";
inline constexpr std::string_view kReasonRootDelete = "destructive root delete pattern";
inline constexpr std::string_view kReasonFindDelete = "blocked destructive find -delete pattern";
inline constexpr std::string_view kReasonForkBomb = "fork bomb pattern";
inline constexpr std::string_view kReasonBlockDeviceWrite = "block device write pattern";

// Nothing when the command may run, otherwise the reason it is refused. Every kind
// of Unicode white space counts as white space, both for trimming and inside the
// rules, so a no-break space cannot disguise a refused command. Thread-safe.
std::optional<std::string> check_bash_safety(std::string_view command);

}  // namespace tavo
