#pragma once
// Reading the JSON of one data line, also when a server has cut a text between the two
// UTF-16 halves of a character: a lone surrogate escape makes the JSON reader refuse the
// whole line, which would lose every byte of it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tavo {

// The lone surrogates at the edges of one string value. Each stands in the value as
// U+FFFD (three bytes at its start or end), like every other lone surrogate.
struct SurrogateEdges {
  std::optional<std::uint16_t> leading_low;    // the value began with a lone low surrogate
  std::optional<std::uint16_t> trailing_high;  // the value ended with a lone high surrogate
};

// By the JSON pointer of the string value, such as "/choices/0/delta/content".
using SurrogateEdgeMap = std::map<std::string, SurrogateEdges>;

struct ChunkJson {
  Json value;
  SurrogateEdgeMap edges;  // empty unless the text held lone surrogates at value edges
};

// Parses `text`. When it fails and the text holds lone surrogate escapes, they are read as
// U+FFFD and the edges of the values are reported; any other fault gives the reader's
// first error.
Result<ChunkJson> parse_chunk_json(std::string_view text);

// Resolves the edges of a new piece of one text against the high surrogate that ended the
// text's previous piece (`pending`, updated): a pending high and a leading low become
// their character; either one alone becomes U+FFFD; a trailing high is held back.
std::string join_surrogate_halves(std::optional<std::uint16_t>& pending, std::string_view piece,
                                  const SurrogateEdges* edges);

// U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace tavo
