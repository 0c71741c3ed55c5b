#pragma once
// Width-aware text functions of the terminal UI: wrapping styled rows and plain text,
// cutting to a width, removing terminal escape sequences, the display clean-up of
// entry text and the short working-directory label.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/text_style.h"

namespace tavo {

// Wraps styled rows to `width` columns. A line feed inside a span ends the output row;
// a character that would overflow a non-empty row starts a new one (a space there is
// dropped); a row with no spans stays one empty row; a trailing row with no text is dropped.
std::vector<StyledLine> wrap_line(const std::vector<StyledLine>& rows, std::size_t width);
// Same, appending to `out`.
void wrap_line_into(std::vector<StyledLine>& out, const std::vector<StyledLine>& rows, std::size_t width);

// Wraps plain text for the input box: a line feed ends a row (a final one gives a last
// empty row), overflowing characters start a new row, no space is dropped. An empty text
// is one empty row.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

// Cuts a text to `width` columns, ending in "…" when it was cut.
std::string truncate_to_width(std::string_view text, std::size_t width);

// Removes ESC- and C1-introduced escape sequences (character-set designations, CSI, OSC,
// two-character escapes); other control characters stay.
std::string strip_escape_sequences(std::string_view text);

// The display clean-up of entry text: escape sequences removed, tab as four spaces, CR
// and CRLF as one line feed, every other control character (C0 but LF, DEL, C1) dropped.
std::string clean_for_display(std::string_view text);

// The short label of the working directory: "?" when unreadable, "~" for the home
// directory, else the last path component ("/" for the root).
std::string cwd_label();
// The same for a given directory (nullopt: unreadable) and HOME value (nullptr: unset).
std::string cwd_label_for(const std::optional<std::filesystem::path>& cwd, const char* home);

}  // namespace tavo
