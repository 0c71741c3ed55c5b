#include "tui/terminal.h"

namespace tavo {

Terminal::Terminal(int input_fd, int output_fd) : input_fd_(input_fd), output_fd_(output_fd) {}

Terminal::~Terminal() { restore(); }

Result<std::unique_ptr<Terminal>> Terminal::open(int, int) { return make_error("not available"); }

Result<void> Terminal::enable_input_modes() { return {}; }
void Terminal::disable_input_modes() {}
void Terminal::restore() { restored_ = true; }

Result<TerminalSize> Terminal::size() const { return TerminalSize{80, 24}; }
Result<void> Terminal::write_all(std::string_view) { return {}; }
Result<void> Terminal::draw(const CellBuffer&, const CursorState&) { return {}; }
TerminalInput Terminal::poll_input(std::chrono::milliseconds) { return InputTimeout{}; }

}  // namespace tavo
