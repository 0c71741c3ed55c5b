#include "tools/message_excerpt.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo {
namespace {

TEST(MessageExcerpt, ShortTextStaysWholeLongTextKeepsItsStartAndLength) {
  EXPECT_EQ(message_excerpt("abc", 3), "abc");
  EXPECT_EQ(message_excerpt("", 0), "");
  EXPECT_EQ(message_excerpt("abcd", 3), "abc... (4 bytes)");
  EXPECT_EQ(message_excerpt(std::string(25000, '{'), 5), "{{{{{... (25000 bytes)");
  // A character is never split: "é" is two bytes.
  EXPECT_EQ(message_excerpt("a\xC3\xA9" "b", 2), "a... (4 bytes)");
}

}  // namespace
}  // namespace tavo
