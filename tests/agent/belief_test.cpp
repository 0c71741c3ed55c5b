/*
 * Tests the belief tracker and the decision engine that turns a belief into a hint, an abort or
 * nothing. The worked numbers fit a value of (3 + sum of successes) / (4 + observations). Each
 * result is one observation, with success equal to 1 minus its worst signal severity, over a
 * window of sixteen. The engine tests pin the thresholds, the cooldown of three decisions after a
 * hint, and how many recent messages each note lists.
 */
#include "agent/belief.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace tavo {
namespace {

ToolSignal failure(std::string message, double severity = 1.0, SignalKind kind = SignalKind::ToolFailed) {
  return new_tool_signal(kind, "Bash", std::nullopt, std::nullopt, std::move(message), severity);
}

TEST(BeliefStateTest, StartsAtThePrior) {
  BeliefState state;
  EXPECT_DOUBLE_EQ(state.value(), 0.75);
  EXPECT_EQ(state.window_size, 16u);
  EXPECT_TRUE(state.observations.empty());
}

TEST(BeliefStateTest, OneObservationPerResult) {
  BeliefState state;
  // An empty signal list is a full success, taking the prior 3/4 to 4/5.
  update_belief(state, {});
  EXPECT_DOUBLE_EQ(state.value(), 0.8);  // (3 + 1) / 5
  // The worst severity counts: a 0.5 and a 0.3 signal give success 0.5.
  update_belief(state, {failure("a", 0.5), failure("b", 0.3)});
  EXPECT_DOUBLE_EQ(state.value(), 4.5 / 6);
  ASSERT_EQ(state.observations.size(), 2u);
  EXPECT_EQ(state.observations.back(), std::make_pair(0.5, 0.5));
  // Both messages are kept even though only the worst severity counted.
  EXPECT_EQ(state.recent_messages, (std::vector<std::string>{"a", "b"}));
}

TEST(BeliefStateTest, WorkedFailureSequence) {
  // Every result a plain failure: 3/5, 3/6, 3/7, ..., 3/(4+n).
  BeliefState state;
  for (int n = 1; n <= 16; ++n) {
    update_belief(state, {failure("f" + std::to_string(n))});
    // n = 1 gives 3/5 = 0.6, and n = 16 gives 3/20.
    EXPECT_DOUBLE_EQ(state.value(), 3.0 / (4 + n)) << n;
  }
  // The seventeenth pushes the first out of the window of sixteen.
  update_belief(state, {failure("f17")});
  EXPECT_EQ(state.observations.size(), 16u);
  EXPECT_NEAR(state.value(), 0.15, 1e-12);  // 3 / 20
  // Messages are not bound by the observation window, so all seventeen remain.
  EXPECT_EQ(state.recent_messages.size(), 17u);
  // Once failures leave the window, successes lift the belief back.
  for (int i = 0; i < 16; ++i) update_belief(state, {});
  // Sixteen successes replace every failure: (3 + 16) / 20 = 0.95.
  EXPECT_NEAR(state.value(), 19.0 / 20, 1e-12);
}

TEST(BeliefStateTest, EditLoopMessagesAreNotRemembered) {
  BeliefState state;
  update_belief(state, {failure("loop", 0.8, SignalKind::EditLoop), failure("real", 0.3)});
  EXPECT_EQ(state.recent_messages, std::vector<std::string>{"real"});
  // The worst severity, 0.8, gives success 0.2, so the value is (3 + 0.2) / 5 = 0.64.
  EXPECT_DOUBLE_EQ(state.value(), 3.2 / 5);  // the loop's severity still counts
}

TEST(BeliefStateTest, ResetReturnsToThePrior) {
  BeliefState state;
  for (int i = 0; i < 5; ++i) update_belief(state, {failure("x")});
  reset_belief(state);
  EXPECT_DOUBLE_EQ(state.value(), 0.75);
  EXPECT_TRUE(state.observations.empty());
  EXPECT_TRUE(state.recent_messages.empty());
  update_belief(state, {});
  EXPECT_DOUBLE_EQ(state.value(), 0.8);
}

// The weak note with no recent messages, and so without a signals list.
const char* kWeakNoSuffix =
    "[System note: belief 0.65 is below the recovery threshold. Enter SIGNAL_RECOVERY mode as defined in the system "
    "instructions. Your next tool call must inspect current state with Read, Grep, Glob, or a focused Bash "
    "verification/state command; do not start with Edit or Write.]";

std::string hint_note(const EngineAction& action) {
  const auto* hint = std::get_if<EngineAction::Hint>(&action.value);
  // Any non-hint action becomes a marker string, so an equality check fails with a readable value.
  return hint ? hint->note : std::string("<not a hint>");
}

bool is_none(const EngineAction& action) { return std::holds_alternative<EngineAction::None>(action.value); }
bool is_abort(const EngineAction& action) { return std::holds_alternative<EngineAction::Abort>(action.value); }

TEST(DecisionEngineTest, WeakNoteThenCooldown) {
  DecisionEngine engine;
  EXPECT_EQ(hint_note(decide(engine, 0.65, {})), kWeakNoSuffix);
  // A hint starts a cooldown of three. Each following decision counts it down and returns nothing,
  // and the fourth hints again.
  EXPECT_EQ(engine.cooldown, 3u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(is_none(decide(engine, 0.65, {}))) << i;
  EXPECT_EQ(engine.cooldown, 0u);
  EXPECT_EQ(hint_note(decide(engine, 0.65, {})), kWeakNoSuffix);
}

TEST(DecisionEngineTest, StrongNoteWithTheNewestFiveMessages) {
  DecisionEngine engine;
  const std::vector<std::string> messages = {"m1", "m2", "m3", "m4", "m5", "m6"};
  // Belief 3/7 prints rounded to 0.43. Of six messages, only the newest five appear, newest first.
  EXPECT_EQ(hint_note(decide(engine, 3.0 / 7, messages)),
            "[System note: belief 0.43 indicates repeated tool failure. Enter SIGNAL_RECOVERY mode as defined in the "
            "system instructions before any further repair momentum. Your next tool call must inspect current state "
            "with Read, Grep, Glob, or a focused Bash verification/state command; do not start with Edit or Write.\n"
            "Recent reliability signals:\n- m6\n- m5\n- m4\n- m3\n- m2]");
  EXPECT_EQ(engine.cooldown, 3u);
}

TEST(DecisionEngineTest, WeakNoteWithTheNewestThreeMessages) {
  DecisionEngine engine;
  // Belief 0.6 is in the weak band, so only the newest three of four messages appear.
  const std::string note = hint_note(decide(engine, 0.6, {"a", "b", "c", "d"}));
  EXPECT_TRUE(note.starts_with("[System note: belief 0.60 is below the recovery threshold.")) << note;
  EXPECT_TRUE(note.ends_with("do not start with Edit or Write.\nRecent reliability signals:\n- d\n- c\n- b]")) << note;
}

TEST(DecisionEngineTest, ThresholdsAreStrict) {
  struct Case {
    double belief;
    const char* expected;  // "none", "weak", "strong", "abort"
  };
  // Each boundary belongs to the milder band: 0.7 is none, 0.5 weak and 0.3 strong. Only below 0.3
  // does the engine abort.
  const std::vector<Case> cases = {{0.75, "none"}, {0.7, "none"},    {0.69, "weak"},   {0.5, "weak"},
                                   {0.49, "strong"}, {0.3, "strong"}, {0.29, "abort"}, {0.0, "abort"}};
  for (const Case& c : cases) {
    // A fresh engine per case keeps one case's cooldown from hiding the next.
    DecisionEngine engine;
    const EngineAction action = decide(engine, c.belief, {});
    std::string got = is_none(action) ? "none" : is_abort(action) ? "abort" : hint_note(action);
    if (got.find("is below the recovery threshold") != std::string::npos) got = "weak";
    if (got.find("indicates repeated tool failure") != std::string::npos) got = "strong";
    EXPECT_EQ(got, c.expected) << c.belief;
  }
}

TEST(DecisionEngineTest, AbortIgnoresTheCooldownAndClearsIt) {
  DecisionEngine engine;
  engine.cooldown = 2;
  EXPECT_TRUE(is_abort(decide(engine, 0.25, {"x"})));
  // Abort wins even with a cooldown of 2 left, and it resets the cooldown to zero.
  EXPECT_EQ(engine.cooldown, 0u);
  // A quiet belief during a cooldown still counts the cooldown down.
  engine.cooldown = 2;
  // Belief 0.9 needs no hint but still uses one cooldown step, taking it from 2 to 1.
  EXPECT_TRUE(is_none(decide(engine, 0.9, {})));
  EXPECT_EQ(engine.cooldown, 1u);
}

TEST(DecisionEngineTest, WorkedSequenceAtCooldownZero) {
  BeliefState state;
  std::vector<std::string> answers;
  for (int n = 1; n <= 7; ++n) {
    update_belief(state, {failure("f")});
    DecisionEngine engine;  // cooldown 0 every time
    const EngineAction action = decide(engine, state.value(), state.recent_messages);
    answers.push_back(is_abort(action) ? "abort"
                      : hint_note(action).find("repeated tool failure") != std::string::npos ? "strong"
                                                                                              : "weak");
  }
  // Beliefs 3/5 through 3/11 are 0.6, 0.5, 0.43, 0.375, 0.33, 0.3 and 0.27: two weak, four strong,
  // then an abort once below 0.3.
  EXPECT_EQ(answers, (std::vector<std::string>{"weak", "weak", "strong", "strong", "strong", "strong", "abort"}));
}

TEST(RecentSignalsTest, NewestFirst) {
  // Messages are listed newest first and cut to the count; an empty list gives an empty string.
  EXPECT_EQ(format_recent_signals({"a", "b", "c"}, 5), "- c\n- b\n- a");
  EXPECT_EQ(format_recent_signals({"a", "b", "c"}, 2), "- c\n- b");
  EXPECT_EQ(format_recent_signals({}, 3), "");
  EXPECT_EQ(take_recent({"a", "b", "c"}, 2), (std::vector<std::string>{"c", "b"}));
  // A count above the list size returns the whole list.
  EXPECT_EQ(take_recent({"a"}, 3), std::vector<std::string>{"a"});
}

TEST(EngineTextsTest, AbortAndHintNotice) {
  EXPECT_EQ(format_abort_error(3.0 / 11), "DecisionEngine: aborting (belief 0.27).");
  EXPECT_EQ(format_hint_notice(0.6, {}), "Injecting hint (belief 0.60)");
  // With messages, the notice appends the newest three, newest first and joined by semicolons. In
  // the abort text, 3/11 shows as 0.27.
  EXPECT_EQ(format_hint_notice(0.5, {"a", "b", "c", "d"}), "Injecting hint (belief 0.50): recent issues: d; c; b");
}

}  // namespace
}  // namespace tavo
