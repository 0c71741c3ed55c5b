/*
 * Converts between ModelTier and its two spellings, the short tier name and the service's model
 * id. Parsing folds ASCII case and accepts either spelling. model_name_for_tier and tier_label
 * parse first and fall back to Flash on failure, so neither can fail.
 */
#include "session/model_tier.h"

#include <fmt/format.h>

namespace tavo {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view tier_name(ModelTier tier) {
  switch (tier) {
    case ModelTier::Flash:
      return kFlashTierName;
    case ModelTier::Pro:
      return kProTierName;
  }
  // Reached only for a value outside the two enumerators; it falls back to flash, as the parsing
  // helpers do.
  return kFlashTierName;
}

std::string_view tier_model_id(ModelTier tier) {
  switch (tier) {
    case ModelTier::Flash:
      return kFlashModelId;
    case ModelTier::Pro:
      return kProModelId;
  }
  return kFlashModelId;
}

Result<ModelTier> parse_model_tier(std::string_view text) {
  // Only ASCII letters can lower-case into the accepted names, so ASCII folding suffices.
  const std::string lower = ascii_lower(text);
  if (lower == kFlashTierName || lower == kFlashModelId) return ModelTier::Flash;
  if (lower == kProTierName || lower == kProModelId) return ModelTier::Pro;
  return make_error(fmt::format(fmt::runtime(kUnknownModelTierError), text));
}

std::string model_name_for_tier(std::string_view text) {
  const auto tier = parse_model_tier(text);
  // For example, "PRO" parses to Pro and gives "deepseek-v4-pro", while "gpt" fails to parse and
  // gives "deepseek-v4-flash".
  return std::string(tier_model_id(tier.ok() ? tier.value() : ModelTier::Flash));
}

std::string tier_label(std::string_view text) {
  const auto tier = parse_model_tier(text);
  return std::string(tier_name(tier.ok() ? tier.value() : ModelTier::Flash));
}

}  // namespace tavo
