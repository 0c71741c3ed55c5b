#include "sandbox/sandbox_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

namespace tavo {
namespace {

using Strings = std::vector<std::string>;

// Index of `needle` as a contiguous run inside `haystack`, or -1.
long find_run(const Strings& haystack, const Strings& needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  return it == haystack.end() ? -1 : static_cast<long>(it - haystack.begin());
}

bool contains(const Strings& haystack, const Strings& needle) { return find_run(haystack, needle) >= 0; }

// A host with a Debian-like layout: /bin, /sbin, /lib and /lib64 are links into /usr.
SandboxHost debian_host(std::string cwd = "/w") {
  SandboxHost host;
  host.current_dir = std::move(cwd);
  static const std::map<std::string, HostEntry> layout = {
      {"/usr", {HostEntry::Kind::Directory, {}}},      {"/etc", {HostEntry::Kind::Directory, {}}},
      {"/run", {HostEntry::Kind::Directory, {}}},      {"/lib", {HostEntry::Kind::Symlink, "usr/lib"}},
      {"/lib64", {HostEntry::Kind::Symlink, "usr/lib64"}}, {"/bin", {HostEntry::Kind::Symlink, "usr/bin"}},
      {"/sbin", {HostEntry::Kind::Symlink, "usr/sbin"}},
  };
  host.inspect = [](const std::string& path) {
    auto it = layout.find(path);
    return it == layout.end() ? HostEntry{} : it->second;
  };
  return host;
}

SandboxConfig enabled_config() {
  SandboxConfig config;
  config.enabled = true;
  return config;
}

const Strings kArgs = {"tavo", "-i", "--tui"};
constexpr const char* kExe = "/opt/tavo/bin/tavo";

TEST(AbsoluteDir, JoinsRelativeDirectoriesWithoutNormalising) {
  struct Case {
    const char* dir;
    const char* cwd;
    const char* expected;
  };
  const Case cases[] = {
      {"src", "/w", "/w/src"},          {"/abs/dir", "/w", "/abs/dir"}, {"src", "", "src"},
      {"a/../b", "/w", "/w/a/../b"},    {"src", "/", "/src"},           {"x", "/w/", "/w/x"},
      {"./x", "/w", "/w/./x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolute_dir(c.dir, c.cwd), c.expected) << c.dir << " in " << c.cwd;
  }
}

TEST(PathIsWithin, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* dir;
    bool expected;
  };
  const Case cases[] = {
      {"/w", "/w", true},       {"/w/a/b", "/w", true}, {"/wx", "/w", false}, {"/w/", "/w", true},
      {"/w", "/w/", true},      {"/a", "/", true},      {"/", "/w", false},   {"/w", "", false},
      {"/w", "/w/.", true},     {"/w/a", "/w/b/..", true}, {"/w/../x", "/w", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_within(c.path, c.dir), c.expected) << c.path << " within " << c.dir;
  }
}

TEST(ProgramDir, IsTheParentOfTheExecutable) {
  EXPECT_EQ(program_dir("/usr/local/bin/tavo"), "/usr/local/bin");
  EXPECT_EQ(program_dir("/tavo"), "/");
  EXPECT_EQ(program_dir("tavo"), "");
  EXPECT_EQ(program_dir(""), "");
}

TEST(SandboxDataDir, PrefersTavoHomeThenHomeThenTmp) {
  SandboxHost host;
  EXPECT_EQ(sandbox_data_dir(host), "/tmp/.tavo");
  host.home = "/home/u";
  EXPECT_EQ(sandbox_data_dir(host), "/home/u/.tavo");
  host.tavo_home = "/srv/t";
  EXPECT_EQ(sandbox_data_dir(host), "/srv/t");
  host.tavo_home = "";  // set but empty still counts, and is used as it is
  EXPECT_EQ(sandbox_data_dir(host), "");
}

TEST(BwrapCommand, FullCommandForAPlainRun) {
  SandboxHost host = debian_host();
  host.home = "/home/u";
  SandboxConfig config = enabled_config();
  config.allow_network = false;
  const Strings expected = {
      "bwrap",          "--dev",          "/dev",          "--proc",       "/proc",
      "--tmpfs",        "/tmp",           "--ro-bind",     "/opt/tavo/bin", "/opt/tavo/bin",
      "--ro-bind-try",  "/usr",           "/usr",          "--ro-bind-try", "/lib",
      "/lib",           "--ro-bind-try",  "/lib64",        "/lib64",       "--ro-bind-try",
      "/etc",           "/etc",           "--ro-bind-try", "/run",         "/run",
      "--symlink",      "usr/bin",        "/bin",          "--symlink",    "usr/sbin",
      "/sbin",          "--ro-bind",      "/w",            "/w",           "--ro-bind",
      "/home/u",        "/home/u",        "--ro-bind",     "/home/u/.tavo", "/home/u/.tavo",
      "--bind",         "/home/u/.tavo/projects/-w",       "/home/u/.tavo/projects/-w",
      "--bind",         "/home/u/.tavo/history",           "/home/u/.tavo/history",
      "--chdir",        "/w",             "--unshare-user", "--disable-userns", "--cap-drop",
      "ALL",            "--unshare-pid",  "--unshare-ipc", "--unshare-uts", "--unshare-net",
      "--die-with-parent", "--",          kExe,            "-i",           "--tui",
  };
  EXPECT_EQ(bwrap_command(config, host, kExe, kArgs), expected);
}

TEST(NsjailCommand, FullCommandForAPlainRun) {
  SandboxHost host = debian_host();
  host.home = "/home/u";
  const SandboxConfig config = enabled_config();
  const Strings expected = {
      "nsjail",          "--mode",          "execve",          "--keep_env",
      "--bindmount_ro",  "/opt/tavo/bin:/opt/tavo/bin",        "--bindmount_ro", "/usr:/usr",
      "--bindmount_ro",  "/lib:/lib",       "--bindmount_ro",  "/lib64:/lib64",
      "--bindmount_ro",  "/etc:/etc",       "--bindmount_ro",  "/run:/run",
      "--symlink",       "usr/bin:/bin",    "--symlink",       "usr/sbin:/sbin",
      "--bindmount_ro",  "/dev:/dev",       "--tmpfs",    "/tmp",
      "--bindmount_ro",  "/w:/w",           "--bindmount_ro",  "/home/u:/home/u",
      "--bindmount_ro",  "/home/u/.tavo:/home/u/.tavo",
      "--bindmount",     "/home/u/.tavo/projects/-w:/home/u/.tavo/projects/-w",
      "--bindmount",     "/home/u/.tavo/history:/home/u/.tavo/history",
      "--cwd",           "/w",
      "--cgroup_mem_max", "1073741824",     "--cgroup_pids_max", "64",
      "--time_limit",    "600",             "--rlimit_as",     "soft",
      "--rlimit_fsize",  "soft",            "--rlimit_nofile", "soft",
      "--rlimit_cpu",    "soft",            "--disable_proc",  "--disable_clone_newnet",
      "--",              kExe,              "-i",              "--tui",
  };
  EXPECT_EQ(nsjail_command(config, host, kExe, kArgs), expected);
}

TEST(SandboxCommands, RelativeReadDirectoryIsMadeAbsolute) {
  SandboxConfig config = enabled_config();
  config.read_dirs = {"src"};
  const auto bwrap = bwrap_command(config, debian_host(), kExe, kArgs);
  EXPECT_TRUE(contains(bwrap, {"--ro-bind", "/w/src", "/w/src"}));
  const auto nsjail = nsjail_command(config, debian_host(), kExe, kArgs);
  EXPECT_TRUE(contains(nsjail, {"--bindmount_ro", "/w/src:/w/src"}));
  EXPECT_TRUE(contains(nsjail, {"--cwd", "/w/src"}));
}

TEST(SandboxCommands, NsjailWorkingDirectoryPrefersFirstWriteDirectory) {
  SandboxConfig config = enabled_config();
  config.write_dirs = {"/data", "out"};
  config.read_dirs = {"docs"};
  const auto nsjail = nsjail_command(config, debian_host(), kExe, kArgs);
  EXPECT_TRUE(contains(nsjail, {"--cwd", "/data"}));
  EXPECT_TRUE(contains(nsjail, {"--bindmount", "/w/out:/w/out"}));
  const auto bwrap = bwrap_command(config, debian_host(), kExe, kArgs);
  EXPECT_TRUE(contains(bwrap, {"--bind", "/data", "/data"}));
  EXPECT_TRUE(contains(bwrap, {"--bind", "/w/out", "/w/out"}));
  EXPECT_TRUE(contains(bwrap, {"--ro-bind", "/w/docs", "/w/docs"}));
}

TEST(SandboxCommands, LimitsGoOnlyToNsjail) {
  SandboxConfig config = enabled_config();
  config.max_memory_mb = 1024;
  config.max_pids = 64;
  config.timeout_secs = 600;
  const auto nsjail = nsjail_command(config, debian_host(), kExe, kArgs);
  EXPECT_TRUE(contains(nsjail, {"--cgroup_mem_max", "1073741824", "--cgroup_pids_max", "64", "--time_limit", "600"}));
  config.max_memory_mb = 1ULL << 43;  // the byte count needs all 64 bits
  EXPECT_TRUE(contains(nsjail_command(config, debian_host(), kExe, kArgs), {"--cgroup_mem_max", "9223372036854775808"}));
  config.max_memory_mb = 1ULL << 50;  // too large for a byte count: the largest one instead of a wrapped one
  EXPECT_TRUE(contains(nsjail_command(config, debian_host(), kExe, kArgs), {"--cgroup_mem_max", "18446744073709551615"}));
  const auto bwrap = bwrap_command(config, debian_host(), kExe, kArgs);
  for (const char* option : {"--cgroup_mem_max", "--cgroup_pids_max", "--time_limit"}) {
    EXPECT_EQ(std::count(bwrap.begin(), bwrap.end(), option), 0) << option;
  }
}

// Later mounts cover earlier ones: every read-only tree comes first, then the write
// directories, then the data directory read-only with only the sessions and the history
// writable, then the settings files that must not change from inside.
TEST(SandboxCommands, MountsAreLaidInOrder) {
  SandboxHost host = debian_host("/home/u/proj");
  host.home = "/home/u";
  host.tavo_home = "/home/u/data";
  host.inspect = [](const std::string& path) {
    if (path == "/home/u/data/.tavorc" || path == "/home/u/proj/.tavorc") return HostEntry{HostEntry::Kind::Other, {}};
    return HostEntry{};
  };
  host.model_socket_dir = "/tmp/tavo-forwarder-x";
  SandboxConfig config = enabled_config();
  config.read_dirs = {"/home/u/docs"};
  config.write_dirs = {"/home/u/proj", "/home/u"};
  const Strings bwrap = bwrap_command(config, host, kExe, kArgs);
  const Strings nsjail = nsjail_command(config, host, kExe, kArgs);
  // Each step: the bwrap mount and the nsjail mount, in the order they must come.
  const std::vector<std::pair<Strings, Strings>> steps = {
      {{"--ro-bind", "/home/u/docs", "/home/u/docs"}, {"--bindmount_ro", "/home/u/docs:/home/u/docs"}},
      {{"--ro-bind", "/home/u", "/home/u"}, {"--bindmount_ro", "/home/u:/home/u"}},
      {{"--bind", "/home/u/proj", "/home/u/proj"}, {"--bindmount", "/home/u/proj:/home/u/proj"}},
      {{"--bind", "/home/u", "/home/u"}, {"--bindmount", "/home/u:/home/u"}},
      {{"--ro-bind", "/home/u/data", "/home/u/data"}, {"--bindmount_ro", "/home/u/data:/home/u/data"}},
      {{"--bind", "/home/u/data/.tavo/projects/-home-u-proj", "/home/u/data/.tavo/projects/-home-u-proj"},
       {"--bindmount", "/home/u/data/.tavo/projects/-home-u-proj:/home/u/data/.tavo/projects/-home-u-proj"}},
      {{"--bind", "/home/u/data/.tavo/history", "/home/u/data/.tavo/history"},
       {"--bindmount", "/home/u/data/.tavo/history:/home/u/data/.tavo/history"}},
      {{"--ro-bind-try", "/home/u/data/.tavorc", "/home/u/data/.tavorc"},
       {"--bindmount_ro", "/home/u/data/.tavorc:/home/u/data/.tavorc"}},
      {{"--ro-bind-try", "/home/u/proj/.tavorc", "/home/u/proj/.tavorc"},
       {"--bindmount_ro", "/home/u/proj/.tavorc:/home/u/proj/.tavorc"}},
      // Connecting needs no write access: nothing can be left in the socket's directory.
      {{"--ro-bind", "/tmp/tavo-forwarder-x", "/tmp/tavo-forwarder-x"},
       {"--bindmount_ro", "/tmp/tavo-forwarder-x:/tmp/tavo-forwarder-x"}},
  };
  long last_bwrap = -1;
  long last_nsjail = -1;
  for (const auto& [bwrap_step, nsjail_step] : steps) {
    const long b = find_run(bwrap, bwrap_step);
    const long n = find_run(nsjail, nsjail_step);
    EXPECT_GT(b, last_bwrap) << bwrap_step[1];
    EXPECT_GT(n, last_nsjail) << nsjail_step[1];
    last_bwrap = b;
    last_nsjail = n;
  }
  // The working directory lies in a write directory: not bound on its own.
  EXPECT_FALSE(contains(bwrap, {"--ro-bind", "/home/u/proj", "/home/u/proj"}));
}

TEST(SandboxCommands, SettingsFilesAreProtectedOnlyWhenTheyExist) {
  SandboxHost host = debian_host();
  host.home = "/home/u";
  const Strings bwrap = bwrap_command(enabled_config(), host, kExe, kArgs);
  const Strings nsjail = nsjail_command(enabled_config(), host, kExe, kArgs);
  for (const char* file : {"/home/u/.tavorc", "/w/.tavorc"}) {
    EXPECT_EQ(std::count(bwrap.begin(), bwrap.end(), file), 0) << file;
    EXPECT_EQ(std::count(nsjail.begin(), nsjail.end(), std::string(file) + ":" + file), 0) << file;
  }
}

TEST(SandboxCommands, DataDirectoryFollowsTavoHome) {
  SandboxHost host = debian_host();
  host.home = "/home/u";
  host.tavo_home = "/srv/t";
  const auto nsjail = nsjail_command(enabled_config(), host, kExe, kArgs);
  EXPECT_TRUE(contains(nsjail, {"--bindmount_ro", "/srv/t:/srv/t"}));
  EXPECT_TRUE(contains(nsjail, {"--bindmount", "/srv/t/.tavo/projects/-w:/srv/t/.tavo/projects/-w"}));
  EXPECT_FALSE(contains(nsjail, {"--bindmount_ro", "/home/u/.tavo:/home/u/.tavo"}));
}

TEST(SandboxCommands, EmptyHomeIsNotBoundAndRootDataDirectoryIsSkipped) {
  SandboxHost host = debian_host();
  host.home = "";
  host.tavo_home = "/";
  const auto bwrap = bwrap_command(enabled_config(), host, kExe, kArgs);
  EXPECT_FALSE(contains(bwrap, {"--bind", "/", "/"}));
  EXPECT_FALSE(contains(bwrap, {"--ro-bind", "/", "/"}));
  EXPECT_FALSE(contains(bwrap, {"--ro-bind", "", ""}));
  host.tavo_home.reset();
  host.home.reset();
  EXPECT_TRUE(contains(bwrap_command(enabled_config(), host, kExe, kArgs), {"--ro-bind", "/tmp/.tavo", "/tmp/.tavo"}));
}

TEST(SandboxCommands, TmpdirAddsATmpfsOnlyUnderNsjail) {
  SandboxHost host = debian_host();
  host.tmpdir = "/tmp";
  auto nsjail = nsjail_command(enabled_config(), host, kExe, kArgs);
  EXPECT_EQ(std::count(nsjail.begin(), nsjail.end(), "--tmpfs"), 1);
  host.tmpdir = "/var/tmp";
  nsjail = nsjail_command(enabled_config(), host, kExe, kArgs);
  EXPECT_TRUE(contains(nsjail, {"--tmpfs", "/var/tmp"}));
  const auto bwrap = bwrap_command(enabled_config(), host, kExe, kArgs);
  EXPECT_EQ(std::count(bwrap.begin(), bwrap.end(), "/var/tmp"), 0);
}

TEST(SandboxCommands, NetworkSwitch) {
  SandboxConfig config = enabled_config();
  config.allow_network = false;
  auto bwrap = bwrap_command(config, debian_host(), kExe, kArgs);
  auto nsjail = nsjail_command(config, debian_host(), kExe, kArgs);
  EXPECT_EQ(std::count(bwrap.begin(), bwrap.end(), "--unshare-net"), 1);
  EXPECT_EQ(std::count(nsjail.begin(), nsjail.end(), "--iface_no_lo"), 1);
  EXPECT_EQ(std::count(nsjail.begin(), nsjail.end(), "--disable_clone_newnet"), 0);

  config.allow_network = true;
  bwrap = bwrap_command(config, debian_host(), kExe, kArgs);
  nsjail = nsjail_command(config, debian_host(), kExe, kArgs);
  EXPECT_EQ(std::count(bwrap.begin(), bwrap.end(), "--unshare-net"), 0);
  EXPECT_EQ(std::count(nsjail.begin(), nsjail.end(), "--iface_no_lo"), 0);
  EXPECT_EQ(std::count(nsjail.begin(), nsjail.end(), "--disable_clone_newnet"), 1);
}

TEST(SandboxCommands, ProgramArgumentsFollowTheExecutableUnchanged) {
  const Strings args = {"tavo", "--session", "x y", "", "-- not an option"};
  for (const auto& command : {bwrap_command(enabled_config(), debian_host(), kExe, args),
                              nsjail_command(enabled_config(), debian_host(), kExe, args)}) {
    const Strings tail = {"--", kExe, "--session", "x y", "", "-- not an option"};
    ASSERT_GE(command.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), command.end() - static_cast<long>(tail.size())));
  }
  // Without any argument at all only the executable follows the separator.
  const auto bare = bwrap_command(enabled_config(), debian_host(), kExe, {});
  EXPECT_EQ(bare.back(), kExe);
}

TEST(SandboxCommands, SystemDirectoriesFollowTheHostLayout) {
  SandboxHost host = debian_host();
  // A host with real /bin and /sbin directories and without /lib64.
  host.inspect = [](const std::string& path) {
    if (path == "/lib64") return HostEntry{};
    return HostEntry{HostEntry::Kind::Directory, {}};
  };
  const auto bwrap = bwrap_command(enabled_config(), host, kExe, kArgs);
  EXPECT_TRUE(contains(bwrap, {"--ro-bind-try", "/bin", "/bin"}));
  EXPECT_TRUE(contains(bwrap, {"--ro-bind-try", "/sbin", "/sbin"}));
  // bwrap skips a missing system directory by itself, so it is still named.
  EXPECT_TRUE(contains(bwrap, {"--ro-bind-try", "/lib64", "/lib64"}));
  EXPECT_EQ(std::count(bwrap.begin(), bwrap.end(), "--symlink"), 0);

  const auto nsjail = nsjail_command(enabled_config(), host, kExe, kArgs);
  EXPECT_TRUE(contains(nsjail, {"--bindmount_ro", "/bin:/bin"}));
  EXPECT_FALSE(contains(nsjail, {"--bindmount_ro", "/lib64:/lib64"}));
}

TEST(SandboxCommands, WorkingDirectoryIsBoundReadOnlyUnlessAWriteDirectoryHoldsIt) {
  struct Case {
    const char* cwd;
    Strings write_dirs;
    bool bound_read_only;
  };
  const Case cases[] = {
      {"/w", {}, true},           {"/w", {"/w"}, false},        {"/w/sub", {"/w"}, false},
      {"/wx", {"/w"}, true},      {"/w", {"."}, false},         {"/w", {"/w/out"}, true},
      {"/", {}, false},           {"", {}, false},
  };
  for (const auto& c : cases) {
    SandboxConfig config = enabled_config();
    config.write_dirs = c.write_dirs;
    const auto bwrap = bwrap_command(config, debian_host(c.cwd), kExe, kArgs);
    EXPECT_EQ(contains(bwrap, {"--ro-bind", c.cwd, c.cwd}), c.bound_read_only) << c.cwd;
    const auto nsjail = nsjail_command(config, debian_host(c.cwd), kExe, kArgs);
    EXPECT_EQ(contains(nsjail, {"--bindmount_ro", std::string(c.cwd) + ":" + c.cwd}), c.bound_read_only) << c.cwd;
    // bwrap always starts in the working directory when there is one.
    EXPECT_EQ(contains(bwrap, {"--chdir", c.cwd}), std::string(c.cwd) != "") << c.cwd;
  }
}

TEST(SandboxCommands, WriteDirectoryInsideWorkingDirectoryIsLaidOverIt) {
  SandboxConfig config = enabled_config();
  config.write_dirs = {"out"};
  const auto bwrap = bwrap_command(config, debian_host("/w"), kExe, kArgs);
  const long cwd = find_run(bwrap, {"--ro-bind", "/w", "/w"});
  const long out = find_run(bwrap, {"--bind", "/w/out", "/w/out"});
  ASSERT_GE(cwd, 0);
  ASSERT_GE(out, 0);
  EXPECT_LT(cwd, out);  // later mounts cover earlier ones
}

// A host where every path in `dirs` is a directory and every path in `files` a file.
SandboxHost host_with(std::string cwd, std::vector<std::string> dirs, std::vector<std::string> files = {}) {
  SandboxHost host = debian_host(std::move(cwd));
  host.inspect = [dirs = std::move(dirs), files = std::move(files)](const std::string& path) {
    if (std::find(dirs.begin(), dirs.end(), path) != dirs.end()) return HostEntry{HostEntry::Kind::Directory, {}};
    if (std::find(files.begin(), files.end(), path) != files.end()) return HostEntry{HostEntry::Kind::Other, {}};
    return HostEntry{};
  };
  return host;
}

// The mounts as (path, writable) pairs, in order.
std::vector<std::pair<std::string, bool>> laid(const std::vector<Mount>& mounts) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& m : mounts) out.emplace_back(m.path, m.writable);
  return out;
}

TEST(SandboxMounts, DirectoriesAboveProtectedFilesInWritableTreesBecomeMountPoints) {
  struct Case {
    const char* what;
    std::string cwd;
    std::optional<std::string> home;
    std::optional<std::string> tavo_home;
    Strings write_dirs;
    Strings read_dirs;
    Strings host_dirs;
    Strings host_files;
    std::vector<std::pair<std::string, bool>> expected;
  };
  const Case cases[] = {
      {"the working directory inside a write directory",
       "/w/src/proj", std::nullopt, "/d", {"/w/src"}, {},
       {"/w", "/w/src", "/w/src/proj", "/d"}, {"/w/src/proj/.tavorc"},
       {{"/w/src", true}, {"/w/src/proj", true}, {"/d", false}, {"/d/.tavo/projects/-w-src-proj", true},
        {"/d/.tavo/history", true}, {"/w/src/proj/.tavorc", false}}},
      {"HOME inside a writable parent: HOME and the data directory's parents",
       "/w/proj", "/w/home/u", std::nullopt, {"/w"}, {},
       {"/w", "/w/proj", "/w/home", "/w/home/u", "/w/home/u/.tavo"}, {},
       {{"/w/home/u", false}, {"/w", true}, {"/w/home", true}, {"/w/proj", true}, {"/w/home/u", true},
        {"/w/home/u/.tavo", false}, {"/w/home/u/.tavo/projects/-w-proj", true}, {"/w/home/u/.tavo/history", true}}},
      {"nothing above a protected file is writable: no extra mount",
       "/w", "/home/u", std::nullopt, {"/w/out"}, {"/docs"},
       {"/w", "/w/out", "/home", "/home/u", "/home/u/.tavo"}, {"/home/u/.tavorc", "/w/.tavorc"},
       {{"/w", false}, {"/docs", false}, {"/home/u", false}, {"/w/out", true}, {"/home/u/.tavo", false},
        {"/home/u/.tavo/projects/-w", true}, {"/home/u/.tavo/history", true}, {"/home/u/.tavorc", false},
        {"/w/.tavorc", false}}},
      {"the write directory is the working directory: its root is a mount point already",
       "/w", std::nullopt, "/d", {"/w"}, {},
       {"/w", "/d"}, {},
       {{"/w", true}, {"/d", false}, {"/d/.tavo/projects/-w", true}, {"/d/.tavo/history", true}}},
  };
  for (const auto& c : cases) {
    SandboxHost host = host_with(c.cwd, c.host_dirs, c.host_files);
    host.home = c.home;
    host.tavo_home = c.tavo_home;
    SandboxConfig config = enabled_config();
    config.write_dirs = c.write_dirs;
    config.read_dirs = c.read_dirs;
    EXPECT_EQ(laid(sandbox_mounts(config, host, false)), c.expected) << c.what;
  }
}

TEST(SandboxMounts, OnlyTheProjectsOwnSessionsAreWritable) {
  SandboxHost host = host_with("/w/a", {"/w", "/w/a"});
  host.tavo_home = "/d";
  SandboxConfig config = enabled_config();
  config.write_dirs = {"/w/a"};
  const Strings bwrap = bwrap_command(config, host, kExe, kArgs);
  EXPECT_TRUE(contains(bwrap, {"--bind", "/d/.tavo/projects/-w-a", "/d/.tavo/projects/-w-a"}));
  EXPECT_FALSE(contains(bwrap, {"--bind", "/d/.tavo/projects", "/d/.tavo/projects"}));
  // nsjail starts in the first write directory: that project's sessions.
  config.write_dirs = {"/w/b", "/w/a"};
  const Strings nsjail = nsjail_command(config, host, kExe, kArgs);
  EXPECT_TRUE(contains(nsjail, {"--bindmount", "/d/.tavo/projects/-w-b:/d/.tavo/projects/-w-b"}));
  EXPECT_FALSE(contains(nsjail, {"--bindmount", "/d/.tavo/projects/-w-a:/d/.tavo/projects/-w-a"}));
  // The root directory's sessions lie in the session root itself.
  host.current_dir = "/";
  config.write_dirs = {};
  EXPECT_TRUE(contains(bwrap_command(config, host, kExe, kArgs),
                       {"--bind", "/d/.tavo/projects", "/d/.tavo/projects"}));
}

TEST(SandboxMounts, InstructionFilesOutsideTheDataDirectoryAreProtectedToo) {
  // Neither HOME nor TAVO_HOME: the home base is the working directory, while the data
  // directory is /tmp/.tavo.
  SandboxHost host = host_with("/w", {"/w"});
  SandboxConfig config = enabled_config();
  config.write_dirs = {"/w"};
  const auto mounts = laid(sandbox_mounts(config, host, false));
  const std::vector<std::pair<std::string, bool>> expected = {
      {"/w", true}, {"/tmp/.tavo", false}, {"/w/.tavo", false}, {"/w/.tavo/projects/-w", true},
      {"/w/.tavo/history", true}};
  EXPECT_EQ(mounts, expected);
}

TEST(SandboxCommands, NoCapabilityInsideAndTheSandboxDiesWithItsParent) {
  for (const bool network : {true, false}) {
    SandboxConfig config = enabled_config();
    config.allow_network = network;
    const Strings bwrap = bwrap_command(config, debian_host(), kExe, kArgs);
    EXPECT_TRUE(contains(bwrap, {"--unshare-user", "--disable-userns", "--cap-drop", "ALL"})) << network;
    EXPECT_EQ(std::count(bwrap.begin(), bwrap.end(), "--cap-add"), 0);
    EXPECT_EQ(std::count(bwrap.begin(), bwrap.end(), "--die-with-parent"), 1) << network;
    EXPECT_LT(find_run(bwrap, {"--die-with-parent"}), find_run(bwrap, {"--", kExe})) << network;
    // nsjail drops every capability in a user namespace of its own unless told otherwise.
    const Strings nsjail = nsjail_command(config, debian_host(), kExe, kArgs);
    for (const char* option : {"--keep_caps", "--cap", "--disable_clone_newuser", "--disable_no_new_privs"}) {
      EXPECT_EQ(std::count(nsjail.begin(), nsjail.end(), option), 0) << option;
    }
  }
}

TEST(SandboxCommands, NsjailPassesTheControlDescriptorOn) {
  SandboxHost host = debian_host();
  EXPECT_FALSE(contains(nsjail_command(enabled_config(), host, kExe, kArgs), {"--pass_fd"}));
  host.control_fd = 7;
  EXPECT_TRUE(contains(nsjail_command(enabled_config(), host, kExe, kArgs), {"--pass_fd", "7", "--", kExe}));
}

}  // namespace
}  // namespace tavo
