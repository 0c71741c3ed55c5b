/*
 * Unit tests for the base layer: UTF-8 repair and character-boundary rounding, the JSON reader and
 * writer, the file helpers, and the multi-sender channel. The file tests run under TempDir, which
 * gives each test a new directory that is removed afterwards, so exact directory entry counts can
 * be checked. Most tests are tables of cases looped over with SCOPED_TRACE or a streamed message,
 * so a failure names its row.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/utf8.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;

// Fixture giving each TEST_F a private directory: SetUp makes it and TearDown deletes it
// recursively.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/tavo-base-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// One U+FFFD per maximal invalid subsequence: the longest start of a well-formed
// sequence that cannot be completed is replaced as one piece.
struct SanitizeCase {
  std::string in, out;
};
// Each row pairs raw bytes with the exact repair. Following the rule above, a cut four-byte start
// becomes one replacement, while the surrogate row becomes three because no prefix of it can start
// a valid sequence.
const SanitizeCase kSanitizeCases[] = {
    {"plain", "plain"},
    {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
    {"\xC3\xA9", "\xC3\xA9"},
    {"\xC3", "\xEF\xBF\xBD"},                                   // cut sequence
    {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},                      // cut 3-byte sequence: one
    {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                           // cut 4-byte sequence: one
    {"\xF0\x9F\x98\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // two cut sequences
    {"\xE2\x82\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},        // a cut one, then the euro sign
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // surrogate: no valid start
    {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // overlong 3-byte
    {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong
    {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    {"\xF4\x8F\xBF", "\xEF\xBF\xBD"},                           // cut U+10FFFF
    {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // stray continuation bytes
    {"\xF8\x88\x80\x80\x80",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // five-byte form: five
};

// Checks the repair, that the repaired text passes is_valid_utf8, and that dumping the raw string
// equals dumping the repaired one.
TEST(Utf8, SanitizeReplacesEachMaximalInvalidSubsequence) {
  for (const SanitizeCase& c : kSanitizeCases) {
    EXPECT_EQ(sanitize_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.in)));
    // The JSON writer makes text valid the same way.
    EXPECT_EQ(dump_json(Json(c.in)), Json(c.out).dump()) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, FloorNeverSplitsACharacter) {
  const std::string s = "a\xE4\xB8\xAD" "b";  // a, one 3-byte char, b
  // utf8_floor rounds a byte offset down to a character start and utf8_ceil rounds it up. Here the
  // three-byte character covers bytes 1 to 3, so offsets 2 and 3 floor to 1, 4 is already a
  // boundary, 2 ceils to 4, and 99 clamps to s.size().
  EXPECT_EQ(utf8_floor(s, 0), 0u);
  EXPECT_EQ(utf8_floor(s, 1), 1u);
  EXPECT_EQ(utf8_floor(s, 2), 1u);
  EXPECT_EQ(utf8_floor(s, 3), 1u);
  EXPECT_EQ(utf8_floor(s, 4), 4u);
  EXPECT_EQ(utf8_floor(s, 99), s.size());
  EXPECT_EQ(utf8_ceil(s, 2), 4u);
}

// Arrays 200 deep must be refused with an error naming 128, while exactly 128 levels parse.
// Brackets inside a string do not count toward the depth.
TEST(Json, RefusesDeepNestingWithoutCrashing) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = parse_json(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("128"), std::string::npos);
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(parse_json(ok).ok());
  EXPECT_TRUE(parse_json(R"({"s":"[[[[[[["})").ok());
  EXPECT_FALSE(parse_json("{").ok());
}

// Every parse error must begin with the line and column, and contain neither the library's
// exception id nor any '['.
TEST(Json, ParseErrorsSayWhereAndWhatWithoutTheReadersId) {
  for (std::string_view text : {R"({"path":"x.txt", 12})", "{", R"(["a" "b"])", "nul"}) {
    auto r = parse_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().starts_with("parse error at line 1, column ")) << r.error();
    EXPECT_EQ(r.error().find("json.exception"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find('['), std::string::npos) << r.error();
  }
  // json_error_text strips a leading id only when it is a closed json.exception tag. A bracket
  // elsewhere, or an unclosed tag, leaves the text as it is.
  EXPECT_EQ(json_error_text("[json.exception.parse_error.101] parse error at line 2, column 5: bad"),
            "parse error at line 2, column 5: bad");
  EXPECT_EQ(json_error_text("[json.exception.type_error.302] type must be string, but is number"),
            "type must be string, but is number");
  EXPECT_EQ(json_error_text("no id [x] here"), "no id [x] here");
  EXPECT_EQ(json_error_text("[json.exception.broken"), "[json.exception.broken");
}

TEST(Json, FirstDuplicateKeyReadsTheTextItself) {
  struct Case {
    std::string text;
    std::optional<std::string> duplicate;
  };
  const Case cases[] = {
      {R"({"path":"x.txt","content":"a","path":"y.txt"})", "path"},
      {R"({"a":1,"b":2,"b":3,"a":4})", "b"},  // the first repeat in text order
      {R"({"todos":[{"content":"a","status":"x","status":"y"}]})", "status"},
      {R"({"o":{"k":1,"k":1}})", "k"},
      {R"({"a":{"k":1},"b":{"k":2},"k":[{"k":3},{"k":4}]})", std::nullopt},  // one key per object
      {R"({"a":1,"A":2,"a ":3})", std::nullopt},
      {R"({"\u0061":1,"a":2})", "a"},  // the same key, written two ways
      {R"([{"a":1},{"a":2}])", std::nullopt},
      {R"({"a":1,"b":)", std::nullopt},  // not JSON
      {std::string(200, '[') + std::string(200, ']'), std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(first_duplicate_key(c.text), c.duplicate) << c.text;
}

// Built as b then a, the output still lists a first, with the bad byte replaced.
TEST(Json, DumpSortsKeysAndReplacesBadUtf8) {
  Json j = {{"b", 1}, {"a", std::string("x\xff")}};
  EXPECT_EQ(dump_json(j), "{\"a\":\"x\xEF\xBF\xBD\",\"b\":1}");
}

// Replacing must keep the 0640 mode set on the earlier file, leave exactly one entry in the
// directory (so no temporary file remains), and fail when the parent directory does not exist.
TEST_F(TempDir, AtomicWriteReplacesWholeAndKeepsMode) {
  const auto p = dir_ / "f.txt";
  ASSERT_TRUE(write_file_atomic(p, "one").ok());
  ::chmod(p.c_str(), 0640);
  ASSERT_TRUE(write_file_atomic(p, "two").ok());
  EXPECT_EQ(read_file(p).value(), "two");
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_FALSE(write_file_atomic(dir_ / "missing" / "f", "x").ok());
}

// create_file_if_missing on an existing file must not shorten it, so the second append lands after
// the first.
TEST_F(TempDir, AppendLineAndCreateNeverTruncates) {
  const auto p = dir_ / "c.jsonl";
  ASSERT_TRUE(append_line(p, "{}").ok());
  ASSERT_TRUE(create_file_if_missing(p).ok());
  ASSERT_TRUE(append_line(p, "[1]").ok());
  EXPECT_EQ(read_file(p).value(), "{}\n[1]\n");
  EXPECT_FALSE(append_line(dir_ / "no" / "x", "a").ok());
  EXPECT_FALSE(read_file(dir_ / "nothing").ok());
}

// append_line first drops a trailing fragment that has no line feed, then appends. The 200000-byte
// row checks that the fragment is found even when it is longer than one read. whole_lines keeps
// the text up to and including the last newline.
TEST_F(TempDir, AppendFirstCutsOffALastLineLeftWithoutItsLineFeed) {
  struct Case {
    std::string name, before, after;
  } cases[] = {
      {"cut line after whole ones", "{}\n{\"a\":\"par", "{}\n[2]\n"},
      {"only a cut line", "{\"a\":", "[2]\n"},
      {"cut line longer than one read", "{}\n" + std::string(200000, 'x'), "{}\n[2]\n"},
      {"whole lines stay", "{}\n[1]\n", "{}\n[1]\n[2]\n"},
  };
  for (const auto& c : cases) {
    const auto p = dir_ / "log.jsonl";
    ASSERT_TRUE(write_file_atomic(p, c.before).ok());
    ASSERT_TRUE(append_line(p, "[2]").ok()) << c.name;
    EXPECT_EQ(read_file(p).value(), c.after) << c.name;
  }
  EXPECT_EQ(whole_lines("a\nb\nhalf"), "a\nb\n");
  EXPECT_EQ(whole_lines("half"), "");
}

// Whatever the open flags, only a regular file is kept, the open never waits (a FIFO
// without a peer would hold it for ever), and the descriptor it returns blocks as usual.
TEST_F(TempDir, OpenKeepsOnlyRegularFilesAndNeverWaits) {
  const auto regular = dir_ / "r.txt";
  ASSERT_TRUE(write_file_atomic(regular, "12345").ok());
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir_ / "link";
  fs::create_symlink(regular, link);
  const auto dangling = dir_ / "dangling";
  fs::create_symlink(dir_ / "nowhere", dangling);
  const auto null_link = dir_ / "null";
  fs::create_symlink("/dev/null", null_link);
  // Under Refuse, a symlink is reported as not regular even when it points to a regular file.
  // Under Follow, /dev/null is refused as a device. A missing path is not flagged not_regular.
  struct Case {
    fs::path path;
    LinkPolicy links;
    bool ok, not_regular;
    std::string reason;
  } cases[] = {
      {regular, LinkPolicy::Refuse, true, false, ""},
      {link, LinkPolicy::Follow, true, false, ""},
      {fifo, LinkPolicy::Follow, false, true, "not a regular file"},
      {link, LinkPolicy::Refuse, false, true, "not a regular file"},
      {dangling, LinkPolicy::Refuse, false, true, "not a regular file"},
      {null_link, LinkPolicy::Follow, false, true, "not a regular file"},
      {dir_, LinkPolicy::Refuse, false, true, "Is a directory"},
      {dir_ / "absent", LinkPolicy::Refuse, false, false, "No such file or directory"},
  };
  // Each case runs with read, write and append flags, so the outcome must not depend on the access
  // mode.
  for (int flags : {O_RDONLY, O_WRONLY, O_RDWR | O_APPEND}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path.string() + " flags " + std::to_string(flags));
      OpenedFile file = open_regular_file(c.path, flags, c.links);
      EXPECT_EQ(file.ok(), c.ok);
      EXPECT_EQ(file.not_regular, c.not_regular);
      EXPECT_EQ(file.reason, c.reason);
      if (file.ok()) {
        // Whatever the open did internally, the descriptor handed back must be in blocking mode.
        EXPECT_EQ(::fcntl(file.fd.get(), F_GETFL) & O_NONBLOCK, 0);
      }
    }
  }
  // Creating through a link to nowhere would make a file wherever the link points.
  EXPECT_FALSE(open_regular_file(dangling, O_WRONLY | O_CREAT, LinkPolicy::Refuse).ok());
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  // With no link in the way, O_CREAT under Refuse still creates an ordinary file.
  EXPECT_TRUE(open_regular_file(dir_ / "new", O_WRONLY | O_CREAT, LinkPolicy::Refuse).ok());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "new"));
}

// The writers of the session files neither wait on a FIFO nor write through a link: a
// file outside keeps its cut-off last line and gets nothing appended, and the error
// names the file.
TEST_F(TempDir, WritersRefuseFifosAndLinks) {
  // precious ends in a cut line, so any append that reached it would first drop that fragment;
  // reading it back unchanged proves no writer touched it.
  const auto outside = dir_ / "outside.txt";
  const std::string precious = "line one\nhalf a li";
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir_ / "link";
  fs::create_symlink(outside, link);
  for (const fs::path& target : {fifo, link}) {
    SCOPED_TRACE(target.string());
    ASSERT_TRUE(write_file_atomic(outside, precious).ok());
    // Checks the failure and its exact message: the verb phrase, the target path and the fixed
    // reason.
    const auto refused = [&](const Result<void>& result, const std::string& what) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), what + " " + target.string() + ": not a regular file");
    };
    refused(append_line(target, "{}"), "cannot append to");
    refused(create_file_if_missing(target), "cannot open");
    refused(write_file_atomic(target, "new\n"), "cannot write");
    EXPECT_EQ(read_file(outside).value(), precious);
    EXPECT_FALSE(read_file(target, kSmallFileMaxBytes, LinkPolicy::Refuse).ok());
    // The targets are left as they were, still a FIFO or still a symlink.
    EXPECT_EQ(fs::symlink_status(target).type(), target == fifo ? fs::file_type::fifo : fs::file_type::symlink);
  }
  // Nothing was left beside them either (no temporary file of the refused replacement).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

// The bound is inclusive: a five-byte file fits bound 5 but not 4, and the reason quotes both
// sizes. missing() is set only for the absent path, so a caller can tell a file that is not there
// from one that cannot be read.
TEST_F(TempDir, BoundedReadTakesOnlyRegularFilesWithinTheBound) {
  const auto regular = dir_ / "r.txt";
  ASSERT_TRUE(write_file_atomic(regular, "12345").ok());
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero_link = dir_ / "zero";
  fs::create_symlink("/dev/zero", zero_link);
  struct Case {
    fs::path path;
    std::uint64_t bound;
    bool ok, missing;
    std::string reason;
  } cases[] = {
      {regular, 5, true, false, ""},
      {regular, 4, false, false, "file too large (5 bytes > 4 bytes)"},
      {fifo, 100, false, false, "not a regular file"},  // and never waits for a writer
      {zero_link, 100, false, false, "not a regular file"},
      {dir_, 100, false, false, "Is a directory"},
      {dir_ / "absent", 100, false, true, "No such file or directory"},
  };
  for (const auto& c : cases) {
    BoundedRead read = read_regular_file(c.path, c.bound);
    EXPECT_EQ(read.ok(), c.ok) << c.path;
    EXPECT_EQ(read.missing(), c.missing) << c.path;
    EXPECT_EQ(read.reason, c.reason) << c.path;
    if (c.ok) {
      EXPECT_EQ(read.text, "12345");
    }
  }
}

// Both the original and the copy held by the thread are destroyed at the closing brace, which
// closes the channel. Queued values still arrive in send order; only after the queue is drained
// does recv give nullopt and recv_for report Closed rather than Timeout.
TEST(Channel, ClosesWhenLastSenderDrops) {
  auto ch = std::make_shared<Channel<int>>();
  {
    Sender<int> s(ch);
    Sender<int> copy = s;
    s.send(1);
    std::thread t([copy] { copy.send(2); });
    t.join();
  }
  EXPECT_EQ(ch->recv(), 1);
  EXPECT_EQ(ch->recv(), 2);
  EXPECT_EQ(ch->recv(), std::nullopt);
  std::optional<int> out;
  EXPECT_EQ(ch->recv_for(out, std::chrono::milliseconds(1)), Channel<int>::RecvStatus::Closed);
}

// A move must not count as dropping a sender: the channel stays open, and the moved-to sender
// still delivers.
TEST(Channel, StaysOpenWhileASenderLives) {
  auto ch = std::make_shared<Channel<int>>();
  Sender<int> s(ch);
  EXPECT_FALSE(ch->closed());
  Sender<int> moved = std::move(s);
  EXPECT_FALSE(ch->closed());
  moved.send(3);
  EXPECT_EQ(ch->try_recv(), 3);
}

// A channel that never had a Sender attached is not closed: recv_for waits, reports Timeout and
// leaves out empty.
TEST(Channel, TimesOutWhenEmpty) {
  Channel<int> ch;
  std::optional<int> out;
  EXPECT_EQ(ch.recv_for(out, std::chrono::milliseconds(5)), Channel<int>::RecvStatus::Timeout);
  EXPECT_FALSE(out.has_value());
}

}  // namespace
}  // namespace tavo
