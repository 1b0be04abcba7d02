// A program run by a test: its standard output read through a pipe, its
// standard error shared with the test. The destructor ends it (SIGTERM,
// then SIGKILL) if it still runs, and it dies with the test process.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace servicetest {

class ChildProcess {
 public:
  // argv[0] is the program's path. env entries are set in the child only.
  // With errorPath, the child's standard error goes to that file instead.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env = {},
                        const std::string& errorPath = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of output (without its newline); false at the end of the
  // output or after timeoutSeconds.
  bool readLine(std::string& line, int timeoutSeconds);
  // Everything up to the end of the output (or timeoutSeconds).
  std::string readAll(int timeoutSeconds);

  // Sends a signal and waits for the end (SIGKILL after timeoutSeconds).
  // Returns the wait status.
  int stop(int signal, int timeoutSeconds);
  // Waits for the end; SIGKILL after timeoutSeconds. Returns the wait status.
  int wait(int timeoutSeconds);

  pid_t pid() const { return pid_; }
  // Whether its end has been waited for.
  bool ended() const { return ended_; }

 private:
  bool fill(int timeoutMillis);

  pid_t pid_ = -1;
  int output_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::string pending_;
  bool eof_ = false;
};

}  // namespace servicetest
