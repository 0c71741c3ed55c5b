#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/belief.h"
#include "agent/compactor.h"
#include "base/json.h"

namespace tavo {
namespace {

Json user(const std::string& text) { return Json{{"role", "user"}, {"content", text}}; }
Json assistant(const std::string& text) {
  return Json{{"role", "assistant"},
              {"content", Json::array({Json{{"type", "thinking"}, {"thinking", ""}},
                                       Json{{"type", "text"}, {"text", text}}})}};
}
Json tool_results() {
  return Json{{"role", "user"},
              {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", "ok"}}})}};
}

std::vector<Json> turns(int n) {
  std::vector<Json> messages;
  for (int i = 0; i < n; ++i) {
    messages.push_back(user("q" + std::to_string(i)));
    messages.push_back(assistant("a" + std::to_string(i)));
  }
  return messages;
}

TEST(SummaryPrompt, HasTheFixedShape) {
  EXPECT_EQ(kSummaryPrompt.substr(0, kSummaryPrompt.find('\n')),
            "Summarise the conversation turns above into a concise context snapshot.");
  EXPECT_NE(kSummaryPrompt.back(), '\n');
  EXPECT_NE(kSummaryPrompt.find("\n   like Read(path), Bash(cmd), [tool], Grep(pattern) etc.)\n"),
            std::string_view::npos);
}

TEST(CompactionTierChoice, FollowsUtilisationBands) {
  struct Case {
    std::uint64_t tokens;
    CompactionTier tier;
    double fraction;
    bool capped;
  };
  const Case cases[] = {
      {95, CompactionTier::Emergency, 0.05, true},     {100, CompactionTier::Emergency, 0.05, true},
      {94, CompactionTier::ForceSummary, 0.05, false}, {80, CompactionTier::ForceSummary, 0.05, false},
      {79, CompactionTier::Aggressive, 0.1, false},    {70, CompactionTier::Aggressive, 0.1, false},
      {69, CompactionTier::Conservative, 0.2, false},  {0, CompactionTier::Conservative, 0.2, false},
  };
  for (const Case& c : cases) {
    const TierChoice got = choose_compaction_tier(c.tokens, 100);
    EXPECT_EQ(got.tier, c.tier) << c.tokens;
    EXPECT_DOUBLE_EQ(got.keep_fraction, c.fraction) << c.tokens;
    EXPECT_EQ(got.max_kept.has_value(), c.capped) << c.tokens;
  }
  // u is rounded down: 949/1000 is 94.
  EXPECT_EQ(choose_compaction_tier(949, 1000).tier, CompactionTier::ForceSummary);
  EXPECT_EQ(choose_compaction_tier(5000, 0).tier, CompactionTier::Conservative);
  EXPECT_EQ(compaction_tier_name(CompactionTier::ForceSummary), "ForceSummary");
}

TEST(ForcedTriggers, AreExactlyTheThree) {
  EXPECT_TRUE(is_forced_compaction_trigger("manual"));
  EXPECT_TRUE(is_forced_compaction_trigger("plan_confirm"));
  EXPECT_TRUE(is_forced_compaction_trigger("plan_clear"));
  EXPECT_FALSE(is_forced_compaction_trigger("auto"));
  EXPECT_FALSE(is_forced_compaction_trigger("preflight"));
  EXPECT_FALSE(is_forced_compaction_trigger("Manual"));
}

TEST(EstimateTokens, SumsRoundedDownQuartersOfEachMessage) {
  const Json a = user("abc");  // {"content":"abc","role":"user"} = 31 bytes -> 7
  const Json b = user("abcd");  // 32 bytes -> 8
  EXPECT_EQ(dump_json(a).size(), 31u);
  EXPECT_EQ(estimate_tokens({a, b}), 15u);
  EXPECT_EQ(estimate_tokens({}), 0u);
}

TEST(CompactJsonLength, MatchesTheWriter) {
  const std::vector<Json> values = {
      Json(nullptr), Json(true), Json(false), Json(0), Json(-7), Json(std::int64_t{-9223372036854775807 - 1}),
      Json(std::uint64_t{18446744073709551615u}), Json(1.5), Json(1e300), Json(-0.1),
      Json(""), Json("plain"), Json("quote\" back\\ slash"), Json("\b\f\n\r\t"),
      Json(std::string("\x01\x1f\x7f", 3)), Json("caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"),
      Json(std::string("bad \xFF\xC3 utf8")), Json::array(), Json::object(),
      Json::array({1, "two", Json::array({3.25, nullptr}), Json::object()}),
      Json{{"role", "assistant"},
           {"content", Json::array({Json{{"type", "tool_use"}, {"id", "c\n1"}, {"input", Json{{"k\"ey", {1, 2}}}}}})}},
  };
  for (const Json& v : values) EXPECT_EQ(compact_json_length(v), dump_json(v).size()) << dump_json(v);
}

TEST(SelectKeptMessages, RoundsHalvesUpAndStartsAtAUserTurn) {
  struct Case {
    int user_turns;
    double fraction;
    std::size_t kept_turns;
  };
  const Case cases[] = {{10, 0.05, 1}, {30, 0.05, 2}, {3, 0.2, 1}, {8, 0.2, 2}, {2, 0.05, 1}, {5, 0.1, 1}, {5, 0.3, 2}};
  for (const Case& c : cases) {
    // Each turn is a user message and an assistant message.
    EXPECT_EQ(select_kept_messages(turns(c.user_turns), c.fraction), c.kept_turns * 2)
        << c.user_turns << " " << c.fraction;
  }
}

TEST(SelectKeptMessages, ToolResultsAreNotUserTurns) {
  std::vector<Json> messages = turns(3);
  messages.push_back(user("last"));
  messages.push_back(assistant("calls"));
  messages.push_back(tool_results());
  messages.push_back(assistant("more"));
  messages.push_back(tool_results());
  // One user turn kept: the last one and the four messages after it.
  EXPECT_EQ(select_kept_messages(messages, 0.2), 5u);
  EXPECT_EQ(select_kept_messages({tool_results(), assistant("x")}, 0.2), std::nullopt);
  EXPECT_EQ(select_kept_messages({}, 0.2), std::nullopt);
}

TEST(SelectKeptMessages, RecoveryNotesAreNotUserTurns) {
  std::vector<Json> messages = turns(2);
  messages.push_back(user("last"));
  messages.push_back(assistant("calls"));
  messages.push_back(tool_results());
  messages.push_back(user("[System note: belief 0.62 is below the recovery threshold.]"));
  messages.push_back(assistant("more"));
  // The kept turn is the typed one, with everything after it.
  EXPECT_EQ(select_kept_messages(messages, 0.2), 5u);
  EXPECT_EQ(select_kept_messages({user("[System note: x]"), assistant("y")}, 0.2), std::nullopt);
}

// A conversation written as letters: U a user turn, A an assistant message that calls
// tools, T its tool results, a an assistant message without calls, H a hint note.
std::vector<Json> shaped(std::string_view shape) {
  std::vector<Json> messages;
  for (char c : shape) {
    switch (c) {
      case 'U': messages.push_back(user("q")); break;
      case 'H': messages.push_back(user("[System note: belief 0.60 is below the recovery threshold. ...]")); break;
      case 'A': messages.push_back(assistant("calls")); break;
      case 'a': messages.push_back(assistant("answer")); break;
      case 'T': messages.push_back(tool_results()); break;
      default: ADD_FAILURE() << c;
    }
  }
  return messages;
}

TEST(KeepWholeRounds, CutMovesToTheNearestUserTurnThatKeepsTheNewest) {
  struct Case {
    const char* shape;
    std::size_t keep;      // after the cap
    std::size_t expected;  // after the cut is moved
  };
  const Case cases[] = {
      {"UaUATATAT", 5, 7},    // inside the newest user turn's rounds: back to it
      {"UaUATATAT", 7, 7},    // already at a user turn
      {"UATATUATAT", 5, 5},   // the cap lands on a user turn
      {"UATATATUAT", 5, 3},   // inside an older round: on to the next user turn
      {"UATATHAT", 5, 8},     // a recovery note does not stand for the user's request
      {"UATUATHAT", 5, 6},    // the newest typed request stays, with the note after it
      {"UHHHHAAAA", 5, 9},
      {"UAAAAAAAA", 5, 9},    // no user turn after the cut
      {"UaUa", 1, 2},
  };
  for (const Case& c : cases) {
    const std::vector<Json> messages = shaped(c.shape);
    const std::size_t kept = keep_whole_rounds(messages, c.keep);
    EXPECT_EQ(kept, c.expected) << c.shape << " " << c.keep;
    ASSERT_LE(kept, messages.size());
    const Json& first = messages[messages.size() - kept];
    EXPECT_TRUE(first["role"] == "user" && first["content"].is_string() &&
                !is_system_note(first["content"].get<std::string>()))
        << c.shape;
  }
}

TEST(StripModelMarkup, RemovesDsTagsOnly) {
  EXPECT_EQ(strip_model_markup("a<ds_think>b</ds_think>c<ds_x attr=\"1\">d"), "abcd");
  EXPECT_EQ(strip_model_markup("<ds_\xC3\xA9t\xC3\xA9>x"), "x");  // non-ASCII tag name
  EXPECT_EQ(strip_model_markup("<ds_>x<div>y</div>"), "<ds_>x<div>y</div>");
}

TEST(StripToolSyntax, RemovesMarkersAndWrittenCalls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"[tool] Read the file", "Read the file"},
      {"[tool]\xC2\xA0\tx", "x"},  // Unicode white space after the marker
      {"Used Read(src/a.c) and Bash(ls -la).", "Used  and ."},
      {"Python(x) stays", "Python(x) stays"},
      {"ReRead(x) stays", "ReRead(x) stays"},
      {"\xC3\xA9Read(x) stays", "\xC3\xA9Read(x) stays"},  // a letter before: no word boundary
      {"(Grep(a))", "()"},
      {"Read(a)Write(b)", ""},
      {"Read(unclosed", "Read(unclosed"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_tool_syntax(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavo
