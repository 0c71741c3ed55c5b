/*
 * Gives each test its own tree under the system temp directory: "ws" is the tool workspace and
 * "outside" is a sibling for paths beyond it. write and read move file contents byte for byte.
 * context() hands tools a ToolContext rooted at ws, with a home directory beside it.
 */
#pragma once
// A scratch workspace directory for file-tool tests, removed afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/tool.h"

namespace tavo::testing_support {

class TempWorkspace {
 public:
  TempWorkspace() {
    // The process id plus a per-process counter keep names distinct across test processes and
    // across workspaces made in one process, e.g. tavo_tools_4242_0 and then tavo_tools_4242_1.
    static std::atomic<int> counter{0};
    auto base = std::filesystem::temp_directory_path() /
                ("tavo_tools_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // Clears any tree left behind by an earlier process that had the same id.
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "ws");
    std::filesystem::create_directories(base / "outside");
    // The tests build expected paths from root() and compare them with paths in tool output, so
    // base_ holds the canonical form with symlinks resolved.
    base_ = std::filesystem::canonical(base);
  }
  ~TempWorkspace() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  // A copy would remove the same tree a second time when it was destroyed.
  TempWorkspace(const TempWorkspace&) = delete;
  TempWorkspace& operator=(const TempWorkspace&) = delete;

  std::filesystem::path root() const { return base_ / "ws"; }
  std::filesystem::path outside() const { return base_ / "outside"; }

  // Relative paths land under root(), and absolute ones, such as a path under context().home, are
  // used as given. Missing parents are created, an existing file is truncated, and binary mode
  // keeps line feeds untranslated.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) const {
    auto path = relative.is_absolute() ? relative : root() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
  }

  // A missing file gives an empty string, because the failed stream yields no characters.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  ToolContext context() const {
    ToolContext context;
    context.root = root().string();
    // The home directory is not created here; write() creates it on first use.
    context.home = (base_ / "home").string();
    return context;
  }

 private:
  std::filesystem::path base_;
};

}  // namespace tavo::testing_support
