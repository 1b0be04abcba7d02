// tarnrun's command line:
//
//   tarnrun [options] [--] COMMAND [ARGS...]
//   tarnrun --flush [--spool DIR] [--deadline SECONDS]
//
// Read by a table of options (name, argument, what it sets). A usage error
// ends the process with status 125 and a line on standard error; --help and
// --version print and end it with 0.
#pragma once

#include <cstdint>
#include <string>

namespace tarnrun {

// Exit statuses of tarnrun's own failures before the command runs, as env
// and nohup give them: 125 for tarnrun itself, 126 for a command that cannot
// be run, 127 for one that is not found.
constexpr int kUsageStatus = 125;
constexpr int kCannotRunStatus = 126;
constexpr int kNotFoundStatus = 127;

struct Options {
  int64_t jobId = 0;  // 0: from the batch system, else one of the run's own
  double interval = 60;
  double deadline = 10;
  std::string spool;
  bool flush = false;
  bool noArgs = false;
  bool quiet = false;
  // End the descendants still alive when the command has ended.
  bool killLeftovers = false;
  // The first two columns; empty: from telo.props, else the defaults.
  std::string siteHost;
  std::string databaseName;
  // The command and its arguments, ended by nullptr (points into argv);
  // empty (command[0] == nullptr) with --flush.
  char* const* command = nullptr;

  // Reads argv; exits on a usage error, --help and --version.
  static Options read(int argc, char** argv);
};

}  // namespace tarnrun
