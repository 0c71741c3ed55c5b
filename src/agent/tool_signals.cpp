/*
 * Turns one finished tool result into reliability signals and keeps the caller's window of recent
 * tool names up to date. classify_tool_result checks in a fixed order: the exit code, else an
 * "Error:" prefix in the text, then the first matching row of error_patterns(), and last the
 * edit-loop test. So one result yields zero to three signals. The window is the only state kept
 * between results and is owned by the caller, so the order in which results are fed decides which
 * names sit side by side in it.
 */
#include "agent/tool_signals.h"

#include <algorithm>
#include <fmt/format.h>
#include <re2/re2.h>

#include "guard/error_patterns.h"

namespace tavo {

namespace {

constexpr std::string_view kErrorPrefix = "Error:";
constexpr std::string_view kSafetyBlockedText = "command blocked by bash safety policy";
// These are looked for anywhere in an "Error:" result; any one of them makes it an ArgumentError,
// unless the safety text also appears, since that one is tested first.
constexpr std::string_view kArgumentErrorTexts[] = {"no command provided", "no path provided",
                                                    "invalid todo status"};
constexpr std::string_view kEditTool = "Edit";
constexpr std::string_view kDiffTool = "Diff";

// Five or six Edit names in a full window of six count as excessive edits.
constexpr std::size_t kEditLoopMinEdits = 5;
constexpr double kFailureSeverity = 1.0;

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// With no line feed, find returns npos and substr keeps the whole text; a trailing carriage return
// from a CRLF line is dropped.
std::string first_line(std::string_view content) {
  std::string_view line = content.substr(0, content.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// Judges only a full window of six names, so no loop can be reported before six results have been
// classified. The excessive-edit test comes first, so a window with five Edits and one Diff
// reports excessive edits, not an edit-diff loop.
std::optional<ToolSignal> edit_loop_signal(const ToolNameWindow& window) {
  if (window.size() != EDIT_LOOP_WINDOW) return std::nullopt;
  const auto edits = static_cast<std::size_t>(std::count(window.begin(), window.end(), kEditTool));
  if (edits >= kEditLoopMinEdits) {
    // Example: 5 Edits out of 6 give 0.6, and 6 out of 6 give 0.8.
    const double severity = edits == kEditLoopMinEdits ? 0.6 : 0.8;
    return new_tool_signal(SignalKind::EditLoop, std::string(kEditLoopSource), std::nullopt, std::nullopt,
                           fmt::format(fmt::runtime(kExcessiveEditsMessage), edits, EDIT_LOOP_WINDOW), severity);
  }
  // Any Bash, Grep, Read or Glob in the window rules out an edit-diff loop, and so does a window
  // with no Diff.
  const bool inspected = std::any_of(window.begin(), window.end(),
                                     [](const std::string& name) { return is_inspection_tool(name); });
  const bool diffed = std::find(window.begin(), window.end(), kDiffTool) != window.end();
  if (inspected || !diffed) return std::nullopt;
  const std::size_t alternations = count_edit_diff_alternations(window);
  if (alternations < 2) return std::nullopt;
  // Example: Edit,Diff,Edit,Write,Write,Write has the pairs (Edit,Diff) and (Diff,Edit), which is
  // 2 alternations and gives 0.7. Edit,Diff,Edit,Diff,Write,Write has 3 and gives 0.9.
  const double severity = alternations == 2 ? 0.7 : 0.9;
  return new_tool_signal(SignalKind::EditLoop, std::string(kEditLoopSource), std::nullopt, std::nullopt,
                         fmt::format(fmt::runtime(kEditDiffLoopMessage), alternations), severity);
}

}  // namespace

std::string_view signal_kind_name(SignalKind kind) {
  switch (kind) {
    case SignalKind::ToolError: return "ToolError";
    case SignalKind::ToolFailed: return "ToolFailed";
    case SignalKind::EditLoop: return "EditLoop";
    case SignalKind::SafetyBlocked: return "SafetyBlocked";
    case SignalKind::ArgumentError: return "ArgumentError";
    case SignalKind::TestFailure: return "TestFailure";
    case SignalKind::CompileError: return "CompileError";
  }
  // Reached only for a value outside the seven enumerators.
  return "ToolFailed";
}

bool is_error_kind(SignalKind kind) {
  return kind == SignalKind::ToolError || kind == SignalKind::TestFailure || kind == SignalKind::CompileError;
}

ToolSignal new_tool_signal(SignalKind kind, std::string source_tool, std::optional<std::int32_t> exit_code,
                           std::optional<std::string> matched_pattern, std::string message, double severity) {
  return ToolSignal{std::move(source_tool), std::move(message), std::move(matched_pattern), exit_code, severity,
                    kind};
}

bool is_inspection_tool(std::string_view name) {
  return std::find(INSPECTION_TOOLS.begin(), INSPECTION_TOOLS.end(), name) != INSPECTION_TOOLS.end();
}

std::size_t count_edit_diff_alternations(const ToolNameWindow& window) {
  std::size_t count = 0;
  // Starting at 1 pairs each name with the one before it, so an empty window or a window with one
  // name gives 0. Edit,Diff,Edit counts 2.
  for (std::size_t i = 1; i < window.size(); ++i) {
    const std::string& a = window[i - 1];
    const std::string& b = window[i];
    if ((a == kEditTool && b == kDiffTool) || (a == kDiffTool && b == kEditTool)) ++count;
  }
  return count;
}

std::vector<ToolSignal> classify_tool_result(ToolNameWindow& window, std::string_view name, std::string_view content,
                                             std::optional<std::int32_t> exit_code) {
  std::vector<ToolSignal> signals;
  // A present exit code decides this step alone. Zero gives no signal here, and the "Error:" text
  // test is then skipped even if the text starts with that prefix.
  if (exit_code) {
    if (*exit_code != 0) {
      signals.push_back(new_tool_signal(SignalKind::ToolFailed, std::string(name), exit_code, std::nullopt,
                                        fmt::format(fmt::runtime(kExitCodeMessage), *exit_code),
                                        kFailureSeverity));
    }
  } else if (content.size() >= kErrorPrefix.size() && content.starts_with(kErrorPrefix)) {
    SignalKind kind = SignalKind::ToolFailed;
    // Safety text wins, so a result that holds both it and an argument-error text is
    // SafetyBlocked.
    if (contains(content, kSafetyBlockedText)) {
      kind = SignalKind::SafetyBlocked;
    } else if (std::any_of(std::begin(kArgumentErrorTexts), std::end(kArgumentErrorTexts),
                           [&](std::string_view text) { return contains(content, text); })) {
      kind = SignalKind::ArgumentError;
    }
    signals.push_back(new_tool_signal(kind, std::string(name), std::nullopt, std::nullopt, first_line(content),
                                      kFailureSeverity));
  }

  const re2::StringPiece text(content.data(), content.size());
  // Rows are tried in table order, and only the first match adds a signal, using that row's kind,
  // its label as the message and its confidence as the severity.
  for (const ErrorPattern& row : error_patterns()) {
    if (re2::RE2::PartialMatch(text, *row.regex)) {
      signals.push_back(new_tool_signal(row.kind, std::string(name), std::nullopt, row.regex->pattern(),
                                        std::string(row.label), row.confidence));
      break;
    }
  }

  // The name is pushed after the other checks but before the loop test, so the window being judged
  // includes this result. Trimming drops the oldest names down to EDIT_LOOP_WINDOW.
  window.emplace_back(name);
  while (window.size() > EDIT_LOOP_WINDOW) window.pop_front();
  if (auto loop = edit_loop_signal(window)) signals.push_back(std::move(*loop));
  return signals;
}

}  // namespace tavo
