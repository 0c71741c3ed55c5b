/*
 * Tests how tool paths are handled: lexical normalization, resolving a path against the workspace
 * root, containment by whole components, and the write policy. check_write_target and
 * check_write_inside_workspace resolve symbolic links and refuse real locations outside the
 * workspace, allowing only the configured plan draft. write_file_confined then takes the checked
 * target and writes it. The last tests show that the write does not just trust the earlier check:
 * a link swapped in afterwards still makes it fail.
 */
#include "tools/workspace_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_workspace.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using testing_support::TempWorkspace;

TEST(NormalizePathLexically, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Extra ".." at the root stays at "/", a leading ".." of a relative path is kept, and a path
  // that cancels out fully becomes ".".
  std::vector<Case> cases = {
      {"/w/a/../b", "/w/b"},      {"/w/./a/./b", "/w/a/b"}, {"/a/../../..", "/"},
      {"/w//a///b/", "/w/a/b"},   {"/", "/"},               {"/..", "/"},
      {"a/./b/../c", "a/c"},      {"../x", "../x"},         {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path_lexically(c.in), c.out) << c.in;
}

TEST(ResolveToolPath, Table) {
  struct Case {
    std::string root;
    std::string path;
    std::string out;
  };
  // Resolving only joins the path to the root and normalizes it, so "a/../../etc/passwd" leaves
  // the root. An absolute path ignores the root entirely. Keeping writes inside the root is the
  // job of the write policy below.
  std::vector<Case> cases = {
      {"/w", "a/../../etc/passwd", "/etc/passwd"},
      {"/w", "src/./main.c", "/w/src/main.c"},
      {"/w/", "b", "/w/b"},
      {"/w", "/abs/./x/../y", "/abs/y"},
      {"/w", "../../..", "/"},
      {"/w", ".", "/w"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_tool_path(c.root, c.path);
    ASSERT_TRUE(resolved.ok()) << c.path;
    EXPECT_EQ(resolved.value(), c.out) << c.path;
  }
  auto empty = resolve_tool_path("/w", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Error: no path provided");
}

TEST(PathIsWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_lies_within("/w/project/a", "/w/project"));
  EXPECT_TRUE(path_lies_within("/w/project", "/w/project"));
  // "/w/project2" shares its first characters with "/w/project" but not a whole component, so a
  // plain string-prefix test would wrongly accept it.
  EXPECT_FALSE(path_lies_within("/w/project2/a", "/w/project"));
  EXPECT_FALSE(path_lies_within("/w", "/w/project"));
  EXPECT_TRUE(path_lies_within("/anything", "/"));
}

class WritePolicyTest : public ::testing::Test {
 protected:
  std::string root() const { return ws_.root().string(); }
  // Builds the expected refusal message. The path it names is the real location after links are
  // followed, not the path that was asked for.
  std::string blocked(const fs::path& shown) const {
    return "Error: write blocked by file safety policy (path outside workspace: " + shown.string() + ")";
  }
  TempWorkspace ws_;
};

TEST_F(WritePolicyTest, PathsInsideTheWorkspaceAreAllowed) {
  ws_.write("existing.txt", "x");
  fs::create_directories(ws_.root() / "inner");
  fs::create_symlink(ws_.root() / "inner", ws_.root() / "alias");
  // An existing file, a new file, new nested directories and a link to a directory inside the
  // workspace are all allowed.
  for (std::string target : {"existing.txt", "new.txt", "sub/dir/new.txt", "alias/new.txt"}) {
    auto checked = check_write_target(root(), "", root() + "/" + target);
    EXPECT_TRUE(checked.ok()) << target << ": " << (checked.ok() ? "" : checked.error());
  }
  auto through_alias = check_write_target(root(), "", root() + "/alias/new.txt");
  ASSERT_TRUE(through_alias.ok());
  // The checked target carries the real path, so the write lands in "inner" and not in the path
  // through the link.
  EXPECT_EQ(through_alias->path, root() + "/inner/new.txt");
}

TEST_F(WritePolicyTest, PathsOutsideAreBlockedNamingTheRealLocation) {
  // A sibling whose name merely starts like the root.
  fs::create_directories(ws_.root().string() + "2");
  std::string sibling = root() + "2/f.txt";
  auto result = check_write_inside_workspace(root(), sibling);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), blocked(sibling));

  auto etc = check_write_inside_workspace(root(), "/etc/passwd");
  ASSERT_FALSE(etc.ok());
  EXPECT_EQ(etc.error(), blocked("/etc/passwd"));
}

TEST_F(WritePolicyTest, SymbolicLinksOutOfTheWorkspaceAreBlocked) {
  ws_.write(ws_.outside() / "target.txt", "secret");
  fs::create_symlink(ws_.outside() / "target.txt", ws_.root() / "file_link");
  fs::create_symlink(ws_.outside() / "missing.txt", ws_.root() / "dangling");
  fs::create_symlink(ws_.outside(), ws_.root() / "dir_link");
  fs::create_symlink(ws_.root() / "loop_b", ws_.root() / "loop_a");
  fs::create_symlink(ws_.root() / "loop_a", ws_.root() / "loop_b");
  struct Case {
    std::string name;
    std::string target;
    std::string shown;
  };
  // A loop of links cannot be resolved, so the refusal names the link as it was given. Every other
  // case names the outside location the link leads to, with any missing directories below it added
  // on.
  std::vector<Case> cases = {
      {"link to an outside file", "file_link", (ws_.outside() / "target.txt").string()},
      {"dangling link to an outside path", "dangling", (ws_.outside() / "missing.txt").string()},
      {"new file below a linked directory", "dir_link/new.txt", (ws_.outside() / "new.txt").string()},
      {"missing directories below a linked directory", "dir_link/a/b/new.txt",
       (ws_.outside() / "a/b/new.txt").string()},
      {"loop of links", "loop_a", root() + "/loop_a"},
  };
  for (const auto& c : cases) {
    auto result = check_write_inside_workspace(root(), root() + "/" + c.target);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), blocked(c.shown)) << c.name;
  }
}

TEST_F(WritePolicyTest, DanglingLinkInsideTheWorkspaceResolvesToItsTarget) {
  fs::create_symlink(ws_.root() / "later.txt", ws_.root() / "pending");
  // A dangling link whose target lies inside the workspace is allowed, and the write goes to that
  // target.
  auto checked = check_write_target(root(), "", root() + "/pending");
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked->path, root() + "/later.txt");
}

TEST_F(WritePolicyTest, ThePlanDraftIsTheOneAllowedPathOutside) {
  fs::path session = ws_.outside() / "session";
  fs::create_directories(session);
  std::string draft = (session / "plan.draft").string();
  // Only the exact draft path is allowed outside, and its base is "/" rather than the workspace
  // root. Another file in the same session directory is still blocked.
  auto allowed = check_write_target(root(), draft, draft);
  ASSERT_TRUE(allowed.ok());
  EXPECT_EQ(allowed->path, draft);
  EXPECT_EQ(allowed->base, "/");
  auto other = check_write_target(root(), draft, (session / "plan.md").string());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), blocked(session / "plan.md"));
  // No plan draft configured: nothing outside is allowed.
  EXPECT_FALSE(check_write_target(root(), "", draft).ok());
}

TEST_F(WritePolicyTest, ConfinedWriteCreatesDirectoriesAndKeepsModes) {
  auto target = check_write_target(root(), "", root() + "/a/b/c.txt");
  ASSERT_TRUE(target.ok());
  // Missing directories a/ and b/ are created, and the result is the number of bytes written:
  // "hello" gives 5.
  auto size = write_file_confined(target.value(), "hello");
  ASSERT_TRUE(size.ok()) << size.error();
  EXPECT_EQ(size.value(), 5u);
  EXPECT_EQ(TempWorkspace::read(ws_.root() / "a/b/c.txt"), "hello");

  fs::path script = ws_.write("run.sh", "old");
  fs::permissions(script, fs::perms::owner_all);
  auto again = check_write_target(root(), "", script.string());
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(write_file_confined(again.value(), "new content").ok());
  EXPECT_EQ(TempWorkspace::read(script), "new content");
  // The existing file keeps its owner-only rwx mode after being rewritten.
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_all);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(ws_.root())) ++entries;
  // Exactly two entries must remain, which proves that no temporary file was left next to run.sh.
  EXPECT_EQ(entries, 2u);  // a/ and run.sh
}

TEST_F(WritePolicyTest, HardLinkedFileIsRewrittenInPlace) {
  fs::path file = ws_.write("shared.txt", "v1");
  fs::create_hard_link(file, ws_.root() / "other_name.txt");
  auto target = check_write_target(root(), "", file.string());
  ASSERT_TRUE(target.ok());
  ASSERT_TRUE(write_file_confined(target.value(), "v2").ok());
  // The second name sees "v2", so the file was rewritten in place. If it had been replaced by a
  // new file, the second name would still read "v1".
  EXPECT_EQ(TempWorkspace::read(ws_.root() / "other_name.txt"), "v2");
}

TEST_F(WritePolicyTest, ConfinedWriteRefusesALinkSwappedInAfterTheCheck) {
  auto target = check_write_target(root(), "", root() + "/sub/f.txt");
  ASSERT_TRUE(target.ok());
  // Between the check and the write, "sub" becomes a link to the outside.
  fs::create_symlink(ws_.outside(), ws_.root() / "sub");
  // The target was checked while "sub" did not exist. The write must refuse it and must not create
  // f.txt outside.
  auto written = write_file_confined(target.value(), "x");
  EXPECT_FALSE(written.ok());
  EXPECT_FALSE(fs::exists(ws_.outside() / "f.txt"));

  // The same for the file itself.
  auto file_target = check_write_target(root(), "", root() + "/g.txt");
  ASSERT_TRUE(file_target.ok());
  fs::create_symlink(ws_.outside() / "g.txt", ws_.root() / "g.txt");
  EXPECT_FALSE(write_file_confined(file_target.value(), "x").ok());
  EXPECT_FALSE(fs::exists(ws_.outside() / "g.txt"));
}

}  // namespace
}  // namespace tavo
