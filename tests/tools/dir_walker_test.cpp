/*
 * Checks walk_files and walk_directory against two external references. Ripgrep's file list must
 * equal the walk exactly, order included, and git check-ignore fixes which non-hidden files should
 * remain. Each test owns a PrivateHome and a TempTree, and the global git config and ignore files
 * written into that home are the ones the walk picks up. Fixed trees cover gitignore syntax,
 * nested and parent ignore files, .ignore precedence, global excludes and root forms. A
 * parameterised test builds 40 random trees from seeds.
 */
#include "tools/dir_walker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "search_fixture.h"

namespace tavo {
namespace {

using search_test::PrivateHome;
using search_test::run_command;
using search_test::shell_quote;
using search_test::split_lines;
using search_test::TempTree;

std::vector<std::string> ripgrep_files(const std::string& root) {
  // Runs on one thread (-j1) so the listing order is stable. Paths start with root exactly as
  // passed, matching walk_files, and stderr is discarded.
  return split_lines(run_command("rg -j1 --files " + shell_quote(root) + " 2>/dev/null"));
}

// Output, including stderr, is captured and thrown away.
void git_init(const std::string& dir) { run_command("git init -q " + shell_quote(dir) + " 2>&1"); }

// Paths below `root` (without "root/").
std::vector<std::string> relative_to(const std::string& root, const std::vector<std::string>& paths) {
  // Every path must begin with root plus '/'. For example, root "/t/repo" and "/t/repo/sub/a.txt"
  // give "sub/a.txt".
  std::vector<std::string> out;
  for (const std::string& path : paths) out.push_back(path.substr(root.size() + 1));
  return out;
}

// True when the first component, or any later one, starts with '.', for example ".hiddendir/f.txt"
// or "sub/.gitignore".
bool has_hidden_component(const std::string& rel) {
  return rel.starts_with('.') || rel.find("/.") != std::string::npos;
}

// The regular files git does not ignore, hidden paths left out.
std::set<std::string> git_visible_files(const std::string& repo) {
  // find prints "./"-prefixed paths and skips .git, and substr(2) strips the prefix. Hidden paths
  // are dropped because the walk omits them while git lists them.
  std::vector<std::string> all =
      split_lines(run_command("cd " + shell_quote(repo) + " && find . -path ./.git -prune -o -type f -print"));
  std::string input;
  std::set<std::string> candidates;
  for (std::string& path : all) {
    path = path.substr(2);
    if (has_hidden_component(path)) continue;
    candidates.insert(path);
    input += path + "\n";
  }
  // The candidate list is fed through stdin from a scratch file. Every path check-ignore prints is
  // ignored and removed from the set, and --no-index keeps the index out of the decision.
  TempTree scratch;
  scratch.file("list", input);
  const auto ignored = split_lines(run_command("cd " + shell_quote(repo) + " && git check-ignore --no-index --stdin < " +
                                               shell_quote(scratch.path("list")) + " 2>/dev/null"));
  for (const std::string& path : ignored) candidates.erase(path);
  return candidates;
}

std::set<std::string> without_hidden(const std::vector<std::string>& rels) {
  std::set<std::string> out;
  for (const std::string& rel : rels) {
    if (!has_hidden_component(rel)) out.insert(rel);
  }
  return out;
}

// home_ is the place the tests write global git config and ignore files; tree_ holds the trees
// being walked.
class DirWalkerTest : public testing::Test {
 protected:
  PrivateHome home_;
  TempTree tree_;
};

TEST_F(DirWalkerTest, HonoursIgnoreFilesLikeRipgrepAndGit) {
  const std::string repo = tree_.path("repo");
  tree_.dir("repo");
  git_init(repo);
  tree_.file("repo/.gitignore",
             "# build output\n*.log\n!keep.log\n/build/\nnode_modules/\ndocs/*.tmp\n**/cache\nsecret[0-9].txt\n"
             "\\#hash.txt\n\\!bang.txt\ntrailing.txt   \n");
  tree_.file("repo/.git/info/exclude", "excluded.txt\n");
  tree_.file("repo/a.txt");
  tree_.file("repo/b.log");
  tree_.file("repo/keep.log");
  tree_.file("repo/secret1.txt");
  tree_.file("repo/secretX.txt");
  tree_.file("repo/#hash.txt");
  tree_.file("repo/!bang.txt");
  tree_.file("repo/trailing.txt");
  tree_.file("repo/excluded.txt");
  tree_.file("repo/build/x.txt");
  tree_.file("repo/sub/build/y.dat");
  // This nested file re-includes b.log and important.txt below sub and ignores its other .txt
  // files.
  tree_.file("repo/sub/.gitignore", "!b.log\n*.txt\n!important.txt\n");
  tree_.file("repo/sub/b.log");
  tree_.file("repo/sub/important.txt");
  tree_.file("repo/sub/other.txt");
  tree_.file("repo/node_modules/m.js");
  // node_modules/ matches only directories, so this plain file stays listed.
  tree_.file("repo/other/node_modules", "a file, not a directory\n");
  tree_.file("repo/docs/a.tmp");
  tree_.file("repo/docs/deeper/b.tmp");
  tree_.file("repo/x/cache/z.txt");
  tree_.file("repo/.hidden.txt");
  tree_.file("repo/.hiddendir/f.txt");
  // Neither symlink appears in the expected set.
  tree_.symlink("a.txt", "repo/link_to_a");
  tree_.symlink("sub", "repo/link_to_sub");

  const std::vector<std::string> walked = walk_files(repo);
  EXPECT_EQ(walked, ripgrep_files(repo));

  const std::vector<std::string> rels = relative_to(repo, walked);
  const std::set<std::string> got(rels.begin(), rels.end());
  EXPECT_EQ(without_hidden(rels), git_visible_files(repo));
  const std::set<std::string> expected = {"a.txt",           "keep.log",          "secretX.txt",
                                          "sub/b.log",       "sub/important.txt", "sub/build/y.dat",
                                          "other/node_modules", "docs/deeper/b.tmp"};
  EXPECT_EQ(got, expected);
}

// Rules from the repository's .gitignore and info/exclude still apply when the walk starts in sub.
// "sub/skip/" is read relative to the repository top, which leaves a.txt and keep/f.txt.
TEST_F(DirWalkerTest, ParentIgnoreFilesApplyToASubdirectoryRoot) {
  const std::string repo = tree_.path("repo");
  tree_.dir("repo");
  git_init(repo);
  tree_.file("repo/.gitignore", "*.log\nsub/skip/\n");
  tree_.file("repo/.git/info/exclude", "excluded.txt\n");
  tree_.file("repo/sub/a.txt");
  tree_.file("repo/sub/a.log");
  tree_.file("repo/sub/excluded.txt");
  tree_.file("repo/sub/skip/f.txt");
  tree_.file("repo/sub/keep/f.txt");

  const std::string root = tree_.path("repo/sub");
  const std::vector<std::string> walked = walk_files(root);
  EXPECT_EQ(walked, ripgrep_files(root));
  const std::vector<std::string> rels = relative_to(root, walked);
  EXPECT_EQ(std::set<std::string>(rels.begin(), rels.end()), (std::set<std::string>{"a.txt", "keep/f.txt"}));
}

// Without git init, .gitignore has no effect, so a.log stays, while .ignore still removes b.tmp.
TEST_F(DirWalkerTest, GitIgnoreNeedsARepositoryButDotIgnoreDoesNot) {
  const std::string plain = tree_.path("plain");
  tree_.file("plain/.gitignore", "*.log\n");
  tree_.file("plain/.ignore", "*.tmp\n");
  tree_.file("plain/a.log");
  tree_.file("plain/b.tmp");
  tree_.file("plain/c.txt");
  const std::vector<std::string> walked = walk_files(plain);
  EXPECT_EQ(walked, ripgrep_files(plain));
  const std::vector<std::string> rels = relative_to(plain, walked);
  EXPECT_EQ(std::set<std::string>(rels.begin(), rels.end()), (std::set<std::string>{"a.log", "c.txt"}));
}

// At each level .ignore wins: "!wanted.log" beats "*.log", and "!y.txt" in sub beats
// sub/.gitignore. other.log and z.txt stay ignored.
TEST_F(DirWalkerTest, DotIgnoreOutranksGitIgnore) {
  const std::string repo = tree_.path("repo");
  tree_.dir("repo");
  git_init(repo);
  tree_.file("repo/.gitignore", "*.log\nz.txt\n");
  tree_.file("repo/.ignore", "!wanted.log\n");
  tree_.file("repo/sub/.ignore", "z.txt\n!y.txt\n");
  tree_.file("repo/sub/.gitignore", "y.txt\n");
  tree_.file("repo/wanted.log");
  tree_.file("repo/other.log");
  tree_.file("repo/sub/y.txt");
  tree_.file("repo/sub/z.txt");
  const std::vector<std::string> walked = walk_files(repo);
  EXPECT_EQ(walked, ripgrep_files(repo));
  const std::vector<std::string> rels = relative_to(repo, walked);
  EXPECT_EQ(std::set<std::string>(rels.begin(), rels.end()), (std::set<std::string>{"wanted.log", "sub/y.txt"}));
}

TEST_F(DirWalkerTest, GlobalIgnoreFileFromGitConfigOrDefaultPlace) {
  const std::string repo = tree_.path("repo");
  tree_.dir("repo");
  git_init(repo);
  tree_.file("repo/a.bak");
  tree_.file("repo/b.swp");
  tree_.file("repo/c.txt");
  const TempTree& home = home_.tree();

  // The default place.
  home.file(".config/git/ignore", "*.swp\n");
  EXPECT_EQ(walk_files(repo), ripgrep_files(repo));
  // The default global file removes b.swp, leaving a.bak and c.txt.
  EXPECT_EQ(relative_to(repo, walk_files(repo)).size(), 2u);

  // core.excludesFile wins over the default place, with "~/" meaning the home.
  home.file(".gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = ~/myignore\n");
  home.file("myignore", "*.bak\n");
  std::vector<std::string> walked = walk_files(repo);
  EXPECT_EQ(walked, ripgrep_files(repo));
  std::vector<std::string> rels = relative_to(repo, walked);
  EXPECT_EQ(std::set<std::string>(rels.begin(), rels.end()), (std::set<std::string>{"b.swp", "c.txt"}));

  // Quoted values with a comment after them, as git reads them.
  home.file(".gitconfig", "[core] excludesfile = \"~/my ignore\" ; the editor's files\n");
  home.file("my ignore", "*.txt\n");
  walked = walk_files(repo);
  rels = relative_to(repo, walked);
  EXPECT_EQ(without_hidden(rels), git_visible_files(repo));
  EXPECT_EQ(std::set<std::string>(rels.begin(), rels.end()), (std::set<std::string>{"a.bak", "b.swp"}));

  // Outside a git repository the global file does not apply.
  tree_.file("plain/a.bak");
  // plain has no .git, so only the file itself is expected.
  EXPECT_EQ(relative_to(tree_.path("plain"), walk_files(tree_.path("plain"))), std::vector<std::string>{"a.bak"});
}

TEST_F(DirWalkerTest, RootForms) {
  tree_.file("d/f.txt");
  tree_.file("d/.h");
  // A file root yields just that file, even when hidden.
  EXPECT_EQ(walk_files(tree_.path("d/.h")), std::vector<std::string>{tree_.path("d/.h")});
  // A trailing '/' does not double the separator.
  EXPECT_EQ(walk_files(tree_.path("d") + "/"), std::vector<std::string>{tree_.path("d/f.txt")});
  // A missing root yields nothing.
  EXPECT_TRUE(walk_files(tree_.path("missing")).empty());
  // A hidden root directory is walked.
  tree_.file(".hid/g.txt");
  EXPECT_EQ(walk_files(tree_.path(".hid")), std::vector<std::string>{tree_.path(".hid/g.txt")});
}

TEST_F(DirWalkerTest, ReportsEntryKindsAndDepthsAndStopsOnRequest) {
  tree_.file("r/a/b.txt");
  tree_.symlink("a", "r/link");
  ::mkfifo(tree_.path("r/pipe").c_str(), 0600);
  std::vector<std::pair<std::string, EntryKind>> seen;
  // The walk does not follow the symlink, so only one b.txt is seen, two levels below the root.
  walk_directory(tree_.path("r"), [&](const WalkEntry& entry) {
    seen.emplace_back(std::string(entry.path).substr(tree_.path("r").size()), entry.kind);
    if (entry.path.ends_with("b.txt")) {
      EXPECT_EQ(entry.depth, 2u);
    }
    return true;
  });
  // The root is reported first; only the children, whose order is not fixed, are sorted.
  std::sort(seen.begin() + 1, seen.end());
  const std::vector<std::pair<std::string, EntryKind>> expected = {{"", EntryKind::Directory},
                                                                   {"/a", EntryKind::Directory},
                                                                   {"/a/b.txt", EntryKind::File},
                                                                   {"/link", EntryKind::Symlink},
                                                                   {"/pipe", EntryKind::Other}};
  EXPECT_EQ(seen, expected);

  std::size_t visited = 0;
  // The second callback returns false (2 < 2), and visited stays 2, which proves the walk stopped.
  walk_directory(tree_.path("r"), [&](const WalkEntry&) { return ++visited < 2; });
  EXPECT_EQ(visited, 2u);
}

// Random trees with random ignore rules, checked against both oracles.
class RandomTreeTest : public testing::TestWithParam<unsigned> {
 protected:
  PrivateHome home_;
  TempTree tree_;
};

// The seed drives the random choices. Odd seeds write no .ignore files, and only then is git,
// which does not read them, also compared.
TEST_P(RandomTreeTest, AgreesWithRipgrepAndGit) {
  std::mt19937 rng(GetParam());
  // Picks uniformly with replacement; the pool must be nonempty.
  auto pick = [&](const auto& pool) { return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)]; };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  const std::vector<std::string> dir_names = {"src", "lib", "build", "docs", "cache", "tmp", "deep", "a", "b", ".hid", "node"};
  const std::vector<std::string> file_names = {"a.txt", "b.log", "keep.log", "x.o", "important.o", "c.txt", "r.md",
                                               "xay", "anchored.txt", "n.tmp", ".h.txt", "#x", "q.md"};
  const std::vector<std::string> rules = {
      "*.log", "!keep.log", "/build/", "build", "docs/*.tmp", "**/cache", "a/**/c.txt", "*.o", "!important.o",
      "tmp/", "[abc].txt", "?.md", "x*y", "/anchored.txt", "deep/**", "node/", "*.txt", "!a.txt", "src/", "!src/",
      "lib/*.md", "# comment", "", "\\#x", "r.md  ", "c.txt/", "!*.o", "b/", "!b/", "*.[ot]*", "[!a-m]*.md"};
  const bool with_dot_ignore = GetParam() % 2 == 0;

  const std::string repo = tree_.path("repo");
  tree_.dir("repo");
  git_init(repo);
  std::vector<std::string> dirs = {""};
  // Eight tries; a path with three '/' is dropped, so trees stay at most three levels deep. The
  // same directory can appear twice, which rewrites its files.
  for (int i = 0; i < 8; ++i) {
    const std::string parent = pick(dirs);
    const std::string dir = parent.empty() ? pick(dir_names) : parent + "/" + pick(dir_names);
    if (std::count(dir.begin(), dir.end(), '/') < 3) dirs.push_back(dir);
  }
  for (const std::string& dir : dirs) {
    const std::string prefix = dir.empty() ? "repo/" : "repo/" + dir + "/";
    for (int i = 0; i < 4; ++i) tree_.file(prefix + pick(file_names));
    auto rule_text = [&] {
      std::string text;
      // Each ignore file gets one to four rules, possibly repeated.
      const int lines = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < lines; ++i) text += pick(rules) + "\n";
      return text;
    };
    if (chance(0.5)) tree_.file(prefix + ".gitignore", rule_text());
    if (with_dot_ignore && chance(0.3)) tree_.file(prefix + ".ignore", rule_text());
    // "up" points back to the parent, making a cycle the walk must not loop through.
    if (chance(0.15)) tree_.symlink("../", prefix + "up");
  }
  if (chance(0.4)) tree_.file("repo/.git/info/exclude", pick(rules) + "\n" + pick(rules) + "\n");
  // The global ignore file lives in the private home.
  if (chance(0.4)) home_.tree().file(".config/git/ignore", "*.tmp\nxay\n");

  const std::vector<std::string> walked = walk_files(repo);
  ASSERT_EQ(walked, ripgrep_files(repo));
  if (!with_dot_ignore) {
    EXPECT_EQ(without_hidden(relative_to(repo, walked)), git_visible_files(repo));
  }
}

// Range excludes its end, so the seeds run from 1 to 40.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomTreeTest, testing::Range(1u, 41u));

}  // namespace
}  // namespace tavo
