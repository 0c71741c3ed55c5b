#pragma once
// Reading the REPL's lines: a libedit line editor on a terminal (editing keys,
// history, Ctrl+R reverse search, window-resize handling), a plain line read with a
// visible prompt on terminals the editor does not support, and a plain read without a
// prompt when standard input is not a terminal.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavo {

class History;

inline constexpr std::string_view kLinePrompt = "> ";

enum class ReadStatus {
  Line,         // a line was read (without its line feed)
  Interrupted,  // Ctrl+C while the line was being read
  End,          // end of input, or the reader failed
};

struct LineRead {
  ReadStatus status = ReadStatus::End;
  std::string text;
};

// Where the REPL's lines come from; the tests give it scripted lines.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // Reads one line. A SigintCatcher must be alive for Ctrl+C to be reported.
  virtual LineRead read_line() = 0;
  // Tells the editor about an entry just added to the history.
  virtual void remember(std::string_view entry) = 0;
};

enum class EditorMode {
  Edit,         // full line editing
  PlainPrompt,  // writes the prompt, reads a plain line
  PlainSilent,  // reads a plain line, no prompt
};

// TERM values the editor does not drive; compared without regard to case.
bool is_unsupported_terminal(std::string_view term);

EditorMode choose_editor_mode(bool input_is_terminal, std::optional<std::string_view> term);

// Reads one line from `fd` a byte at a time (nothing beyond the line is consumed, so
// child processes that share the input see the rest). Ctrl+C reported through
// SigintCatcher ends the read as Interrupted.
LineRead read_plain_line(int fd);

class LineEditor : public LineSource {
 public:
  // nullptr when the line editor cannot be set up. `history` fills the editor's recall.
  static std::unique_ptr<LineEditor> create(const History& history, std::FILE* in = stdin,
                                            std::FILE* out = stdout, std::FILE* err = stderr);
  ~LineEditor() override;
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  LineRead read_line() override;
  void remember(std::string_view entry) override;

  EditorMode mode() const { return mode_; }

 private:
  struct Impl;
  LineEditor(EditorMode mode, std::FILE* in, std::FILE* out);

  EditorMode mode_;
  std::FILE* in_;
  std::FILE* out_;
  std::unique_ptr<Impl> impl_;  // the libedit state, in Edit mode only
};

}  // namespace tavo
