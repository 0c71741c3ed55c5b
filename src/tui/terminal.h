#pragma once
// The terminal layer of the full-screen UI: raw mode (signals off, so Ctrl+C arrives as a
// key), the alternate screen, mouse and paste modes, the window size, writing a frame in
// one write, and waiting for input with a time-out. Window-size changes arrive through a
// self-pipe; every way out, a signal that ends the program included, gives the terminal
// back.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "base/unique_fd.h"
#include "tui/cell_buffer.h"
#include "tui/input_decoder.h"

namespace tavo {

struct TerminalSize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  bool operator==(const TerminalSize&) const = default;
};

// What waiting for input gave.
struct InputTimeout {};
struct InputHangUp {};  // the terminal hung up (POLLHUP/POLLERR, end of input)
using TerminalInput = std::variant<InputTimeout, InputHangUp, InputEvent>;

class Terminal {
 public:
  // Enters raw mode on `input_fd`, switches `output_fd` to the alternate screen, hides the
  // cursor and installs the restore handlers (terminate handler, fatal signals) and the
  // SIGWINCH/SIGHUP self-pipe. Only one terminal may be open at a time. Fails with
  // "failed to initialize terminal".
  static Result<std::unique_ptr<Terminal>> open(int input_fd = 0, int output_fd = 1);

  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();  // restore()

  // Mouse capture and bracketed paste on, written in one go.
  Result<void> enable_input_modes();
  // Bracketed paste and mouse capture off; errors are ignored.
  void disable_input_modes();
  // Gives the terminal back (input modes off, raw mode left, alternate screen left, cursor
  // shown) and removes the handlers. Idempotent.
  void restore();

  Result<TerminalSize> size() const;
  Result<void> write_all(std::string_view bytes);

  // Draws a frame: the difference to the previous frame (a full redraw at first and after
  // a size change), in one write.
  Result<void> draw(const CellBuffer& frame, const CursorState& cursor);
  // Bytes the last draw wrote.
  std::size_t last_frame_bytes() const { return last_frame_bytes_; }
  // Forces the next draw to redraw everything.
  void invalidate() { have_previous_ = false; }

  // Waits at most `timeout` for one input event. Input already buffered is returned
  // without waiting; a window-size change is a ResizeEvent. Poll and read errors other
  // than a hang-up count as a time-out.
  TerminalInput poll_input(std::chrono::milliseconds timeout);

 private:
  Terminal(int input_fd, int output_fd);
  void drain_signal_pipe();
  void read_input();

  int input_fd_;
  int output_fd_;
  bool restored_ = false;
  bool input_modes_on_ = false;
  bool hung_up_ = false;
  bool resize_pending_ = false;
  bool handlers_installed_ = false;
  UniqueFd signal_read_;
  UniqueFd signal_write_;
  bool have_previous_ = false;
  CellBuffer previous_;
  std::string frame_bytes_;
  std::size_t last_frame_bytes_ = 0;
  InputDecoder decoder_;
};

}  // namespace tavo
