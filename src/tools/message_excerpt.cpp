/*
 * Echoes text whole when within the limit, otherwise its start cut at a character boundary plus
 * its total byte length.
 */
#include "tools/message_excerpt.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace tavo {

std::string message_excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return fmt::format(fmt::runtime(kExcerptCut), text.substr(0, utf8_floor(text, limit)), text.size());
}

}  // namespace tavo
