/*
 * Covers the JSONL conversation store. Opening creates the file and its parent directory without
 * truncating existing content. load_messages parses the file once into store->cache and later
 * loads copy from it. Appends write one compact, key-sorted line and extend the cache only when it
 * is already loaded. keep_last_messages rewrites the file by renaming a new file over it, and
 * failed appends or rewrites must leave both file and cache as they were; tool_result_blocks is
 * checked as well.
 */
#include "session/conversation_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/file_io.h"
#include "file_size_limit.h"
#include "temp_dir.h"
#include "tools/tool_runner.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using testing_support::FileSizeLimit;
using testing_support::TempDir;

class ConversationStoreTest : public ::testing::Test {
 protected:
  // The file sits one directory down so that opening has to create the missing "s" directory.
  fs::path path() const { return tmp_.path() / "s" / "conversation.jsonl"; }

  // A failed open records a non-fatal failure and yields nullptr, so tests assert on the pointer
  // before using it.
  std::shared_ptr<ConversationStore> open() {
    auto store = open_conversation_store(path());
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error());
    return store.ok() ? store.value() : nullptr;
  }

  // Creates the parent first, then replaces the whole file through write_file_atomic.
  void write(const std::string& text) {
    fs::create_directories(path().parent_path());
    ASSERT_TRUE(write_file_atomic(path(), text).ok());
  }
  std::string file() const { return read_file(path()).value(); }

  TempDir tmp_;
};

TEST_F(ConversationStoreTest, NewStoreCreatesTheFileAndLoadsEmpty) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::is_regular_file(path()));
  auto messages = load_messages(*store);
  ASSERT_TRUE(messages.ok());
  EXPECT_TRUE(messages.value().empty());
  EXPECT_TRUE(store->cache.has_value());
}

TEST_F(ConversationStoreTest, OpeningNeverTruncatesAnExistingFile) {
  write("{\"a\":1}\n");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(file(), "{\"a\":1}\n");
}

// "s" is made a regular file, so the store's parent directory cannot exist and the open must fail.
TEST_F(ConversationStoreTest, OpenFailsWhenTheFileCannotBeCreated) {
  std::ofstream(tmp_.path() / "s") << "a file, not a directory";
  auto store = open_conversation_store(path());
  EXPECT_FALSE(store.ok());
}

// A last line without its line feed counts as an unfinished append and is dropped even when it
// parses, as {"b":2} shows. A CR before the LF is accepted, blank or whitespace-only lines are
// skipped, and any JSON value, not only an object, is a message.
TEST_F(ConversationStoreTest, LoadsLinesAsCountedAndSkipsBlankOnes) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Json> messages;
  } cases[] = {
      // What an append cut short leaves: a last line without its line feed, whole or not.
      {"cut-off last line", "{\"a\":1}\n{\"content\":\"cu", {Json{{"a", 1}}}},
      {"last line without line feed", "{\"a\":1}\n{\"b\":2}", {Json{{"a", 1}}}},
      {"only a cut-off line", "{\"con", {}},
      {"carriage returns", "{\"a\":1}\r\n{\"b\":2}\r\n", {Json{{"a", 1}}, Json{{"b", 2}}}},
      {"blank and white-space lines", "\n  \t\n{\"a\":1}\n\xE3\x80\x80\n", {Json{{"a", 1}}}},
      {"any JSON value", "3\n\"x\"\n[1]\n", {Json(3), Json("x"), Json::array({1})}},
  };
  // Each case rewrites the file and opens a fresh store, so no cache from an earlier case is
  // reused.
  for (const auto& c : cases) {
    write(c.text);
    auto store = open();
    auto messages = load_messages(*store);
    ASSERT_TRUE(messages.ok()) << c.name << ": " << messages.error();
    EXPECT_EQ(messages.value(), c.messages) << c.name;
  }
}

TEST_F(ConversationStoreTest, MalformedLineNamesItsLineNumberAndCachesNothing) {
  struct Case {
    std::string text;
    int line;
  } cases[] = {
      {"{\"a\":1}\n\n{\"content\":\"cut\n", 3},   // blank line 2 counts
      {"{\"content\":\"cut\n{\"a\":1}\n{\"b", 1},  // a bad line before the last one
      {"{\"a\":1}\r\n   \r\n[\n", 3},
      {"not json\n{\"a\":1}\n", 1},
      {std::string(200, '[') + std::string(200, ']') + "\n", 1},  // nested too deep
      {"{\"a\":\"\xFF\"}\n", 1},                                  // not UTF-8
  };
  for (const auto& c : cases) {
    write(c.text);
    auto store = open();
    auto messages = load_messages(*store);
    ASSERT_FALSE(messages.ok()) << c.text;
    const std::string prefix = "invalid JSONL in " + path().string() + " at line " + std::to_string(c.line) + ": ";
    EXPECT_EQ(messages.error().rfind(prefix, 0), 0u) << messages.error();
    EXPECT_GT(messages.error().size(), prefix.size());
    EXPECT_FALSE(store->cache.has_value());
  }
}

// After the first load, emptying the file behind the store's back leaves the result at one
// message, which shows later loads come from the cache.
TEST_F(ConversationStoreTest, LaterLoadsCopyTheCacheInsteadOfRereading) {
  auto store = open();
  ASSERT_TRUE(append_user_message(*store, "one").ok());
  ASSERT_EQ(load_messages(*store).value().size(), 1u);
  // A change behind the store's back is not seen: the file is parsed once.
  write("");
  EXPECT_EQ(load_messages(*store).value().size(), 1u);
}

// The first append finds no cache and leaves it empty, so the first load parses the file. The
// second append happens after that load and extends the cache to two messages.
TEST_F(ConversationStoreTest, AppendBeforeLoadLeavesCacheAbsentAndLoadReadsTheFile) {
  auto store = open();
  ASSERT_TRUE(append_user_message(*store, "hi").ok());
  EXPECT_FALSE(store->cache.has_value());
  auto messages = load_messages(*store);
  ASSERT_TRUE(messages.ok());
  ASSERT_EQ(messages.value().size(), 1u);
  ASSERT_TRUE(append_user_message(*store, "again").ok());
  EXPECT_EQ(load_messages(*store).value().size(), 2u);  // appended to the cache too
}

// The expected text shows keys sorted alphabetically at every nesting level, with no spaces
// between tokens.
TEST_F(ConversationStoreTest, StoredLinesAreCompactWithSortedKeys) {
  auto store = open();
  ASSERT_TRUE(append_user_message(*store, "hi").ok());
  Json answer = {{"role", "assistant"},
                 {"content", Json::array({{{"type", "thinking"}, {"thinking", ""}},
                                          {{"type", "text"}, {"text", ""}},
                                          {{"type", "tool_use"},
                                           {"name", "Read"},
                                           {"input", {{"path", "a.txt"}}},
                                           {"id", "call_1"}}})}};
  ASSERT_TRUE(append_message(*store, answer).ok());
  EXPECT_EQ(file(),
            "{\"content\":\"hi\",\"role\":\"user\"}\n"
            "{\"content\":[{\"thinking\":\"\",\"type\":\"thinking\"},{\"text\":\"\",\"type\":\"text\"},"
            "{\"id\":\"call_1\",\"input\":{\"path\":\"a.txt\"},\"name\":\"Read\",\"type\":\"tool_use\"}],"
            "\"role\":\"assistant\"}\n");
}

// Loading first makes the append go into the cache as well. Comparing against a freshly opened
// store shows the cache holds the same replacement text that was written to disk.
TEST_F(ConversationStoreTest, InvalidUtf8IsStoredAsReplacementAndCacheMatchesFile) {
  auto store = open();
  ASSERT_TRUE(load_messages(*store).ok());
  ASSERT_TRUE(append_user_message(*store, "a\xFF" "b").ok());
  EXPECT_EQ(file(), "{\"content\":\"a\xEF\xBF\xBD" "b\",\"role\":\"user\"}\n");
  auto reopened = open();
  EXPECT_EQ(load_messages(*store).value(), load_messages(*reopened).value());
}

// FileSizeLimit lets the file grow only 10 bytes past its current size, so writing the
// 200-character line comes back short. The file must be restored byte for byte and the cache keep
// one message. A later append must still leave a file that parses to two messages.
TEST_F(ConversationStoreTest, FailedAppendLeavesNoHalfLineAndKeepsCache) {
  auto store = open();
  ASSERT_TRUE(append_user_message(*store, "first").ok());
  ASSERT_EQ(load_messages(*store).value().size(), 1u);
  const std::string before = file();
  {
    // Room for a few bytes only: the write of the long line comes back short.
    FileSizeLimit limit(before.size() + 10);
    auto appended = append_user_message(*store, std::string(200, 'x'));
    EXPECT_FALSE(appended.ok());
  }
  EXPECT_EQ(file(), before);
  EXPECT_EQ(load_messages(*store).value().size(), 1u);
  // The file still loads and takes later appends.
  ASSERT_TRUE(append_user_message(*store, "second").ok());
  auto reopened = open();
  auto messages = load_messages(*reopened);
  ASSERT_TRUE(messages.ok()) << messages.error();
  EXPECT_EQ(messages.value().size(), 2u);
}

// store->path is redirected below a regular file, so opening it for append fails. A second store
// shows the real file still loads.
TEST_F(ConversationStoreTest, AppendFailsWhenTheFileCannotBeOpened) {
  auto store = open();
  store->path = tmp_.path() / "s" / "conversation.jsonl" / "below-a-file";
  ASSERT_TRUE(load_messages(*open()).ok());
  EXPECT_FALSE(append_user_message(*store, "x").ok());
}

// Blank lines are not counted. Kept messages are re-serialized compactly, so { "n" : 3 } becomes
// {"n":3}, and a count of 0 leaves an empty file and an empty cache.
TEST_F(ConversationStoreTest, KeepLastMessagesRewritesTheNewestOnes) {
  write("{\"n\":1}\n{\"n\":2}\n\n{ \"n\" : 3 }\n{\"n\":4}\n");
  auto store = open();
  ASSERT_TRUE(keep_last_messages(*store, 2).ok());
  EXPECT_EQ(file(), "{\"n\":3}\n{\"n\":4}\n");
  EXPECT_EQ(load_messages(*store).value(), (std::vector<Json>{Json{{"n", 3}}, Json{{"n", 4}}}));
  ASSERT_TRUE(keep_last_messages(*store, 0).ok());
  EXPECT_EQ(file(), "");
  EXPECT_TRUE(load_messages(*store).value().empty());
}

// The unterminated last line is not a message, so the file holds only one, fewer than every count
// tried. The file is then left byte for byte, CRLF and spacing included.
TEST_F(ConversationStoreTest, KeepLastMessagesWithEnoughRoomChangesNothing) {
  const std::string text = "{ \"n\" : 1 }\r\n\n{\"n\":2}";
  write(text);
  auto store = open();
  for (std::size_t count : {2u, 3u, 100u}) {
    ASSERT_TRUE(keep_last_messages(*store, count).ok());
    EXPECT_EQ(file(), text) << count;
  }
}

// A changed inode shows a new file was renamed over the old one rather than the old one being
// truncated and rewritten.
TEST_F(ConversationStoreTest, KeepLastMessagesReplacesTheFileAtomically) {
  write("{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
  auto store = open();
  ASSERT_EQ(load_messages(*store).value().size(), 3u);
  struct stat before {};
  ASSERT_EQ(::stat(path().c_str(), &before), 0);
  ASSERT_TRUE(keep_last_messages(*store, 1).ok());
  struct stat after {};
  ASSERT_EQ(::stat(path().c_str(), &after), 0);
  // A new file was renamed over the old one: a reader never sees it half written.
  EXPECT_NE(before.st_ino, after.st_ino);
}

// Each stored line is over 100 bytes, so a 50-byte limit makes the temporary file's first write
// fail. The file and the three cached messages must stay as they were, and the directory must hold
// only the conversation file, meaning the temporary was removed.
TEST_F(ConversationStoreTest, FailedRewriteKeepsFileAndCache) {
  write(std::string("{\"n\":\"") + std::string(100, 'a') + "\"}\n{\"n\":\"" + std::string(100, 'b') + "\"}\n" +
        "{\"n\":\"" + std::string(100, 'c') + "\"}\n");
  auto store = open();
  ASSERT_EQ(load_messages(*store).value().size(), 3u);
  const std::string before = file();
  {
    FileSizeLimit limit(50);  // the temporary file cannot take even one message
    EXPECT_FALSE(keep_last_messages(*store, 2).ok());
  }
  EXPECT_EQ(file(), before);
  EXPECT_EQ(load_messages(*store).value().size(), 3u);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// display is used when set and content otherwise. Blocks follow the input order, and an empty
// input gives no blocks.
TEST(ToolResultBlocks, PreferDisplayOverContentInCallOrder) {
  ToolRunResult read;
  read.id = "c1";
  read.name = "Read";
  read.content = "full file text";
  ToolRunResult edit;
  edit.id = "c2";
  edit.name = "Edit";
  edit.content = "Edited a.txt\n@@ diff";
  edit.display = "Edited a.txt";
  const auto blocks = tool_result_blocks({read, edit});
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(dump_json(blocks[0]), R"({"content":"full file text","tool_use_id":"c1","type":"tool_result"})");
  EXPECT_EQ(dump_json(blocks[1]), R"({"content":"Edited a.txt","tool_use_id":"c2","type":"tool_result"})");
  EXPECT_TRUE(tool_result_blocks({}).empty());
}

}  // namespace
}  // namespace tavo
