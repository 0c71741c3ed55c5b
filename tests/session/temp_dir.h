/*
 * Gives each test a new, uniquely named directory under /tmp, made by mkdtemp, and deletes it with
 * all its contents on destruction; copying is deleted so it is never removed twice.
 */
#pragma once
// A fresh directory per test, removed afterwards.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tavo::testing_support {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tavo-session-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavo::testing_support
