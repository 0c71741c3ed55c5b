/*
 * Checks the readers tools use to pull typed values out of a JSON argument object:
 * required_string, optional_string, optional_u64 and optional_bool. The first test pins the exact
 * error text for each kind of missing or mistyped value. The second shows that present values
 * decode, and that an absent or null optional key becomes an empty optional.
 */
#include "tools/tool_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo {
namespace {

TEST(ToolArgs, ReaderMessagesForMissingAndMistypedKeys) {
  struct Case {
    std::string name;
    Result<void> outcome;
    std::string error;
  };
  // The readers return results with different value types; as_void keeps only success or the error
  // text, so every case fits one vector.
  auto as_void = [](const auto& result) -> Result<void> {
    if (result.ok()) return {};
    return make_error(result.error());
  };
  // One object holds every JSON kind, so each case just picks a key by name.
  Json args = Json::parse(R"({"s":"text","n":7,"neg":-2,"f":1.5,"b":true,"nul":null,"arr":[1],"obj":{}})");
  // A negative integer for u64 is an "invalid value", while 1.5 is an "invalid type". A null fails
  // a required string, but it counts as absent for an optional one. A non-object argument fails
  // with "expected struct Args" before any key is looked up.
  std::vector<Case> cases = {
      {"missing required", as_void(required_string(args, "absent")), "missing field `absent`"},
      {"null required", as_void(required_string(args, "nul")), "invalid type: null, expected a string"},
      {"number for string", as_void(required_string(args, "n")), "invalid type: integer `7`, expected a string"},
      {"bool for string", as_void(optional_string(args, "b")), "invalid type: boolean `true`, expected a string"},
      {"array for string", as_void(optional_string(args, "arr")), "invalid type: sequence, expected a string"},
      {"object for u64", as_void(optional_u64(args, "obj")), "invalid type: map, expected u64"},
      {"negative u64", as_void(optional_u64(args, "neg")), "invalid value: integer `-2`, expected u64"},
      {"float u64", as_void(optional_u64(args, "f")), "invalid type: floating point `1.5`, expected u64"},
      {"string u64", as_void(optional_u64(args, "s")), "invalid type: string \"text\", expected u64"},
      {"string bool", as_void(optional_bool(args, "s")), "invalid type: string \"text\", expected a boolean"},
      {"not an object", as_void(required_string(Json("x"), "s")), "invalid type: string \"x\", expected struct Args"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.outcome.ok()) << c.name;
    EXPECT_EQ(c.outcome.error(), c.error) << c.name;
  }
}

TEST(ToolArgs, PresentAbsentAndNullValues) {
  Json args = Json::parse(R"({"s":"text","n":7,"b":false,"nul":null})");
  EXPECT_EQ(required_string(args, "s").value(), "text");
  EXPECT_EQ(optional_string(args, "s").value(), "text");
  EXPECT_FALSE(optional_string(args, "absent").value().has_value());
  // Null and absent give the same empty optional, not an error.
  EXPECT_FALSE(optional_string(args, "nul").value().has_value());
  EXPECT_EQ(optional_u64(args, "n").value(), 7u);
  EXPECT_FALSE(optional_u64(args, "nul").value().has_value());
  EXPECT_EQ(optional_bool(args, "b").value(), false);
  // Values built in code are signed integers; non-negative ones still decode.
  EXPECT_EQ(optional_u64(Json{{"n", 3}}, "n").value(), 3u);
}

}  // namespace
}  // namespace tavo
