/*
 * Compiles a glob pattern into an RE2 expression and matches whole paths against it. Translator
 * walks the pattern once with a shared cursor. sequence hands each character to stars, char_class,
 * alternatives or literal, which append regex text, and alternatives recurses back into sequence
 * for each branch. last_was_slash_ tells whether the text just written ends in a literal '/',
 * which decides whether '**' takes its recursive form. GlobOptions choose byte or UTF-8
 * characters, whether wildcards and classes may match '/', and whether braces are alternatives.
 */
#include "tools/glob_pattern.h"

#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <re2/re2.h>
#include <utility>
#include <vector>

namespace tavo {

namespace {

// Glob patterns can be long lists of alternatives; give their expressions room.
constexpr std::int64_t kGlobRegexMemory = 64 << 20;
constexpr std::uint32_t kSlash = '/';

// An inclusive range of code points (bytes in byte mode) inside a bracket class.
struct ClassRange {
  std::uint32_t first;
  std::uint32_t last;
};

// Translates a glob into an RE2 expression by recursive descent.
class Translator {
 public:
  Translator(std::string_view pattern, GlobOptions options) : p_(pattern), options_(options) {}

  Result<std::string> run() {
    std::string out;
    if (auto error = sequence(out, /*in_alternative=*/false)) return make_error(std::move(*error));
    return out;
  }

 private:
  using Failure = std::optional<std::string>;

  bool at_end() const { return i_ >= p_.size(); }

  // Length of the character starting at i_ (a byte in byte mode, a UTF-8 sequence
  // otherwise; a stray byte counts alone).
  std::size_t char_length(std::size_t at) const {
    // In UTF-8 mode a lead byte of 0xF0 or more claims 4 bytes, 0xE0 claims 3 and 0xC0 claims 2. A
    // sequence cut off by the end of the pattern, or lacking its continuation bytes, counts as one
    // byte.
    if (options_.byte_mode) return 1;
    const auto b = static_cast<unsigned char>(p_[at]);
    std::size_t len = 1;
    if (b >= 0xF0) len = 4;
    else if (b >= 0xE0) len = 3;
    else if (b >= 0xC0) len = 2;
    if (at + len > p_.size()) return 1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(p_[at + k]) & 0xC0) != 0x80) return 1;
    }
    return len;
  }

  // Example: bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9. In byte mode len is 1, so the value is
  // the byte itself.
  std::uint32_t code_point(std::size_t at, std::size_t len) const {
    const auto b0 = static_cast<unsigned char>(p_[at]);
    if (len == 1) return b0;
    std::uint32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(p_[at + k]) & 0x3F);
    return cp;
  }

  // Appends the character at i_ (len bytes) as a literal.
  void literal(std::string& out, std::size_t at, std::size_t len) {
    const auto b = static_cast<unsigned char>(p_[at]);
    // Flagged so stars() can tell that a following '**' begins a path component.
    if (len == 1 && b == kSlash) {
      out += '/';
      last_was_slash_ = true;
      return;
    }
    last_was_slash_ = false;
    // Letters, digits and '_' pass through; other ASCII is hex-escaped, so '.' becomes \x{2e} and
    // is never a regex operator.
    if (len == 1 && ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_')) {
      out += static_cast<char>(b);
    } else if (len == 1 && b < 0x80) {
      out += fmt::format("\\x{{{:02x}}}", b);
    } else if (options_.byte_mode) {
      out += fmt::format("\\x{{{:02x}}}", b);
    } else {
      out.append(p_.substr(at, len));
    }
  }

  // '**' is a whole component only when followed by the end of the pattern, a '/', or, inside
  // braces, the ',' or '}' that ends the branch.
  bool boundary_after_stars() const {
    if (at_end()) return true;
    const char c = p_[i_];
    if (c == '/') return true;
    return alternative_depth_ > 0 && (c == ',' || c == '}');
  }

  void stars(std::string& out, bool at_start) {
    std::size_t count = 0;
    while (!at_end() && p_[i_] == '*') {
      ++count;
      ++i_;
    }
    const std::string any_run = options_.literal_separator ? "[^/]*" : "(?s:.*)";
    if (count >= 2 && (at_start || last_was_slash_) && boundary_after_stars()) {
      const bool slash_follows = !at_end() && p_[i_] == '/';
      if (at_start) {
        if (slash_follows) {
          ++i_;
          out += "(?s:.*/)?";
        } else {
          out += "(?s:.*)";
        }
      } else {
        out.pop_back();  // the '/' before the stars belongs to the recursive form
        if (slash_follows) {
          ++i_;
          out += "/(?s:.*/)?";
        } else {
          out += "/(?s:.*)";
        }
      }
      last_was_slash_ = false;
      return;
    }
    out += any_run;
    last_was_slash_ = false;
  }

  // A ']' right after the opening bracket (or after '!' or '^') is a member, not the end. 'x-y' is
  // a range unless the '-' comes just before ']', and a reversed range fails. Members are written
  // as hex code points, so [a-c] becomes [\x{61}-\x{63}].
  Failure char_class(std::string& out) {
    ++i_;  // '['
    bool negated = false;
    if (!at_end() && (p_[i_] == '!' || p_[i_] == '^')) {
      negated = true;
      ++i_;
    }
    std::vector<ClassRange> ranges;
    bool first = true;
    while (true) {
      if (at_end()) return std::string(kGlobUnclosedClass);
      if (p_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      auto item = class_item();
      if (!item) return std::string(at_end() ? kGlobUnclosedClass : kGlobDanglingEscape);
      std::uint32_t low = item->first;
      std::uint32_t high = low;
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        auto upper = class_item();
        if (!upper) return std::string(at_end() ? kGlobUnclosedClass : kGlobDanglingEscape);
        high = upper->first;
        if (high < low) {
          return fmt::format(fmt::runtime(kGlobInvalidRange), item->second, upper->second);
        }
      }
      ranges.push_back({low, high});
    }
    if (options_.literal_separator) {
      // Classes never match a separator here: cut '/' out of every range.
      std::vector<ClassRange> cut;
      for (const ClassRange& r : ranges) {
        if (r.first <= kSlash && kSlash <= r.last) {
          if (r.first < kSlash) cut.push_back({r.first, kSlash - 1});
          if (r.last > kSlash) cut.push_back({kSlash + 1, r.last});
        } else {
          cut.push_back(r);
        }
      }
      ranges = std::move(cut);
      // Adding '/' to a negated class's list keeps it excluded.
      if (negated) ranges.push_back({kSlash, kSlash});
    }
    if (ranges.empty()) {
      // Only '/' was listed: nothing can match (or, negated, anything but '/').
      out += negated ? "[^/]" : "\\b\\B";
      last_was_slash_ = false;
      return std::nullopt;
    }
    out += negated ? "[^" : "[";
    for (const ClassRange& r : ranges) {
      out += fmt::format("\\x{{{:x}}}", r.first);
      if (r.last != r.first) out += fmt::format("-\\x{{{:x}}}", r.last);
    }
    out += ']';
    last_was_slash_ = false;
    return std::nullopt;
  }

  // One class member (an escaped or plain character): its code point and its text.
  std::optional<std::pair<std::uint32_t, std::string>> class_item() {
    // Fails only when a backslash ends the pattern; an escaped character is an ordinary member.
    if (p_[i_] == '\\') {
      ++i_;
      if (at_end()) return std::nullopt;
    }
    const std::size_t len = char_length(i_);
    const std::uint32_t cp = code_point(i_, len);
    std::string text(p_.substr(i_, len));
    i_ += len;
    return std::make_pair(cp, std::move(text));
  }

  // Too deep a nesting fails before anything is consumed. Branches are joined with '|' in a
  // non-capturing group, and reaching the end before '}' fails.
  Failure alternatives(std::string& out) {
    if (alternative_depth_ >= GLOB_MAX_ALTERNATIVE_DEPTH) {
      return fmt::format(fmt::runtime(kGlobNestedTooDeep), GLOB_MAX_ALTERNATIVE_DEPTH);
    }
    ++i_;  // '{'
    ++alternative_depth_;
    out += "(?:";
    while (true) {
      std::string branch;
      // Reset so that '**' at the start of a branch takes its at_start form and never pops the '('
      // or '|' written before it.
      last_was_slash_ = false;
      if (auto error = sequence(branch, /*in_alternative=*/true)) return error;
      out += branch;
      if (at_end()) return std::string(kGlobUnclosedAlternates);
      if (p_[i_] == ',') {
        ++i_;
        out += '|';
        continue;
      }
      ++i_;  // '}'
      break;
    }
    out += ')';
    --alternative_depth_;
    last_was_slash_ = false;
    return std::nullopt;
  }

  // Runs until the pattern ends or, inside braces, until a ',' or '}' that alternatives consumes.
  // With alternatives off, braces and commas are plain literals.
  Failure sequence(std::string& out, bool in_alternative) {
    bool at_start = true;
    while (!at_end()) {
      const char c = p_[i_];
      if (in_alternative && (c == ',' || c == '}')) return std::nullopt;
      if (c == '*') {
        stars(out, at_start);
      } else if (c == '?') {
        ++i_;
        out += options_.literal_separator ? "[^/]" : "(?s:.)";
        last_was_slash_ = false;
      } else if (c == '[') {
        if (auto error = char_class(out)) return error;
      } else if (c == '{' && options_.alternatives) {
        if (auto error = alternatives(out)) return error;
      } else if (c == '}' && options_.alternatives) {
        return std::string(kGlobUnopenedAlternates);
      } else if (c == '\\') {
        ++i_;
        if (at_end()) return std::string(kGlobDanglingEscape);
        const std::size_t len = char_length(i_);
        literal(out, i_, len);
        i_ += len;
      } else {
        const std::size_t len = char_length(i_);
        literal(out, i_, len);
        i_ += len;
      }
      at_start = false;
    }
    return std::nullopt;
  }

  std::string_view p_;
  GlobOptions options_;
  std::size_t i_ = 0;
  int alternative_depth_ = 0;
  bool last_was_slash_ = false;
};

}  // namespace

// Byte mode uses Latin-1, so each byte is one character. With logging off, a bad expression shows
// only as the returned error. Copies of a GlobPattern share one compiled regex.
Result<GlobPattern> GlobPattern::compile(std::string_view pattern, GlobOptions options) {
  auto translated = Translator(pattern, options).run();
  if (!translated.ok()) return make_error(translated.error());
  re2::RE2::Options re_options;
  re_options.set_encoding(options.byte_mode ? re2::RE2::Options::EncodingLatin1 : re2::RE2::Options::EncodingUTF8);
  re_options.set_log_errors(false);
  re_options.set_max_mem(kGlobRegexMemory);
  auto regex = std::make_shared<const re2::RE2>(translated.value(), re_options);
  if (!regex->ok()) return make_error(regex->error());
  GlobPattern glob;
  glob.pattern_ = std::string(pattern);
  glob.regex_text_ = std::move(translated.value());
  glob.regex_ = std::move(regex);
  return glob;
}

// FullMatch anchors both ends, so the pattern must cover the whole path.
bool GlobPattern::matches(std::string_view path) const {
  return re2::RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *regex_);
}

}  // namespace tavo
