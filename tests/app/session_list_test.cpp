/*
 * Tests format_session_list, which prints SessionRow values as a table of name, UTC modification
 * time to the minute and a preview, newest first. It also tests read_session_rows, which scans a
 * project directory and builds one row per session directory. The row helper builds inputs, and
 * header rebuilds the expected first line: the name column is 41 characters wide and the time
 * column 17.
 */
#include "app/session_list.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../config/test_env.h"

namespace tavo {
namespace {

using test_env::ScratchDir;
using test_env::write_text;
using ::testing::HasSubstr;

// The SessionRow fields are filled in this order: name, preview, seconds, nanoseconds.
SessionRow row(std::string name, std::int64_t seconds, std::int64_t nanos = 0,
               std::string preview = "") {
  return SessionRow{std::move(name), std::move(preview), seconds, nanos};
}

// "NAME" plus 37 spaces is 41 characters. "MODIFIED" plus 9 spaces is 17, which is the
// 16-character time plus one separating space.
std::string header() { return std::string("NAME") + std::string(37, ' ') + "MODIFIED" +
                              std::string(9, ' ') + "PREVIEW\n"; }

TEST(FormatSessionList, EmptyListSaysSo) {
  EXPECT_EQ(format_session_list({}), "No sessions found.\n");
}

// "abc" plus 38 spaces fills the 41-character column. The seconds of the time are dropped, so
// :59:59 prints as :59.
TEST(FormatSessionList, ColumnsAndUtcTime) {
  // 2024-02-29 23:59:59 UTC
  const std::string out = format_session_list({row("abc", 1709251199, 0, "fix the parser")});
  EXPECT_EQ(out, header() + "abc" + std::string(38, ' ') + "2024-02-29 23:59 fix the parser\n");
}

// Rows are ordered by seconds and then by nanoseconds, newest first. The two rows at (200, 5) stay
// in their input order.
TEST(FormatSessionList, NewestFirstStableOnTies) {
  const std::string out = format_session_list({
      row("old", 100), row("tie-a", 200, 5), row("newest", 200, 9), row("tie-b", 200, 5),
  });
  const auto pos = [&](const std::string& name) { return out.find("\n" + name + " "); };
  EXPECT_LT(pos("newest"), pos("tie-a"));
  EXPECT_LT(pos("tie-a"), pos("tie-b"));
  EXPECT_LT(pos("tie-b"), pos("old"));
}

// The 45-character name is longer than the column; it is kept whole and followed by one space. The
// second name has three UTF-8 characters, so 38 spaces in all bring it to 41.
TEST(FormatSessionList, LongNamesAreKeptAndPaddingCountsCharacters) {
  const std::string long_name(45, 'n');
  const std::string out =
      format_session_list({row(long_name, 0), row("\xc3\xa9t\xc3\xa9", 0)});
  EXPECT_THAT(out, HasSubstr("\n" + long_name + " 1970-01-01 00:00 \n"));
  // Three characters, five bytes: padded with 37 spaces, not 35.
  EXPECT_THAT(out, HasSubstr("\n\xc3\xa9t\xc3\xa9" + std::string(37, ' ') + " 1970-01-01"));
}

// Up to 60 bytes of preview are shown unchanged. A longer preview is cut to 57 bytes plus "...",
// moved back to a character boundary if needed: 57 bytes would split the 29th two-byte character,
// so 28 are kept.
TEST(FormatSessionList, PreviewCutAtCharacterBoundary) {
  const struct {
    std::string preview;
    std::string shown;
  } cases[] = {
      {std::string(60, 'a'), std::string(60, 'a')},
      {std::string(61, 'a'), std::string(57, 'a') + "..."},
      // 35 two-byte characters (70 bytes): cut back from 57 to 56.
      {[] {
         std::string s;
         for (int i = 0; i < 35; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 28; ++i) s += "\xc3\xa9";
         return s + "...";
       }()},
  };
  for (const auto& c : cases) {
    const std::string out = format_session_list({row("s", 0, 0, c.preview)});
    EXPECT_THAT(out, ::testing::EndsWith(" 1970-01-01 00:00 " + c.shown + "\n"));
  }
}

class ProjectDir : public ::testing::Test {
 protected:
  std::filesystem::path project() const { return dir_.path() / "project"; }
  // AT_SYMLINK_NOFOLLOW sets the time on a symlink itself rather than on its target.
  static void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  ScratchDir dir_;
};

// A missing project directory is not an error; it simply yields no rows.
TEST_F(ProjectDir, MissingDirectoryHasNoRows) {
  auto rows = read_session_rows(project());
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_TRUE(rows.value().empty());
}

TEST_F(ProjectDir, NotADirectoryIsAnError) {
  write_text(project(), "file");
  EXPECT_FALSE(read_session_rows(project()).ok());
}

// s2 at 3000 comes before link at 2000, which comes before s1 at 1000. s3's time is never set. The
// preview is the first non-blank line, trimmed of spaces, or empty when there is no summary or the
// summary is not valid UTF-8. The symlink to a directory counts as a session, and the plain file
// does not.
TEST_F(ProjectDir, RowsForDirectoriesWithPreviewAndTime) {
  write_text(project() / "s1" / "summary.txt", "\n   \n  First real line  \nsecond\n");
  std::filesystem::create_directories(project() / "s2");
  write_text(project() / "s3" / "summary.txt", "\xff bad utf8\n");
  write_text(project() / "stray.txt", "not a session");
  std::filesystem::create_directories(dir_.path() / "target");
  std::filesystem::create_directory_symlink(dir_.path() / "target", project() / "link");
  set_mtime(project() / "s1", 1000);
  set_mtime(project() / "s2", 3000);
  set_mtime(project() / "link", 2000);  // the link's own time counts

  auto rows = read_session_rows(project());
  ASSERT_TRUE(rows.ok()) << rows.error();
  std::map<std::string, SessionRow> by_name;
  for (const auto& r : rows.value()) by_name[r.name] = r;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["s1"].preview, "First real line");
  EXPECT_EQ(by_name["s1"].modified_seconds, 1000);
  EXPECT_EQ(by_name["s2"].preview, "");
  EXPECT_EQ(by_name["s3"].preview, "");
  EXPECT_EQ(by_name["link"].modified_seconds, 2000);

  const std::string out = format_session_list(rows.value());
  EXPECT_LT(out.find("\ns2 "), out.find("\nlink "));
  EXPECT_LT(out.find("\nlink "), out.find("\ns1 "));
}

}  // namespace
}  // namespace tavo
