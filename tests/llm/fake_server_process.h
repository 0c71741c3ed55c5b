#pragma once
// Runs the scripted chat-completions server (tests/e2e/fake_server.py) as a child process
// on a loopback port, for tests of the model client.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

extern char** environ;

namespace tavo::testing {

class FakeServerProcess {
 public:
  // `script`: the JSON list of responses understood by fake_server.py --serve.
  explicit FakeServerProcess(const Json& script) {
    dir_ = std::filesystem::temp_directory_path() /
           ("tavo-fake-server-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    const auto script_path = dir_ / "script.json";
    record_path_ = dir_ / "record.jsonl";
    std::ofstream(script_path) << script.dump();

    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const std::string server = std::string(TAVO_TEST_SOURCE_DIR) + "/e2e/fake_server.py";
    std::vector<std::string> args = {"/usr/bin/python3", server, "--serve", script_path.string(),
                                     "--record", record_path_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_fd_ = to_child[1];
    if (spawned != 0) {
      ::close(from_child[0]);
      throw std::runtime_error("cannot start the fake server");
    }
    // The first line is "PORT <n>".
    std::string line;
    char c;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(from_child[0]);
    if (std::sscanf(line.c_str(), "PORT %d", &port_) != 1) throw std::runtime_error("fake server gave no port: " + line);
  }

  ~FakeServerProcess() {
    ::close(stdin_fd_);  // the server stops at the end of its input
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ != 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  FakeServerProcess(const FakeServerProcess&) = delete;
  FakeServerProcess& operator=(const FakeServerProcess&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const { return base_url() + "/chat/completions"; }

  // The requests received so far, in arrival order.
  std::vector<Json> requests() const { return lines(false); }

  // The answers the server has finished, as {"finished": index, "client_gone": bool}.
  std::vector<Json> finished() const { return lines(true); }

  // Waits up to `timeout` for the answer to request `index` to be over.
  std::optional<Json> wait_finished(std::size_t index, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const Json& line : finished()) {
        if (line["finished"] == index) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  static int& counter() {
    static int value = 0;
    return value;
  }

  std::vector<Json> lines(bool finished_lines) const {
    std::vector<Json> out;
    std::ifstream in(record_path_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      auto parsed = parse_json(line);
      if (!parsed.ok()) continue;  // a line being written right now
      if (parsed.value().contains("finished") == finished_lines) out.push_back(parsed.value());
    }
    return out;
  }

  std::filesystem::path dir_;
  std::filesystem::path record_path_;
  pid_t pid_ = 0;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace tavo::testing
