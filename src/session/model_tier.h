#pragma once
// The two model tiers and their names. The configured model and the forced tier are
// kept as text and turned into a tier only through these functions.
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavo {

enum class ModelTier { Flash, Pro };

inline constexpr std::string_view kFlashTierName = "flash";
inline constexpr std::string_view kProTierName = "pro";
inline constexpr std::string_view kFlashModelId = "deepseek-v4-flash";
inline constexpr std::string_view kProModelId = "deepseek-v4-pro";
inline constexpr std::string_view kUnknownModelTierError =
    "unknown model tier: {}. Use 'flash' or 'pro'";

// "flash" or "pro".
std::string_view tier_name(ModelTier tier);

// The model id sent to the service.
std::string_view tier_model_id(ModelTier tier);

// Case-insensitive (no trimming): "flash"/"deepseek-v4-flash" and "pro"/"deepseek-v4-pro".
// Error: "unknown model tier: {text as given}. Use 'flash' or 'pro'".
Result<ModelTier> parse_model_tier(std::string_view text);

// The model id of the tier the text names; flash when it does not parse.
std::string model_name_for_tier(std::string_view text);

// "flash" or "pro" for the tier the text names; "flash" when it does not parse.
std::string tier_label(std::string_view text);

}  // namespace tavo
