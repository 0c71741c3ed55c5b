/*
 * Tests for History, which keeps at most one hundred prompt entries, and for its file form. add
 * applies the entry rules, add_file_text and load turn text into entries without marking anything
 * unsaved, and save writes a "#V2" header plus every escaped entry only after something new was
 * added. File tests run in a fresh temporary directory. They check private permissions,
 * flock-based waiting between readers and writers, and that a failed save leaves the entries
 * unsaved.
 */
#include "app/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavo {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void spit(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> entries_of(const History& history) {
  return {history.entries().begin(), history.entries().end()};
}

// True while some thread or process waits in /proc/locks for a lock on `file`.
bool someone_waits_for_lock_on(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// Waits until a thread blocks on the lock of `file` (true) or `done` is set without
// that happening (false); a stuck thread fails after the deadline instead of hanging.
bool blocks_on_lock(const fs::path& file, const std::atomic<bool>& done) {
  // Polls every 2 ms for up to 10 seconds; because the lock probe runs before done is checked, a
  // save that finished without ever blocking returns false.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (someone_waits_for_lock_on(file)) return true;
    if (done) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class HistoryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX suffix in place, so pattern then holds the created directory's
    // name.
    char pattern[] = "/tmp/tavo-history-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / "history";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_, path_;
};

TEST(HistoryEscaping, EscapesBackslashesAndLineFeeds) {
  struct Case {
    std::string entry;
    std::string line;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\\nb", "a\\\\nb"},  // typed backslash and n: three characters become four
      {"two\nlines", "two\\nlines"},
      {"\\", "\\\\"},
      {"end\\", "end\\\\"},
      {"\\\n\\", "\\\\\\n\\\\"},
      {"tab\there", "tab\there"},
      {"中文 text", "中文 text"},
  };
  for (const auto& c : cases) {
    // Each pair is checked both ways: a backslash doubles and a line feed becomes backslash-n,
    // while tabs and non-ASCII text pass through unchanged.
    EXPECT_EQ(escape_history_entry(c.entry), c.line) << c.entry;
    EXPECT_EQ(unescape_history_entry(c.line), c.entry) << c.line;
  }
}

TEST(HistoryEscaping, OtherBackslashesStandForThemselves) {
  // Only those two escapes are undone; a backslash before any other character or at the end stays
  // as written, so three backslashes give one from the pair plus the lone trailing one.
  EXPECT_EQ(unescape_history_entry("a\\tb"), "a\\tb");
  EXPECT_EQ(unescape_history_entry("trailing\\"), "trailing\\");
  EXPECT_EQ(unescape_history_entry("\\\\\\"), "\\\\");
}

TEST(HistoryEntries, AddingFollowsTheRules) {
  History history;
  // An empty entry is refused and leaves nothing unsaved.
  EXPECT_FALSE(history.add(""));
  EXPECT_FALSE(history.has_unsaved());
  EXPECT_TRUE(history.add("one"));
  EXPECT_FALSE(history.add("one"));  // equal to the newest
  EXPECT_TRUE(history.add("two"));
  EXPECT_TRUE(history.add("one"));  // equal to an older one: added again
  EXPECT_EQ(entries_of(history), (std::vector<std::string>{"one", "two", "one"}));
  EXPECT_TRUE(history.has_unsaved());
}

TEST(HistoryEntries, KeepsTheNewestHundred) {
  History history;
  // 101 adds push the oldest out, leaving prompts 2 to 101.
  for (int i = 1; i <= 101; ++i) history.add("prompt " + std::to_string(i));
  ASSERT_EQ(history.entries().size(), 100u);
  EXPECT_EQ(history.entries().front(), "prompt 2");
  EXPECT_EQ(history.entries().back(), "prompt 101");
}

TEST(HistoryEntries, ReadsBothFileForms) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> entries;
  };
  // Only a "#V2" first line marks escaped lines; without it each line is taken literally, and a
  // later "#V2" is an ordinary entry. In both forms empty lines are skipped and a line equal to
  // the entry before it is dropped.
  const Case cases[] = {
      {"escaped", "#V2\nfirst\na\\\\nb\ntwo\\nlines\n", {"first", "a\\nb", "two\nlines"}},
      {"plain, first line kept", "first\na\\\\nb\n", {"first", "a\\\\nb"}},
      {"empty lines skipped", "#V2\n\none\n\n\ntwo\n", {"one", "two"}},
      {"no final line feed", "#V2\none\ntwo", {"one", "two"}},
      {"repeat of the newest dropped", "#V2\nsame\nsame\nother\nsame\n", {"same", "other", "same"}},
      {"header only counts first", "x\n#V2\n", {"x", "#V2"}},
      {"escaped backslash alone", "#V2\n\\\\\n", {"\\"}},
      {"only the header", "#V2\n", {}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    History history;
    history.add_file_text(c.text);
    EXPECT_EQ(entries_of(history), c.entries) << c.name;
    // Entries read from text count as already saved.
    EXPECT_FALSE(history.has_unsaved()) << c.name;
  }
}

TEST(HistoryEntries, LongFileKeepsItsLastHundredLines) {
  std::string text = "#V2\n";
  for (int i = 0; i < 150; ++i) text += "line " + std::to_string(i) + "\n";
  History history;
  history.add_file_text(text);
  ASSERT_EQ(history.entries().size(), 100u);
  EXPECT_EQ(history.entries().front(), "line 50");
}

TEST_F(HistoryFileTest, SaveAndLoadRoundTrip) {
  History history;
  for (const char* entry : {"plain", "a\\nb", "two\nlines", "back\\slash"}) history.add(entry);
  ASSERT_TRUE(history.save(path_).ok());
  // Save always writes the header, even when no entry needs escaping.
  EXPECT_EQ(slurp(path_), "#V2\nplain\na\\\\nb\ntwo\\nlines\nback\\\\slash\n");
  EXPECT_FALSE(history.has_unsaved());

  History loaded;
  ASSERT_TRUE(loaded.load(path_).ok());
  EXPECT_EQ(entries_of(loaded), entries_of(history));
}

TEST_F(HistoryFileTest, SavesEveryEntryHeldIncludingLoadedOnes) {
  spit(path_, "old one\nold two\n");  // a file without the header
  History history;
  ASSERT_TRUE(history.load(path_).ok());
  history.add("new");
  ASSERT_TRUE(history.save(path_).ok());
  // The header-less entries that were loaded are rewritten in the escaped form, ahead of the new
  // one.
  EXPECT_EQ(slurp(path_), "#V2\nold one\nold two\nnew\n");
}

TEST_F(HistoryFileTest, SavesOnlyWhenEntriesWereAdded) {
  History history;
  history.add("one");
  ASSERT_TRUE(history.save(path_).ok());
  spit(path_, "changed elsewhere\n");
  ASSERT_TRUE(history.save(path_).ok());
  // With nothing unsaved, save leaves the file alone, so a change made elsewhere survives until a
  // real addition rewrites the file from memory.
  EXPECT_EQ(slurp(path_), "changed elsewhere\n");
  history.add("one");  // a repeat adds nothing
  ASSERT_TRUE(history.save(path_).ok());
  EXPECT_EQ(slurp(path_), "changed elsewhere\n");
  history.add("two");
  ASSERT_TRUE(history.save(path_).ok());
  EXPECT_EQ(slurp(path_), "#V2\none\ntwo\n");
}

TEST_F(HistoryFileTest, FileIsPrivateAndTheUmaskIsLeftAlone) {
  spit(path_, "#V2\nold\n");
  ::chmod(path_.c_str(), 0644);
  // Reading the mask back afterwards shows that save left the caller's umask in force, while the
  // file still ends up 0600, both when it existed as 0644 and when it is created under a zero
  // umask.
  const mode_t before = ::umask(0022);
  History history;
  history.add("secret");
  ASSERT_TRUE(history.save(path_).ok());
  const mode_t after = ::umask(before);
  EXPECT_EQ(after, 0022u);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path fresh = dir_ / "fresh";
  ::umask(0);
  History other;
  other.add("x");
  ASSERT_TRUE(other.save(fresh).ok());
  ::umask(before);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryFileTest, SaveWaitsForTheLockBeforeCuttingTheFile) {
  spit(path_, "#V2\nkept while locked\n");
  const int holder = ::open(path_.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  History history;
  history.add("new");
  std::atomic<bool> saved{false};
  std::thread saver([&] {
    EXPECT_TRUE(history.save(path_).ok());
    saved = true;
  });
  // Blocked on the lock, and the file has not been cut.
  EXPECT_TRUE(blocks_on_lock(path_, saved));
  // Save takes the lock before truncating, so the old content stays while the saver waits.
  EXPECT_EQ(slurp(path_), "#V2\nkept while locked\n");
  ::flock(holder, LOCK_UN);
  ::close(holder);
  saver.join();
  EXPECT_EQ(slurp(path_), "#V2\nnew\n");
}

TEST_F(HistoryFileTest, LoadWaitsWhileAWriterHoldsTheLock) {
  spit(path_, "#V2\nhalf\n");
  const int holder = ::open(path_.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  History history;
  std::atomic<bool> loaded{false};
  std::thread loader([&] {
    EXPECT_TRUE(history.load(path_).ok());
    loaded = true;
  });
  EXPECT_TRUE(blocks_on_lock(path_, loaded));
  // The file is rewritten while the lock is held; the loader reads only after unlock and sees the
  // whole new content.
  spit(path_, "#V2\nwhole one\nwhole two\n");
  ::flock(holder, LOCK_UN);
  ::close(holder);
  loader.join();
  EXPECT_EQ(entries_of(history), (std::vector<std::string>{"whole one", "whole two"}));
}

TEST_F(HistoryFileTest, FailuresAreReportedAndTheEntriesStayUnsaved) {
  History history;
  EXPECT_FALSE(history.load(dir_ / "missing").ok());
  history.add("kept");
  // A save into a missing directory fails and keeps the entry unsaved, so the following save still
  // writes it.
  EXPECT_FALSE(history.save(dir_ / "no-such-dir" / "history").ok());
  EXPECT_TRUE(history.has_unsaved());
  ASSERT_TRUE(history.save(path_).ok());  // the next save still writes the entry
  EXPECT_EQ(slurp(path_), "#V2\nkept\n");
}

}  // namespace
}  // namespace tavo
