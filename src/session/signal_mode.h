#pragma once
// Whether the reliability-signal system is on, from TAVO_SIGNAL_MODE (read every call).
#include <optional>
#include <string_view>

namespace tavo {

inline constexpr const char* kSignalModeVariable = "TAVO_SIGNAL_MODE";

// Unset (or not valid UTF-8) means on; after trimming and lower-casing ASCII letters,
// "0", "off", "none", "false" and "disabled" mean off; anything else means on.
bool signal_mode_enabled();

// The same rule for a given value (absent = unset).
bool signal_mode_enabled_for(std::optional<std::string_view> value);

}  // namespace tavo
