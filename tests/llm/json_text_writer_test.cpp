/*
 * Checks that append_json writes exactly the same text as dump_json for scalars, for strings with
 * control characters or invalid UTF-8, and for nested containers. It also checks that appending a
 * string keeps the text already in the buffer.
 */
#include "llm/json_text_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tavo {
namespace {

// The fast writer must produce exactly what dump_json produces.
TEST(JsonTextWriter, MatchesDumpJsonByteForByte) {
  // Builds every byte below 0x20, then DEL, a quote, a backslash and a slash, so one string
  // exercises each escaping rule.
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls += "\x7f\"\\/";
  const std::vector<Json> values = {
      Json(nullptr),
      Json(true),
      Json(false),
      Json(0),
      Json(-42),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(1.5),
      Json(-0.0),
      Json(1e300),
      Json(0.1),
      Json(""),
      Json(controls),
      Json("plain ascii text that is longer than eight bytes"),
      Json("ünïcödé 中文 😀 \u2028"),
      Json(std::string("bad \xff byte")),
      Json(std::string("cut \xe4\xb8")),                 // truncated sequence at the end
      Json(std::string("\xe4\xb8" "x continued")),       // truncated sequence mid-text
      Json(std::string("overlong \xc0\xaf and surrogate \xed\xa0\x80")),
      Json(std::string("too big \xf4\x90\x80\x80")),
      Json::array(),
      Json::object(),
      Json::parse(R"({"b":[1,2,{"z":null,"a":"x"}],"a":{"k":"v\n"},"":0})"),
      Json{{std::string("key\xff"), 1}, {"\t", "tab key"}},
  };
  // Each value is written into a fresh buffer, and the expected dump is printed when a comparison
  // fails.
  for (const Json& value : values) {
    std::string out;
    append_json(out, value);
    EXPECT_EQ(out, dump_json(value)) << dump_json(value);
  }
}

TEST(JsonTextWriter, StringsAppendToExistingText) {
  std::string out = "prefix:";
  append_json_string(out, "a\"b");
  EXPECT_EQ(out, "prefix:\"a\\\"b\"");
}

}  // namespace
}  // namespace tavo
