/*
 * Checks the retry rules for chat requests: which HTTP statuses count as retryable, how many
 * retries and how much elapsed time still allow another attempt, how a Retry-After value is read,
 * and how long to wait before the next attempt.
 */
#include "llm/retry_policy.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

using namespace std::chrono_literals;

TEST(RetryPolicy, RetryableStatuses) {
  for (long status : {408, 409, 425, 429, 500, 502, 503, 504}) EXPECT_TRUE(is_retryable_status(status)) << status;
  for (long status : {200, 301, 400, 401, 403, 404, 410, 422, 501, 505, 599}) {
    EXPECT_FALSE(is_retryable_status(status)) << status;
  }
}

TEST(RetryPolicy, AtMostTwoRetriesWithinTwentySeconds) {
  // The first argument is the number of retries already made and the second the time spent so far.
  // With one retry made, exactly 20 s still allows another while 1 ms more refuses it, and two
  // retries refuse even at zero time.
  EXPECT_TRUE(may_retry(0, 0s));
  EXPECT_TRUE(may_retry(1, 20s));
  EXPECT_FALSE(may_retry(1, 20s + 1ms));
  EXPECT_FALSE(may_retry(2, 0s));
}

TEST(RetryPolicy, ReadsRetryAfter) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> seconds;
  };
  // Only ASCII digits are accepted, with at most one leading plus. A value one past the 64-bit
  // maximum, any sign other than a single plus, fractions, surrounding whitespace, HTTP dates and
  // non-ASCII bytes all give no value.
  const Case cases[] = {
      {"7", 7},
      {"+3", 3},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {" 5", std::nullopt},
      {"5\t", std::nullopt},
      {"++5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"5\x7f", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.seconds) << c.value;
}

TEST(RetryPolicy, WaitBeforeTheNextAttempt) {
  // Without a usable header a 503 waits 1 s at attempt 0 and a 500 waits 2 s at attempt 1. A 429
  // without a usable header waits 2 s even at attempt 0.
  EXPECT_EQ(status_retry_wait(503, 0, std::nullopt), 1s);
  EXPECT_EQ(status_retry_wait(500, 1, "30"), 2s);  // Retry-After counts only for 429
  EXPECT_EQ(status_retry_wait(429, 0, "7"), 7s);
  EXPECT_EQ(status_retry_wait(429, 1, "+3"), 3s);
  EXPECT_EQ(status_retry_wait(429, 0, "-1"), 2s);
  EXPECT_EQ(status_retry_wait(429, 0, std::nullopt), 2s);
  // For a 429, the header value is capped at 60 s, so 100 and the 64-bit maximum both give 60 s.
  EXPECT_EQ(status_retry_wait(429, 0, "60"), 60s);
  EXPECT_EQ(status_retry_wait(429, 0, "100"), 60s);
  EXPECT_EQ(status_retry_wait(429, 0, "18446744073709551615"), 60s);
}

}  // namespace
}  // namespace tavo
