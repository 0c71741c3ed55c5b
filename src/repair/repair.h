#pragma once
// Textual repair of tool-call arguments that are almost JSON (trailing commas,
// answers cut off inside a string or an object, a key without its value).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode_space.h"

namespace tavo {

struct RepairResult {
  std::string repaired;            // the text to use
  std::vector<std::string> notes;  // one per repair made, in order
  bool changed = false;            // repaired differs from the input
  bool fallback = false;           // repairs did not give JSON; repaired is "{}"
  // The input ended inside a string that had to be closed: the call was cut off, so its
  // arguments are incomplete even when the repaired text parses.
  bool closed_unterminated_string = false;
};

// The trailing-comma rule: every match is replaced by its group 1 (the comma goes, the white
// space and the closer stay). It applies outside JSON strings only.
inline const std::string TRAILING_COMMA_PATTERN =
    std::string(",(") + std::string(kWhiteSpaceClass) + "*[}\\]])";

// Applies TRAILING_COMMA_PATTERN to the text outside strings until it changes nothing, in
// one sweep. Returns the number of passes that changed the text.
std::size_t remove_trailing_commas(std::string& text);

// Never fails. Callers use `repaired` only when changed is true and fallback is false.
RepairResult repair_json_args(std::string_view text);

}  // namespace tavo
