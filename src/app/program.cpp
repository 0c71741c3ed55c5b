/*
 * Turns the raw argument list into one run: the options after the program name are parsed, a help
 * request prints the usage and succeeds, and the working directory and home base are read before
 * anything else. The two list commands end the run on their own; every other run goes on to
 * session assembly. program_main installs the crash and signal handlers around this and prints any
 * error as one line on standard error.
 */
#include "app/program.h"

#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "app/command_line.h"
#include "app/crash_handler.h"
#include "app/signal_exit.h"
#include "app/run_assembly.h"
#include "app/session_list.h"
#include "config/environment.h"
#include "prompt/skills.h"

namespace tavo {

namespace {

constexpr std::string_view kWorkingDirError = "cannot read the working directory: {}";

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Result<std::filesystem::path> read_working_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return make_error(fmt::format(fmt::runtime(kWorkingDirError), ec.message()));
  return dir;
}

}  // namespace

Result<int> run(const std::vector<std::string>& arguments) {
  // Skips argv[0]; an empty list gives empty options instead of starting past the end.
  const std::vector<std::string> options(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  auto parsed = parse_command_line(options);
  if (!parsed.ok()) {
    // Help comes back from the parser as an error value, so it is told apart from real errors here
    // and ends with success.
    if (parsed.error() == kHelpRequested) {
      write_stdout(usage_text());
      return kExitSuccess;
    }
    return make_error(parsed.error());
  }
  Config config = std::move(parsed.value());

  auto working_dir = read_working_dir();
  if (!working_dir.ok()) return make_error(working_dir.error());
  const std::string home = home_base();

  // When both list options are given, only the session list is printed.
  if (config.list_sessions) {
    if (auto listed = print_session_list(home, working_dir.value()); !listed.ok()) return make_error(listed.error());
    return kExitSuccess;
  }
  if (config.list_skills) {
    list_skills();
    return kExitSuccess;
  }
  return assemble_and_run(std::move(config), working_dir.value(), home, arguments);
}

int program_main(int argc, char** argv) {
  install_crash_handler();
  install_signal_exit();
  // A closed reader must not kill the process; writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);

  auto result = run(arguments);
  if (!result.ok()) {
    // Pending standard output is flushed first, so the error line comes after anything already
    // written.
    std::fflush(stdout);
    const std::string line = "Error: " + result.error() + "\n";
    std::fputs(line.c_str(), stderr);
    return kExitFailure;
  }
  return result.value();
}

}  // namespace tavo
