#include "sse/chunk_json.h"

#include <vector>

namespace tavo {

namespace {

constexpr std::string_view kReplacementEscape = "\\ufffd";

bool is_high(std::uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at `pos`, if there is one.
std::optional<std::uint16_t> unicode_escape(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  std::uint16_t unit = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int v = hex_value(text[pos + k]);
    if (v < 0) return std::nullopt;
    unit = static_cast<std::uint16_t>(unit * 16 + v);
  }
  return unit;
}

// One open container while the text is walked: the key or index that a value inside
// it has.
struct Frame {
  bool object;
  bool expect_key = true;
  std::string key;
  std::size_t index = 0;
};

std::string escape_pointer_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::string pointer_of(const std::vector<Frame>& frames) {
  std::string pointer;
  for (const Frame& frame : frames) {
    pointer += '/';
    pointer += frame.object ? escape_pointer_token(frame.key) : std::to_string(frame.index);
  }
  return pointer;
}

// Copies the string literal starting at text[start] (its opening quote) to `out`, lone
// surrogate escapes written as U+FFFD. Returns the position after its closing quote (the
// end of the text when it has none), the edges, and whether anything was replaced.
struct Literal {
  std::size_t end;
  SurrogateEdges edges;
  bool replaced = false;
};

Literal copy_literal(std::string_view text, std::size_t start, std::string& out) {
  Literal literal{text.size(), {}};
  out += '"';
  std::size_t i = start + 1;
  const std::size_t content_start = i;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      out += '"';
      literal.end = i + 1;
      return literal;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    const std::optional<std::uint16_t> unit = unicode_escape(text, i);
    if (!unit) {
      // Any other escape: two bytes as they are (the reader judges them).
      out.append(text.substr(i, std::min<std::size_t>(2, text.size() - i)));
      i += 2;
      continue;
    }
    if (is_high(*unit)) {
      if (auto next = unicode_escape(text, i + 6); next && is_low(*next)) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (!is_high(*unit) && !is_low(*unit)) {
      out.append(text.substr(i, 6));
      i += 6;
      continue;
    }
    // A lone surrogate.
    literal.replaced = true;
    out += kReplacementEscape;
    if (is_low(*unit) && i == content_start) literal.edges.leading_low = *unit;
    if (is_high(*unit) && i + 6 < text.size() && text[i + 6] == '"') literal.edges.trailing_high = *unit;
    i += 6;
  }
  return literal;
}

// The text with its lone surrogate escapes written as U+FFFD, and the edges by value;
// nothing when it holds none.
std::optional<std::pair<std::string, SurrogateEdgeMap>> replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  SurrogateEdgeMap edges;
  std::vector<Frame> frames;
  bool replaced = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t out_start = out.size();
      Literal literal = copy_literal(text, i, out);
      replaced = replaced || literal.replaced;
      const bool is_key = !frames.empty() && frames.back().object && frames.back().expect_key;
      if (is_key) {
        // The key as the reader will see it (escapes decoded).
        auto key = parse_json(std::string_view(out).substr(out_start));
        if (!key.ok() || !key.value().is_string()) return std::nullopt;
        frames.back().key = key.value().get<std::string>();
      } else if (literal.edges.leading_low || literal.edges.trailing_high) {
        edges[pointer_of(frames)] = literal.edges;
      }
      i = literal.end;
      continue;
    }
    out += c;
    ++i;
    switch (c) {
      case '{':
        if (frames.size() > static_cast<std::size_t>(kMaxJsonDepth)) return std::nullopt;
        frames.push_back(Frame{true, true, {}, 0});
        break;
      case '[':
        if (frames.size() > static_cast<std::size_t>(kMaxJsonDepth)) return std::nullopt;
        frames.push_back(Frame{false, true, {}, 0});
        break;
      case '}':
      case ']':
        if (!frames.empty()) frames.pop_back();
        break;
      case ':':
        if (!frames.empty() && frames.back().object) frames.back().expect_key = false;
        break;
      case ',':
        if (!frames.empty()) {
          if (frames.back().object) frames.back().expect_key = true;
          else ++frames.back().index;
        }
        break;
      default:
        break;
    }
  }
  if (!replaced) return std::nullopt;
  return std::make_pair(std::move(out), std::move(edges));
}

void append_utf8(std::string& out, std::uint32_t cp) {
  out += static_cast<char>(0xF0 | (cp >> 18));
  out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

}  // namespace

Result<ChunkJson> parse_chunk_json(std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed.ok()) return ChunkJson{std::move(parsed).value(), {}};
  auto rewritten = replace_lone_surrogates(text);
  if (!rewritten) return make_error(parsed.error());
  auto again = parse_json(rewritten->first);
  if (!again.ok()) return make_error(parsed.error());
  return ChunkJson{std::move(again).value(), std::move(rewritten->second)};
}

std::string join_surrogate_halves(std::optional<std::uint16_t>& pending, std::string_view piece,
                                  const SurrogateEdges* edges) {
  std::optional<std::uint16_t> low;
  std::optional<std::uint16_t> high;
  if (edges != nullptr) {
    // Each edge surrogate stands in the value as U+FFFD.
    if (edges->leading_low && piece.starts_with(kReplacementCharacter)) {
      low = edges->leading_low;
      piece.remove_prefix(kReplacementCharacter.size());
    }
    if (edges->trailing_high && piece.ends_with(kReplacementCharacter)) {
      high = edges->trailing_high;
      piece.remove_suffix(kReplacementCharacter.size());
    }
  }
  std::string out;
  if (pending) {
    if (low) {
      append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(*pending) - 0xD800) << 10) +
                           (static_cast<std::uint32_t>(*low) - 0xDC00));
      low.reset();
    } else {
      out += kReplacementCharacter;
    }
    pending.reset();
  }
  if (low) out += kReplacementCharacter;
  out.append(piece);
  pending = high;
  return out;
}

}  // namespace tavo
