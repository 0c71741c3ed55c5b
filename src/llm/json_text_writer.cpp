/*
 * Writes JSON text into a string without building intermediate values. Objects, arrays, strings,
 * booleans, null and integers are written by hand, recursing through containers, while floats,
 * binary and discarded values are handed to dump_json. Every string, key or value, goes through
 * append_json_string. It first checks the bytes for valid UTF-8 and sends invalid text to
 * dump_json, then copies runs of bytes that need no escaping in single appends.
 */
#include "llm/json_text_writer.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace tavo {

namespace {

// UTF-8 validity, with a quick skip over runs of ASCII.
bool valid_utf8(std::string_view text) {
  // Bytes are read as unsigned so the range tests against 0x80 and above work on every platform.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // With at least eight bytes left, they are loaded through memcpy, so no alignment is needed,
    // and all eight are skipped when no byte has its high bit set.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char b0 = *p;
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    int len;
    std::uint32_t cp;
    // Lead bytes C0 and C1 are excluded because they can only start overlong two-byte forms, and
    // F5 and above because they would encode past U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (end - p < len) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Overlong three-byte forms and UTF-16 surrogates are rejected; E0 80 80, for instance,
    // decodes to 0, which is below 0x800.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    p += len;
  }
  return true;
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  // 24 characters hold any 64-bit value with its sign, which is at most 20 characters.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (!valid_utf8(text)) {
    // Rare: let the library apply its own replacement rules, so the bytes match dump_json.
    out += dump_json(Json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    // Bytes from 0x20 up pass through unchanged, except the quote and the backslash. This includes
    // 0x7F and every byte of a multi-byte UTF-8 sequence.
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    // The pending run of plain bytes is flushed before the escape is written.
    out.append(run, p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
    ++p;
    run = p;
  }
  out.append(run, end);
  out.push_back('"');
}

void append_json(std::string& out, const Json& value) {
  switch (value.type()) {
    // Keys are written in the order the object's own map iterates them.
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_json(out, item);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::number_float:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += dump_json(value);
      return;
  }
}

}  // namespace tavo
