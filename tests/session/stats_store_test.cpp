/*
 * Checks the per-session statistics store: load_stats_store reads or creates stats.json, the
 * record_* calls update counters with saturating sums and set dirty, and save_stats renames a new
 * file into place and clears dirty. parse_stats and write_stats_json fix the accepted and written
 * JSON, and request_cost_micros prices one request by tier and tokens. Saves that fail because of
 * a missing directory, a file-size limit or a link in the file's place must leave the old file and
 * the dirty flag as they were, so a later save can try again.
 */
#include "session/stats_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "base/file_io.h"
#include "file_size_limit.h"
#include "temp_dir.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using testing_support::FileSizeLimit;
using testing_support::TempDir;

// The largest 64-bit count, used to drive the saturation and round-trip cases.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class StatsStoreTest : public ::testing::Test {
 protected:
  fs::path path() const { return tmp_.path() / "stats.json"; }
  std::string file() const { return read_file(path()).value(); }
  void write(const std::string& text) { std::ofstream(path(), std::ios::binary) << text; }

  TempDir tmp_;
};

// The initial text has the nine counters and an empty last_updated but no cost fields, yet it
// parses back to a default Stats, so absent cost fields read as zero.
TEST_F(StatsStoreTest, NewSessionFileHoldsTheInitialText) {
  auto store = load_stats_store(path());
  EXPECT_EQ(file(),
            "{\"current_turn_count\":0,\"agent_request_count\":0,\"compact_request_count\":0,"
            "\"sub_agent_request_count\":0,\"total_input_tokens\":0,\"total_output_tokens\":0,"
            "\"total_cache_read_tokens\":0,\"total_cache_creation_tokens\":0,\"current_context_tokens\":0,"
            "\"last_updated\":\"\"}\n");
  EXPECT_EQ(snapshot_stats(*store), Stats{});
  // A freshly loaded store has nothing pending to save.
  EXPECT_FALSE(store->dirty.load());
  // The initial text reads back as all zeros.
  auto parsed = parse_stats(file());
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value(), Stats{});
}

// An empty file is treated as new and gets the initial text plus a newline at load.
TEST_F(StatsStoreTest, EmptyFileIsRewrittenAtLoad) {
  write("");
  load_stats_store(path());
  EXPECT_EQ(file(), std::string(kNewSessionStatsText) + "\n");
}

// A file that fails to parse is not rewritten at load: the store starts at zeros, and the bad text
// stays until save_stats replaces it.
TEST_F(StatsStoreTest, UnparsableFileGivesZerosAndStaysUntilTheNextSave) {
  write("{\"current_turn_count\":5,");
  auto store = load_stats_store(path());
  EXPECT_EQ(snapshot_stats(*store), Stats{});
  EXPECT_EQ(file(), "{\"current_turn_count\":5,");
  ASSERT_TRUE(save_stats(*store).ok());
  EXPECT_EQ(parse_stats(file()).value(), Stats{});
}

// The array form is positional, so [1,2] sets the turn count and the agent request count; a
// duplicate key fails parsing, which load turns into all zeros.
TEST_F(StatsStoreTest, ExistingRecordIsLoaded) {
  write("[1,2]");
  EXPECT_EQ(snapshot_stats(*load_stats_store(path())).agent_request_count, 2u);
  write("{\"agent_request_count\":3,\"agent_request_count\":4}");
  EXPECT_EQ(snapshot_stats(*load_stats_store(path())), Stats{});  // duplicate key: all zeros
}

// The object and array forms are both accepted; the array lists fields in struct order with
// last_updated twelfth and may stop early, leaving the rest at zero; surrounding white space and
// unknown keys, even repeated ones, are ignored.
TEST(ParseStats, AcceptedForms) {
  Stats full;
  full.current_turn_count = 1;
  full.agent_request_count = 2;
  full.compact_request_count = 3;
  full.sub_agent_request_count = 4;
  full.total_input_tokens = 5;
  full.total_output_tokens = 6;
  full.total_cache_read_tokens = 7;
  full.total_cache_creation_tokens = 8;
  full.current_context_tokens = 9;
  full.flash_cost_micros = 10;
  // kMax shows that the full unsigned 64-bit range survives being written and parsed back.
  full.pro_cost_micros = kMax;
  full.last_updated = "2024-01-01T00:00:00Z";
  Stats two;
  two.current_turn_count = 1;
  two.agent_request_count = 2;
  Stats turns;
  turns.current_turn_count = 7;

  struct Case {
    std::string text;
    Stats stats;
  } cases[] = {
      {write_stats_json(full), full},
      {"[1,2]", two},
      {"[]", Stats{}},
      {"[1,2,3,4,5,6,7,8,9,10,18446744073709551615,\"2024-01-01T00:00:00Z\"]", full},
      {" \t\r\n{\"current_turn_count\":7}\n\n", turns},
      {"{\"unknown\":[1,{\"x\":null}],\"unknown\":2,\"current_turn_count\":7}", turns},  // unknown keys ignored
      {"{\"last_updated\":\"2024-01-01T00:00:00Z\",\"pro_cost_micros\":18446744073709551615,"
       "\"flash_cost_micros\":10,\"current_context_tokens\":9,\"total_cache_creation_tokens\":8,"
       "\"total_cache_read_tokens\":7,\"total_output_tokens\":6,\"total_input_tokens\":5,"
       "\"sub_agent_request_count\":4,\"compact_request_count\":3,\"agent_request_count\":2,"
       "\"current_turn_count\":1}",
       full},  // any key order
  };
  for (const auto& c : cases) {
    auto parsed = parse_stats(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed.value(), c.stats) << c.text;
  }
}

// Counts must be non-negative integers that fit in 64 bits and are written without a fraction, so
// 1.0 is refused like 2.5; the whole text must be one object or array with only white space around
// it.
TEST(ParseStats, RefusedForms) {
  struct Case {
    std::string text;
    std::string error;  // expected message, or empty when any message will do
  } cases[] = {
      {"{\"agent_request_count\":1,\"agent_request_count\":1}", "duplicate field `agent_request_count`"},
      {"{\"last_updated\":\"\",\"last_updated\":\"\"}", "duplicate field `last_updated`"},
      {"{\"current_turn_count\":-1}", ""},
      {"{\"current_turn_count\":2.5}", ""},
      {"{\"current_turn_count\":1.0}", ""},
      {"{\"current_turn_count\":\"3\"}", ""},
      {"{\"current_turn_count\":null}", ""},
      {"{\"current_turn_count\":18446744073709551616}", ""},  // above the largest count
      {"{\"last_updated\":5}", ""},
      {"[1,2,3,4,5,6,7,8,9,10,11,\"\",13]", ""},  // more than twelve values
      {"[\"x\"]", ""},
      {"", ""},
      {"   ", ""},
      {"5", ""},
      {"\"stats\"", ""},
      {"{} {}", ""},
      {"{}x", ""},
      {std::string(300, '[') + std::string(300, ']'), ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_stats(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    // Only the duplicate-key errors have a fixed wording checked here.
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// Keys follow field order rather than sorted order, the cost fields sit between
// current_context_tokens and last_updated, and the time string gets JSON escaping.
TEST(WriteStatsJson, KeysInFieldOrderAndEscapedTime) {
  Stats s;
  s.flash_cost_micros = 2004;
  s.pro_cost_micros = 6000;
  s.last_updated = "a\"b";
  EXPECT_EQ(write_stats_json(s),
            "{\"current_turn_count\":0,\"agent_request_count\":0,\"compact_request_count\":0,"
            "\"sub_agent_request_count\":0,\"total_input_tokens\":0,\"total_output_tokens\":0,"
            "\"total_cache_read_tokens\":0,\"total_cache_creation_tokens\":0,\"current_context_tokens\":0,"
            "\"flash_cost_micros\":2004,\"pro_cost_micros\":6000,\"last_updated\":\"a\\\"b\"}");
}

// The rows fix the price per token: flash input 1, output 2, cache read 0.02, cache creation 1;
// pro 3, 6, 0.025 and 3. The sum is computed in double and truncated, e.g. flash {1000, 500, 200,
// 0} is 1000 + 1000 + 4 = 2004.
TEST(RequestCost, DoublePrecisionTruncatedToMicros) {
  struct Case {
    ModelTier tier;
    TokenUsage usage;
    std::uint64_t micros;
  } cases[] = {
      {ModelTier::Flash, {1200, 300, 0, 0}, 1800},
      {ModelTier::Flash, {1000, 500, 200, 0}, 2004},   // 2004.0000000000002 truncated
      {ModelTier::Pro, {0, 1000, 0, 0}, 6000},
      {ModelTier::Flash, {0, 0, 3, 0}, 0},             // 0.06 truncated
      {ModelTier::Flash, {0, 0, 50, 0}, 1},            // 1.0 exactly
      {ModelTier::Pro, {0, 0, 1000, 0}, 25},
      {ModelTier::Pro, {0, 0, 0, 1000}, 3000},         // cache creation priced as input
      {ModelTier::Flash, {1, 1, 1, 1}, 4},             // 1 + 2 + 0.02 + 1 = 4.02
      {ModelTier::Pro, {1000000, 1000000, 1000000, 1000000}, 12025000},
      {ModelTier::Flash, {0, 0, 0, 0}, 0},
      {ModelTier::Pro, {kMax, kMax, kMax, kMax}, kMax},  // saturates instead of overflowing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_cost_micros(c.tier, c.usage), c.micros)
        << c.usage.input_tokens << "/" << c.usage.output_tokens << "/" << c.usage.cache_read_tokens << "/"
        << c.usage.cache_creation_tokens;
  }
}

// Each agent request adds one to the count, adds its tokens to the totals, sets
// current_context_tokens to the sum of all four token counts, and adds its cost to the tier picked
// from the model name.
TEST_F(StatsStoreTest, RequestUsageRule) {
  auto store = load_stats_store(path());
  record_request_usage(*store, "deepseek-v4-flash", {1000, 500, 200, 0});
  Stats s = snapshot_stats(*store);
  EXPECT_EQ(s.agent_request_count, 1u);
  EXPECT_EQ(s.total_input_tokens, 1000u);
  EXPECT_EQ(s.total_output_tokens, 500u);
  EXPECT_EQ(s.total_cache_read_tokens, 200u);
  EXPECT_EQ(s.current_context_tokens, 1700u);
  EXPECT_EQ(s.flash_cost_micros, 2004u);
  EXPECT_EQ(s.pro_cost_micros, 0u);
  EXPECT_FALSE(s.last_updated.empty());
  EXPECT_TRUE(store->dirty.load());

  // Pro cost here is 10 × 3 + 1000 × 6 + 5 × 3 = 6045, and the context becomes 10 + 1000 + 0 + 5 =
  // 1015.
  record_request_usage(*store, "DeepSeek-V4-Pro", {10, 1000, 0, 5});
  s = snapshot_stats(*store);
  EXPECT_EQ(s.agent_request_count, 2u);
  EXPECT_EQ(s.current_context_tokens, 1015u);  // replaced, not added
  EXPECT_EQ(s.total_cache_creation_tokens, 5u);
  EXPECT_EQ(s.pro_cost_micros, 6045u);
  EXPECT_EQ(s.flash_cost_micros, 2004u);

  record_request_usage(*store, "some-other-model", {0, 1000, 0, 0});  // unknown model: flash
  // 1000 output tokens at the flash rate add 2000 to the earlier 2004.
  EXPECT_EQ(snapshot_stats(*store).flash_cost_micros, 4004u);
}

// Turns come only from record_prompt_start; the sub-agent result adds its request count, its
// tokens and one sub-agent; compaction adds tokens and one compaction request. Only the agent's
// own request sets the context figure and adds cost: 100 × 1 + 10 × 2 = 120.
TEST_F(StatsStoreTest, PromptSubAgentAndCompactionRules) {
  auto store = load_stats_store(path());
  record_prompt_start(*store);
  record_prompt_start(*store);
  record_request_usage(*store, "flash", {100, 10, 0, 0});
  record_sub_agent_result(*store, 3, {1000, 200, 30, 4});
  record_compaction_usage(*store, {500, 50, 5, 1});
  const Stats s = snapshot_stats(*store);
  EXPECT_EQ(s.current_turn_count, 2u);
  EXPECT_EQ(s.agent_request_count, 4u);  // 1 + the sub-agent's 3
  EXPECT_EQ(s.sub_agent_request_count, 1u);
  EXPECT_EQ(s.compact_request_count, 1u);
  EXPECT_EQ(s.total_input_tokens, 1600u);
  EXPECT_EQ(s.total_output_tokens, 260u);
  EXPECT_EQ(s.total_cache_read_tokens, 35u);
  EXPECT_EQ(s.total_cache_creation_tokens, 5u);
  EXPECT_EQ(s.current_context_tokens, 110u);  // only the agent's own request sets it
  EXPECT_EQ(s.flash_cost_micros, 120u);       // sub-agent and compaction add no cost
  EXPECT_EQ(s.pro_cost_micros, 0u);
}

// Starting 5 below the maximum input total and at the maximum request count, every later addition
// clamps at kMax instead of wrapping, and so does a context sum of kMax plus kMax.
TEST_F(StatsStoreTest, TokenSumsSaturate) {
  write("{\"total_input_tokens\":18446744073709551610,\"agent_request_count\":18446744073709551615}");
  auto store = load_stats_store(path());
  record_request_usage(*store, "flash", {100, 0, 0, 0});
  record_sub_agent_result(*store, 5, {kMax, 0, 0, 0});
  const Stats s = snapshot_stats(*store);
  EXPECT_EQ(s.total_input_tokens, kMax);
  EXPECT_EQ(s.agent_request_count, kMax);
  record_request_usage(*store, "flash", {kMax, kMax, 0, 0});
  EXPECT_EQ(snapshot_stats(*store).current_context_tokens, kMax);
}

// After a save the file is write_stats_json of the current stats plus a newline, and a reload
// gives equal Stats.
TEST_F(StatsStoreTest, SaveWritesTheRecordAndClearsDirty) {
  auto store = load_stats_store(path());
  record_request_usage(*store, "pro", {0, 1000, 0, 0});
  ASSERT_TRUE(save_stats(*store).ok());
  EXPECT_FALSE(store->dirty.load());
  const std::string text = file();
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(text, write_stats_json(snapshot_stats(*store)) + "\n");
  // 1000 pro output tokens at 6 each make 6000, which goes to pro_cost_micros while flash stays 0.
  EXPECT_LT(text.find("\"flash_cost_micros\":0,\"pro_cost_micros\":6000,\"last_updated\""), text.size());
  // A later load reads the same record back.
  EXPECT_EQ(snapshot_stats(*load_stats_store(path())), snapshot_stats(*store));
}

// The saved file holds exactly the new text, with nothing left of the longer old file's tail.
TEST_F(StatsStoreTest, SaveReplacesALongerOldFileWhole) {
  write(std::string(kNewSessionStatsText) + "\n" + std::string(500, ' ') + "garbage");
  auto store = load_stats_store(path());
  ASSERT_TRUE(save_stats(*store).ok());
  EXPECT_EQ(file(), write_stats_json(Stats{}) + "\n");
}

// A save writes a new file and renames it into place: a reader holding the old file
// never sees it change, and a save that dies half way cannot leave it cut.
TEST_F(StatsStoreTest, SaveReplacesTheFileWithANewOne) {
  auto store = load_stats_store(path());
  for (int round = 0; round < 3; ++round) {
    struct stat before {};
    ASSERT_EQ(::stat(path().c_str(), &before), 0);
    const std::string old_text = file();
    std::ifstream held(path(), std::ios::binary);  // keeps the old inode alive
    record_request_usage(*store, "flash", {1000, 500, 0, 0});
    ASSERT_TRUE(save_stats(*store).ok());
    struct stat after {};
    ASSERT_EQ(::stat(path().c_str(), &after), 0);
    // A new inode shows the file was replaced by rename rather than rewritten where it was.
    EXPECT_NE(after.st_ino, before.st_ino) << "saved in place";
    EXPECT_EQ(file(), write_stats_json(snapshot_stats(*store)) + "\n");
    const std::string seen_by_holder((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
    // The held stream still reads the old bytes from the replaced inode.
    EXPECT_EQ(seen_by_holder, old_text);
  }
}

// Under a file-size limit (as on a full disk) the new text cannot be written: the old
// file stays whole, no temporary file is left, and the next save point tries again.
TEST_F(StatsStoreTest, SaveThatCannotCompleteLeavesTheOldFileWhole) {
  auto store = load_stats_store(path());
  record_request_usage(*store, "flash", {1000, 500, 0, 0});
  ASSERT_TRUE(save_stats(*store).ok());
  const std::string old_text = file();
  struct stat before {};
  ASSERT_EQ(::stat(path().c_str(), &before), 0);
  // Limits of 0, 1 and 40 bytes, and one byte under the old size, each stop the longer new text
  // from being written whole.
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{40}, old_text.size() - 1}) {
    SCOPED_TRACE(limit);
    record_request_usage(*store, "pro", {123456789, 987654321, 0, 0});  // a longer text than before
    {
      FileSizeLimit capped(limit);
      EXPECT_FALSE(save_stats(*store).ok());
    }
    // dirty stays set, so the next save point tries again.
    EXPECT_TRUE(store->dirty.load());
    EXPECT_EQ(file(), old_text);
    struct stat after {};
    ASSERT_EQ(::stat(path().c_str(), &after), 0);
    // The same inode shows the original file was never replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Only stats.json remains in the directory, so no temporary file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1);
  }
  // With the limit lifted, the same store saves the changes still pending.
  ASSERT_TRUE(save_stats(*store).ok());
  EXPECT_EQ(file(), write_stats_json(snapshot_stats(*store)) + "\n");
}

// A symbolic link or a FIFO in the file's place is neither followed nor replaced.
TEST_F(StatsStoreTest, NeitherReadsNorWritesThroughALink) {
  const fs::path outside = tmp_.path() / "outside.json";
  const std::string foreign = "[7,8]";
  std::ofstream(outside, std::ios::binary) << foreign;
  fs::create_symlink(outside, path());
  auto store = load_stats_store(path());
  EXPECT_EQ(snapshot_stats(*store).current_turn_count, 0u);  // not read through the link
  record_prompt_start(*store);
  // The save fails rather than replacing the link or writing to its target.
  EXPECT_FALSE(save_stats(*store).ok());
  EXPECT_EQ(read_file(outside).value(), foreign);
  EXPECT_TRUE(fs::is_symlink(path()));
}

TEST_F(StatsStoreTest, FailedSaveKeepsDirtyForTheNextSavePoint) {
  // The parent directory does not exist yet, so the first save must fail.
  auto store = load_stats_store(tmp_.path() / "missing-dir" / "stats.json");
  record_prompt_start(*store);
  EXPECT_FALSE(save_stats(*store).ok());
  EXPECT_TRUE(store->dirty.load());
  fs::create_directories(tmp_.path() / "missing-dir");
  ASSERT_TRUE(save_stats(*store).ok());
  // Once the directory exists, the same store saves and clears dirty.
  EXPECT_FALSE(store->dirty.load());
}

TEST_F(StatsStoreTest, ContextFigureIsStaleFromCompactionUntilTheNextUsage) {
  auto store = load_stats_store(path());
  EXPECT_FALSE(is_context_stale(*store));
  record_request_usage(*store, "flash", {500, 20, 0, 0});
  ASSERT_EQ(snapshot_stats(*store).current_context_tokens, 520u);
  // While the context is marked stale, a save writes current_context_tokens as 0; compaction and
  // sub-agent usage leave it stale, and only an agent request clears the mark.
  mark_context_stale(*store);
  EXPECT_TRUE(is_context_stale(*store));
  // The saved figure no longer claims the size of the conversation before the cut.
  ASSERT_TRUE(save_stats(*store).ok());
  // The saved record holds 0, not the 520 recorded before the mark.
  EXPECT_EQ(snapshot_stats(*load_stats_store(path())).current_context_tokens, 0u);
  record_compaction_usage(*store, {10, 10, 0, 0});  // the summary request's usage does not count
  record_sub_agent_result(*store, 1, {10, 10, 0, 0});
  EXPECT_TRUE(is_context_stale(*store));
  record_request_usage(*store, "flash", {10, 10, 0, 0});
  EXPECT_FALSE(is_context_stale(*store));
}

}  // namespace
}  // namespace tavo
