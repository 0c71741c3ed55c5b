/*
 * Lays out terminal text by display width. RowWrapper takes one styled input row span by span. It
 * gathers characters into a pending piece, closes pieces into spans and closes rows into the
 * caller's output when a line feed comes or the width would overflow; wrap_line_into gives each
 * input row its own wrapper. wrap_text and truncate_to_width count widths the same way on plain
 * strings. clean_for_display runs strip_escape_sequences first and then rewrites tabs, carriage
 * returns and the remaining control characters. cwd_label_for reduces a directory path to a short
 * label.
 */
#include "tui/text_layout.h"

#include <cstdlib>
#include <system_error>

#include "base/utf8.h"
#include "tui/display_width.h"

namespace tavo {

namespace {

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kTabAsSpaces = "    ";

// Length of the character at pos (1 for ASCII and for invalid bytes).
std::size_t char_length_at(std::string_view text, std::size_t pos) {
  if (static_cast<unsigned char>(text[pos]) < 0x80) return 1;
  return decode_utf8_at(text, pos).length;
}

// Rows built by RowWrapper only ever get non-empty spans, so here this is true exactly when the
// row has any span.
bool has_text(const StyledLine& line) {
  for (const auto& span : line.spans) {
    if (!span.text.empty()) return true;
  }
  return false;
}

// Accumulates the output rows of one input row.
class RowWrapper {
 public:
  // Holds a reference to the caller's vector, so the wrapper must not outlive it.
  RowWrapper(std::vector<StyledLine>& out, std::size_t width) : out_(out), width_(width) {}

  void add_span(const StyledSpan& span) {
    // The pointer is only valid during this call; the flush at the end of the loop keeps a piece
    // from carrying the style over to the next span.
    style_ = &span.style;
    const std::string_view text = span.text;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto byte = static_cast<unsigned char>(text[pos]);
      // A line feed always ends the row, even an empty one, so "a\n\nb" gives the rows "a", "" and
      // "b".
      if (byte == '\n') {
        end_row();
        ++pos;
        continue;
      }
      std::size_t length = 1;
      int width = 0;
      if (byte < 0x80) {
        // ASCII controls and DEL take no column but are still copied.
        width = (byte >= 0x20 && byte <= 0x7E) ? 1 : 0;
      } else {
        const Utf8Char c = decode_utf8_at(text, pos);
        length = c.length;
        width = char_width(c.code_point);
      }
      // The break only happens when the row already holds a character, so a character wider than
      // the whole width still goes on an empty row and the loop always advances. Example at width
      // 3 with "abc d": after "abc" the space would make 4, so the row ends, the space is dropped
      // and "d" starts the next row.
      if (row_width_ + static_cast<std::size_t>(width) > width_ && holds_) {
        end_row();
        // Only the space that caused the break is dropped; any spaces after it are kept.
        if (byte == ' ') {
          pos += length;
          continue;
        }
      }
      piece_.append(text.substr(pos, length));
      row_width_ += static_cast<std::size_t>(width);
      holds_ = true;
      pos += length;
    }
    flush_piece();
  }

  void finish() {
    flush_piece();
    // A trailing row without text is dropped. An input row whose spans all have empty text
    // therefore gives no output row, unlike a row with no spans at all.
    if (has_text(row_)) out_.push_back(std::move(row_));
    row_ = StyledLine{};
  }

 private:
  void flush_piece() {
    if (piece_.empty()) return;
    row_.spans.push_back(StyledSpan{std::move(piece_), *style_});
    piece_.clear();
  }

  void end_row() {
    flush_piece();
    // Pushed even when empty, which is what keeps blank lines between two line feeds.
    out_.push_back(std::move(row_));
    row_ = StyledLine{};
    row_width_ = 0;
    holds_ = false;
  }

  std::vector<StyledLine>& out_;
  std::size_t width_;
  StyledLine row_;
  std::string piece_;
  const TextStyle* style_ = nullptr;
  std::size_t row_width_ = 0;
  // Set by zero-width characters too, so it can be true while row_width_ is still 0.
  bool holds_ = false;
};

// Skips one (possibly multi-byte) character at pos; returns the position after it.
std::size_t skip_char(std::string_view text, std::size_t pos) {
  // At or past the end the position is returned unchanged.
  return pos < text.size() ? pos + char_length_at(text, pos) : pos;
}

// Matches the two-byte UTF-8 form of a C1 control (0xC2 followed by a byte 0x80-0x9F).
bool is_c1(std::string_view text, std::size_t pos, unsigned char second) {
  return pos + 1 < text.size() && static_cast<unsigned char>(text[pos]) == 0xC2 &&
         static_cast<unsigned char>(text[pos + 1]) == second;
}

// Position after the final byte (U+0040-U+007E) of a CSI body starting at pos, or the end.
std::size_t skip_csi_body(std::string_view text, std::size_t pos) {
  // A body with no final byte runs to the end of the text.
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos++]);
    if (byte >= 0x40 && byte <= 0x7E) break;
  }
  return pos;
}

}  // namespace

// Output is appended, never cleared. Each input row gets a fresh wrapper, so widths start again at
// 0 on every row.
void wrap_line_into(std::vector<StyledLine>& out, const std::vector<StyledLine>& rows, std::size_t width) {
  for (const auto& row : rows) {
    if (row.spans.empty()) {
      out.emplace_back();
      continue;
    }
    RowWrapper wrapper(out, width);
    for (const auto& span : row.spans) wrapper.add_span(span);
    wrapper.finish();
  }
}

std::vector<StyledLine> wrap_line(const std::vector<StyledLine>& rows, std::size_t width) {
  std::vector<StyledLine> out;
  wrap_line_into(out, rows, width);
  return out;
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
  // Starting with one empty row makes an empty text give one row, and a final line feed gives a
  // last empty row.
  std::vector<std::string> rows(1);
  std::size_t row_width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\n') {
      rows.emplace_back();
      row_width = 0;
      ++pos;
      continue;
    }
    const Utf8Char c = decode_utf8_at(text, pos);
    const auto w = static_cast<std::size_t>(char_width(c.code_point));
    // The test is on bytes, so a row holding only zero-width characters still counts as non-empty
    // and forces the break.
    if (row_width + w > width && !rows.back().empty()) {
      rows.emplace_back();
      row_width = 0;
    }
    rows.back().append(text.substr(pos, c.length));
    row_width += w;
    pos += c.length;
  }
  return rows;
}

std::string truncate_to_width(std::string_view text, std::size_t width) {
  if (width == 0) return {};
  // Recorded so the loop below can step back character by character.
  std::vector<std::pair<std::size_t, int>> copied;  // byte offset and width of each copied character
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char c = decode_utf8_at(text, pos);
    const int w = char_width(c.code_point);
    if (used + static_cast<std::size_t>(w) > width) break;
    copied.emplace_back(pos, w);
    used += static_cast<std::size_t>(w);
    pos += c.length;
  }
  // Everything fit, so the text is returned unchanged with no ellipsis.
  if (pos >= text.size()) return std::string(text);
  // Steps back until at least one column is left for the ellipsis. Example at width 4 with "ab漢字":
  // "a", "b" and "漢" use 4 and "字" would make 6, so the loop pops "漢" (used 2) and the result is
  // "ab…".
  while (used >= width && !copied.empty()) {
    used -= static_cast<std::size_t>(copied.back().second);
    pos = copied.back().first;
    copied.pop_back();
  }
  std::string out(text.substr(0, pos));
  out += kEllipsis;
  return out;
}

std::string strip_escape_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte == 0x1B) {
      if (pos + 1 >= text.size()) break;  // a final ESC ends the text
      const char next = text[pos + 1];
      switch (next) {
        // Character-set designation: ESC, an intermediate byte, then one designating character
        // that is skipped whole.
        case '(': case ')': case '*': case '+': case '-': case '.': case '/':
          pos = skip_char(text, pos + 2);
          break;
        case '[':
          pos = skip_csi_body(text, pos + 2);
          break;
        // OSC runs until BEL, ESC backslash or ESC BEL; an unterminated one consumes the rest of
        // the text.
        case ']': {
          std::size_t p = pos + 2;
          while (p < text.size()) {
            if (text[p] == '\a') {
              ++p;
              break;
            }
            if (text[p] == '\x1b' && p + 1 < text.size() && (text[p + 1] == '\\' || text[p + 1] == '\a')) {
              p += 2;
              break;
            }
            ++p;
          }
          pos = p;
          break;
        }
        default:
          // Any other escape removes ESC and the single character after it, including a multi-byte
          // one.
          pos = skip_char(text, pos + 1);
          break;
      }
      continue;
    }
    if (is_c1(text, pos, 0x9B)) {
      pos = skip_csi_body(text, pos + 2);
      continue;
    }
    // The 8-bit OSC ends only at BEL; without one it consumes the rest of the text.
    if (is_c1(text, pos, 0x9D)) {
      std::size_t p = pos + 2;
      while (p < text.size() && text[p] != '\a') ++p;
      pos = p < text.size() ? p + 1 : p;
      continue;
    }
    // Bytes outside escapes are copied one by one, so other control characters pass through.
    out.push_back(static_cast<char>(byte));
    ++pos;
  }
  return out;
}

std::string clean_for_display(std::string_view raw) {
  const std::string text = strip_escape_sequences(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte == '\t') {
      out += kTabAsSpaces;
    } else if (byte == '\r') {
      // A lone CR becomes a line feed, and CR LF collapses into a single one.
      out.push_back('\n');
      if (pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
    } else if (byte == '\n') {
      out.push_back('\n');
    } else if (byte < 0x20 || byte == 0x7F) {
      // dropped
    } else if (byte == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[pos + 1]) <= 0x9F) {
      // Both bytes are skipped; other sequences starting with 0xC2 are kept.
      ++pos;  // a C1 control
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

std::string cwd_label_for(const std::optional<std::filesystem::path>& cwd, const char* home) {
  if (!cwd) return "?";
  // Compared by components, so a trailing separator makes no difference.
  auto normal = [](const std::filesystem::path& p) {
    std::filesystem::path n = p.lexically_normal();
    // Normalising "/home/u/" leaves an empty filename; dropping it makes the path equal "/home/u".
    // The root is left alone, since its parent would be itself.
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  const std::filesystem::path dir = normal(*cwd);
  // An unset or empty HOME never matches.
  if (home != nullptr && *home != '\0' && dir == normal(std::filesystem::path(home))) return "~";
  const std::string name = dir.filename().string();
  // Only the root has an empty filename after normalising.
  if (name.empty()) return "/";
  return sanitize_utf8(name);
}

std::string cwd_label() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // If the working directory cannot be read, the label is "?".
  if (ec) return cwd_label_for(std::nullopt, std::getenv("HOME"));
  return cwd_label_for(cwd, std::getenv("HOME"));
}

}  // namespace tavo
