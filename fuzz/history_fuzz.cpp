// The REPL history file: its text read into entries, written back and read again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/history.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tavo::History history;
  history.add_file_text(text);
  if (history.entries().size() > tavo::HISTORY_MAX_ENTRIES) tavo::fuzz::fail("too many entries");

  tavo::History again;
  again.add_file_text(history.file_text());
  if (again.entries() != history.entries()) tavo::fuzz::fail("entries change on a round trip");

  if (tavo::unescape_history_entry(tavo::escape_history_entry(text)) != text) {
    tavo::fuzz::fail("an entry changes on a round trip");
  }
  return 0;
}
