#include "app/line_editor.h"

#include <histedit.h>
#include <langinfo.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "app/history.h"
#include "app/sigint_catcher.h"
#include "tui/terminal_restore.h"

namespace tavo {

namespace {

constexpr std::string_view kUnsupportedTerminals[] = {"dumb", "cons25", "emacs"};
constexpr const char* kEditorName = "tavo";

const char* editor_prompt(EditLine*) { return kLinePrompt.data(); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool codeset_is_utf8() {
  const char* codeset = ::nl_langinfo(CODESET);
  return codeset != nullptr && (equals_ignoring_case(codeset, "UTF-8") || equals_ignoring_case(codeset, "utf8"));
}

// libedit decodes and draws multibyte text by the character type of the locale; the
// program's text is UTF-8 whatever the environment says.
void use_utf8_character_type() {
  if (codeset_is_utf8()) return;
  if (std::setlocale(LC_CTYPE, "") != nullptr && codeset_is_utf8()) return;
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "C");
}

void write_out(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::string without_line_feed(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

struct LineEditor::Impl {
  EditLine* editor = nullptr;
  ::History* history = nullptr;

  ~Impl() {
    // el_end puts the terminal and the signal handlers back as they were.
    if (editor != nullptr) el_end(editor);
    if (history != nullptr) history_end(history);
  }

  void enter(std::string_view entry) const {
    HistEvent event;
    const std::string text(entry);
    ::history(history, &event, H_ENTER, text.c_str());
  }
};

bool is_unsupported_terminal(std::string_view term) {
  for (auto name : kUnsupportedTerminals) {
    if (equals_ignoring_case(term, name)) return true;
  }
  return false;
}

EditorMode choose_editor_mode(bool input_is_terminal, std::optional<std::string_view> term) {
  if (!input_is_terminal) return EditorMode::PlainSilent;
  if (term && is_unsupported_terminal(*term)) return EditorMode::PlainPrompt;
  return EditorMode::Edit;
}

LineRead read_plain_line(int fd) {
  std::string line;
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) {
      if (byte == '\n') return {ReadStatus::Line, std::move(line)};
      line += byte;
      continue;
    }
    if (n == 0) {
      if (line.empty()) return {ReadStatus::End, {}};
      return {ReadStatus::Line, std::move(line)};
    }
    if (errno == EINTR) {
      if (SigintCatcher::take()) return {ReadStatus::Interrupted, {}};
      continue;
    }
    return {ReadStatus::End, {}};
  }
}

LineEditor::LineEditor(EditorMode mode, std::FILE* in, std::FILE* out) : mode_(mode), in_(in), out_(out) {}

LineEditor::~LineEditor() = default;

std::unique_ptr<LineEditor> LineEditor::create(const History& history, std::FILE* in, std::FILE* out,
                                               std::FILE* err) {
  const char* term = std::getenv("TERM");
  const EditorMode mode = choose_editor_mode(::isatty(::fileno(in)) == 1,
                                             term ? std::optional<std::string_view>(term) : std::nullopt);
  std::unique_ptr<LineEditor> editor(new LineEditor(mode, in, out));
  if (mode != EditorMode::Edit) return editor;

  use_utf8_character_type();
  auto impl = std::make_unique<Impl>();
  impl->editor = el_init(kEditorName, in, out, err);
  impl->history = history_init();
  if (impl->editor == nullptr || impl->history == nullptr) return nullptr;
  HistEvent event;
  if (::history(impl->history, &event, H_SETSIZE, static_cast<int>(HISTORY_MAX_ENTRIES)) < 0) return nullptr;
  el_set(impl->editor, EL_HIST, ::history, impl->history);
  el_set(impl->editor, EL_EDITOR, "emacs");
  el_set(impl->editor, EL_PROMPT, editor_prompt);
  // No signal handlers of the editor's own: they pass every signal on to the whole
  // process group, which without job control holds the shell that started the program.
  // Ctrl+C ends the read through SigintCatcher, an ending signal gives the terminal back
  // through the program's own handler, and the window size is read before every line.
  el_set(impl->editor, EL_SIGNAL, 0);
  el_set(impl->editor, EL_BIND, "^R", "em-inc-search-prev", nullptr);
  for (const auto& entry : history.entries()) impl->enter(entry);
  editor->impl_ = std::move(impl);
  return editor;
}

LineRead LineEditor::read_line() {
  switch (mode_) {
    case EditorMode::PlainSilent:
      return read_plain_line(::fileno(in_));
    case EditorMode::PlainPrompt: {
      write_out(out_, kLinePrompt);
      LineRead read = read_plain_line(::fileno(in_));
      if (read.status == ReadStatus::Interrupted) write_out(out_, "\n");
      return read;
    }
    case EditorMode::Edit:
      break;
  }
  // While the editor holds the terminal, a signal that ends the program puts back the
  // settings from before it.
  const int in_fd = ::fileno(in_);
  struct termios before {};
  const bool armed = ::tcgetattr(in_fd, &before) == 0;
  if (armed) arm_terminal_restore(in_fd, -1, before);
  el_resize(impl_->editor);
  int count = 0;
  errno = 0;
  const char* line = el_gets(impl_->editor, &count);
  const int error = errno;
  if (armed) disarm_terminal_restore();
  if (line == nullptr || count <= 0) {
    if (count < 0 && error == EINTR && SigintCatcher::take()) {
      // The typed text stays on screen; the next prompt starts on a line of its own.
      write_out(out_, "\n");
      return {ReadStatus::Interrupted, {}};
    }
    // Whatever is printed after line mode starts on a line of its own.
    write_out(out_, "\n");
    return {ReadStatus::End, {}};
  }
  return {ReadStatus::Line, without_line_feed(line)};
}

void LineEditor::remember(std::string_view entry) {
  if (impl_) impl_->enter(entry);
}

}  // namespace tavo
