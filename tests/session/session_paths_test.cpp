/*
 * Checks how a session's on-disk location is derived and prepared: the project key made from a
 * working directory, the file layout under home/.tavo/projects/<key>/<session id>, init_session
 * creating the directory and empty files while refusing anything that is not a regular file, and
 * the shape of generated session ids. Everything is created inside a TempDir, so each test starts
 * from nothing.
 */
#include "session/session_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/file_io.h"
#include "session/session_id.h"
#include "temp_dir.h"
#include "re2/re2.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The cases pin the rules: separators and dashes already in the path collapse into one dash, while
// every other character outside letters, digits, dot and underscore becomes a dash per character
// that is not collapsed; trailing dashes are dropped, and the root gives an empty key.
TEST(ProjectKey, FollowsTheEncodingRules) {
  struct Case {
    std::string path;
    std::string key;
  } cases[] = {
      {"/home/ann/my project/v1.2_x", "-home-ann-my-project-v1.2_x"},
      {"/srv//data/", "-srv-data"},
      {"/", ""},
      {"/a/b", "-a-b"},
      {"a/b", "-a-b"},              // relative path: same key
      {"/a b", "-a-b"},
      {"/a  b", "-a--b"},           // dashes made from other characters are not collapsed
      {"/a-/b", "-a-b"},            // dashes next to separators are
      {"/a---b", "-a-b"},           // repeated collapsing
      {"/tmp/\xC3\xBC", "-tmp"},    // non-ASCII character, then trailing dashes removed
      {"/x/", "-x"},
      {"/x/\xC3\xBCy", "-x--y"},    // one dash per character, not per byte
      {"/bad\xFFname", "-bad-name"},  // invalid byte becomes U+FFFD, then one dash
      {"/a\xE2\x82" "b", "-a-b"},      // a cut sequence is one U+FFFD, so one dash
      {"//lead", "--lead"},  // one leading slash removed; the dash from the second is kept
  };
  for (const auto& c : cases) EXPECT_EQ(encode_project_dir(c.path), c.key) << c.path;
}

// session_paths only joins paths and creates nothing; every file name sits directly in
// session_dir.
TEST(SessionPaths, JoinsHomeProjectKeyAndSessionId) {
  const SessionPaths p = session_paths("/h", "/w/x", "20240101-000000-abcd");
  EXPECT_EQ(p.project_dir, fs::path("/h/.tavo/projects/-w-x"));
  EXPECT_EQ(p.session_dir, fs::path("/h/.tavo/projects/-w-x/20240101-000000-abcd"));
  EXPECT_EQ(p.conversation, p.session_dir / "conversation.jsonl");
  EXPECT_EQ(p.events, p.session_dir / "events.jsonl");
  EXPECT_EQ(p.summary, p.session_dir / "summary.txt");
  EXPECT_EQ(p.plan, p.session_dir / "plan.md");
  EXPECT_EQ(p.plan_draft, p.session_dir / "plan.draft");
  EXPECT_EQ(p.stats, p.session_dir / "stats.json");
}

TEST(SessionPaths, NamedSessionIsUsedUnchanged) {
  // A name keeps characters the project key would replace.
  const SessionPaths p = session_paths("/h", "/w", "my session:1");
  EXPECT_EQ(p.session_dir.filename(), fs::path("my session:1"));
}

// The root's key is empty, so the key level drops out and the session directory sits directly
// under projects.
TEST(SessionPaths, RootWorkingDirectoryPutsSessionsInTheSessionRoot) {
  const SessionPaths p = session_paths("/h", "/", "s1");
  EXPECT_EQ(p.session_dir, fs::path("/h/.tavo/projects/s1"));
}

// Only the five files other than stats.json are made, each with size 0; stats.json stays absent.
TEST(InitSession, CreatesDirectoryAndFiveEmptyFilesButNotStats) {
  TempDir tmp;
  const SessionPaths p = session_paths(tmp.path(), "/work/proj", "s1");
  ASSERT_TRUE(init_session(p).ok());
  for (const fs::path& f : {p.conversation, p.events, p.summary, p.plan, p.plan_draft}) {
    ASSERT_TRUE(fs::is_regular_file(f)) << f;
    EXPECT_EQ(fs::file_size(f), 0u) << f;
  }
  EXPECT_FALSE(fs::exists(p.stats));
}

// A second init_session on a live session must not truncate: files that already hold data keep it.
TEST(InitSession, LeavesExistingFilesUntouched) {
  TempDir tmp;
  const SessionPaths p = session_paths(tmp.path(), "/work/proj", "s1");
  ASSERT_TRUE(init_session(p).ok());
  ASSERT_TRUE(write_file_atomic(p.conversation, "{\"content\":\"hi\",\"role\":\"user\"}\n").ok());
  ASSERT_TRUE(write_file_atomic(p.plan, "# plan\n").ok());
  ASSERT_TRUE(init_session(p).ok());
  EXPECT_EQ(read_file(p.conversation).value(), "{\"content\":\"hi\",\"role\":\"user\"}\n");
  EXPECT_EQ(read_file(p.plan).value(), "# plan\n");
}

TEST(InitSession, ReturnsTheDirectoryCreationError) {
  TempDir tmp;
  // A regular file where a directory must go: creation fails even for root.
  std::ofstream(tmp.path() / "home") << "x";
  const SessionPaths p = session_paths(tmp.path() / "home", "/w", "s1");
  auto result = init_session(p);
  ASSERT_FALSE(result.ok());
  // The error text has to name the path that could not be made a directory.
  EXPECT_NE(result.error().find("home"), std::string::npos) << result.error();
}

// Each of the six files in turn is a FIFO, a symbolic link to a file outside, a link
// to nowhere, or a directory: init_session ends at once with an error naming the file,
// and the outside file is neither cut nor written.
TEST(InitSession, RefusesWhatIsNotARegularFile) {
  TempDir tmp;
  const fs::path outside = tmp.path() / "outside.txt";
  const std::string precious = "line one\nhalf a li";
  // All six names are checked, including stats.json, which init_session does not create, so a
  // non-regular stats.json is refused as well.
  const auto names = {"conversation.jsonl", "events.jsonl", "summary.txt", "plan.md", "plan.draft", "stats.json"};
  enum class Kind { Fifo, Link, DanglingLink, Directory };
  for (const char* name : names) {
    for (Kind kind : {Kind::Fifo, Kind::Link, Kind::DanglingLink, Kind::Directory}) {
      SCOPED_TRACE(std::string(name) + " kind " + std::to_string(static_cast<int>(kind)));
      const SessionPaths paths = session_paths(tmp.path() / "home", "/w", "s");
      // Each pass starts from an empty session directory and a fresh copy of the outside file, so
      // one case cannot leave behind something that hides the next.
      fs::remove_all(paths.session_dir);
      fs::remove(outside);
      std::ofstream(outside, std::ios::binary) << precious;
      fs::create_directories(paths.session_dir);
      const fs::path file = paths.session_dir / name;
      // Every kind except a directory reports this text; a directory gives the system's own
      // message.
      std::string reason = "not a regular file";
      switch (kind) {
        case Kind::Fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
        case Kind::Link: fs::create_symlink(outside, file); break;
        // The link points at a path that must still not exist afterwards, so creating the file
        // through the link would fail the test.
        case Kind::DanglingLink: fs::create_symlink(tmp.path() / "nowhere", file); break;
        case Kind::Directory: fs::create_directory(file); reason = "Is a directory"; break;
      }
      auto result = init_session(paths);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "cannot open " + file.string() + ": " + reason);
      // The content ends without a newline, so truncating it or appending to it through the link
      // would change it.
      EXPECT_EQ(read_file(outside).value(), precious);
      EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
    }
  }
}

TEST(InitSession, CreatedFilesHonourTheUmask) {
  TempDir tmp;
  // Mask 027 clears group write and every bit for others; the created file is expected to come out
  // as 0640.
  const mode_t old = ::umask(027);
  const SessionPaths p = session_paths(tmp.path(), "/w", "s1");
  ASSERT_TRUE(init_session(p).ok());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(p.events.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// An id is the date, the time, and then the low 16 bits of the sub-second nanoseconds as four
// lower-case hex digits: 0x1234abcd keeps abcd, and 65536 wraps to 0000.
TEST(SessionId, FormatFromOneInstant) {
  using namespace std::chrono;
  struct Case {
    sys_seconds seconds;
    nanoseconds sub;
    std::string id;
  } cases[] = {
      {sys_days{2024y / 3 / 9} + 7h + 5min + 2s, nanoseconds(0), "20240309-070502-0000"},
      {sys_days{2024y / 12 / 31} + 23h + 59min + 59s, nanoseconds(0x1234abcd), "20241231-235959-abcd"},
      {sys_days{1999y / 1 / 1}, nanoseconds(65535), "19990101-000000-ffff"},
      {sys_days{1999y / 1 / 1}, nanoseconds(65536), "19990101-000000-0000"},  // only the low 16 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_session_id(system_clock::time_point(c.seconds) + duration_cast<system_clock::duration>(c.sub)),
              c.id);
  }
}

// Before the epoch the hex part is 0000, even with half a second present.
TEST(SessionId, BeforeTheEpochTheClockDigitsAreZero) {
  using namespace std::chrono;
  const auto when = system_clock::time_point(sys_days{1969y / 12 / 31} + 23h + 59min + 59s) + milliseconds(500);
  EXPECT_EQ(format_session_id(when), "19691231-235959-0000");
}

// The exact lower-case prefix sub_ followed by the id shape is accepted, and so is sub_-0000; a
// missing or miscased prefix, upper-case hex, wrong digit counts, an underscore for a dash or a
// non-digit are rejected.
TEST(SessionId, SubAgentIdsAreRecognised) {
  EXPECT_TRUE(is_sub_agent_session_id(new_sub_agent_session_id()));
  EXPECT_TRUE(is_sub_agent_session_id("sub_20240101-120000-abcd"));
  EXPECT_TRUE(is_sub_agent_session_id("sub_-0000"));
  for (const char* name : {"20240101-120000-abcd", "sub_", "sub_task", "sub_20240101-120000-ABCD",
                           "sub_20240101-120000-abcde", "sub_2024010-120000-abcd", "sub_20240101_120000-abcd",
                           "sub_20240101-12000x-abcd", "xsub_20240101-120000-abcd", "Sub_20240101-120000-abcd"}) {
    EXPECT_FALSE(is_sub_agent_session_id(name)) << name;
  }
}

TEST(SessionId, NewIdsHaveTheShape) {
  // New ids have the same shape as format_session_id output, and sub-agent ids are that shape
  // after sub_.
  const RE2 shape("[0-9]{8}-[0-9]{6}-[0-9a-f]{4}");
  EXPECT_TRUE(RE2::FullMatch(new_session_id(), shape));
  const std::string sub = new_sub_agent_session_id();
  ASSERT_EQ(sub.rfind("sub_", 0), 0u) << sub;
  EXPECT_TRUE(RE2::FullMatch(sub.substr(4), shape)) << sub;
}

}  // namespace
}  // namespace tavo
