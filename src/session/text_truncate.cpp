/*
 * Cuts text at a byte limit and steps back over UTF-8 continuation bytes before appending the
 * ellipsis.
 */
#include "session/text_truncate.h"

namespace tavo {

std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[limit] exists because size exceeds limit. For example, limit 2 on "aé" starts on a
  // continuation byte and backs up to 1.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += kEllipsis;
  return out;
}

}  // namespace tavo
