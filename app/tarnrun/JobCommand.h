// The batch job's command: started as tarnrun's child, and described in
// its start records (E_PATH, E_ARGS).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

#include "tarnrun/StartEnvironment.h"

namespace tarnrun {

class JobCommand {
 public:
  // words: the command and its arguments, ended by nullptr; not owned, must
  // outlive this object. REQUIRES: words[0] != nullptr.
  explicit JobCommand(char* const* words) : words_(words) {}

  // Starts the command with env and the signal mask mask, searched in PATH
  // as execvp does. 0 when it runs; else the error of posix_spawnp, with
  // "tarnrun: cannot run COMMAND: why" written to standard error.
  int spawn(const StartEnvironment& env, const sigset_t& mask);

  // The child's process id; -1 before spawn() succeeded.
  pid_t pid() const { return pid_; }

  // The command line as a shell would read it back: words of safe
  // characters as they are, every other word in single quotes.
  std::string quotedLine() const;

  // Where the command was found: its PATH lookup (env's PATH, else the
  // system's default) as execvp does it, with links and relative parts
  // resolved.
  std::string resolvedPath(const StartEnvironment& env) const;

 private:
  char* const* const words_;
  pid_t pid_ = -1;
};

}  // namespace tarnrun
