// The one way the tests and the benchmarks run a program: a child process
// with the arguments, environment and standard streams the test chooses.
//
// ChildProcess is the child while it runs: its standard output read through
// a pipe (or sent to a file), its standard error shared with the test, sent
// to a file, captured on a pipe of its own or merged with the output. The
// destructor ends it (SIGTERM, then SIGKILL) if it still runs, and it dies
// with the thread that started it. runChild() runs a program to its end and
// hands back its status and both streams; settings fixed once per process
// (the log level, the environment set-up) are tested this way.
//
// Not thread-safe: one thread uses a ChildProcess at a time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// Everything about how a child starts.
struct ChildSpec {
  // Where a stream of the child goes.
  enum class Stream {
    Shared,      // the test's own
    Pipe,        // a pipe the test reads (readLine, readAll, collect)
    File,        // a file, truncated first (outputPath, errorPath)
    WithOutput,  // standard error only: wherever standard output goes
  };

  // argv[0] is the program: a path, or a name looked up in the child's PATH.
  std::vector<std::string> argv;
  // The child's whole environment, NAME=value each (see inherited()).
  std::vector<std::string> environment;
  Stream output = Stream::Pipe;
  std::string outputPath;           // with output File
  Stream errors = Stream::Shared;
  std::string errorPath;            // with errors File
  bool nullInput = false;           // standard input from /dev/null, else the test's
  std::string workingDir;           // "" keeps the test's
  bool ownProcessGroup = false;     // a signal to the test's group spares the child

  // The test's own environment with overrides' entries set over it.
  static std::vector<std::string> inherited(const std::map<std::string, std::string>& overrides = {});
};

class ChildProcess {
 public:
  // Starts the child; throws std::runtime_error when it cannot (a pipe, a
  // file or the fork failing; a program that cannot be executed exits 127).
  explicit ChildProcess(const ChildSpec& spec);
  // argv[0] is the program's path; env entries are set over the test's own
  // environment in the child only. With errorPath, the child's standard
  // error goes to that file instead of the test's.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env = {},
                        const std::string& errorPath = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of output (without its newline); false at the end of the
  // output or after timeoutSeconds.
  bool readLine(std::string& line, int timeoutSeconds);
  // Everything up to the end of the output (or timeoutSeconds; negative:
  // no limit).
  std::string readAll(int timeoutSeconds);
  // Reads standard output and standard error (both on pipes) to their ends,
  // appending to out and err; watch, when given, is called once now and
  // again whenever out grows.
  void collect(std::string& out, std::string& err,
               const std::function<void(pid_t child, const std::string& out)>& watch = nullptr);

  // Sends a signal and waits for the end (SIGKILL after timeoutSeconds).
  // Returns the wait status.
  int stop(int signal, int timeoutSeconds);
  // Waits for the end; SIGKILL after timeoutSeconds (negative: no limit).
  // Returns the wait status.
  int wait(int timeoutSeconds);
  // Whether it still runs (reaps it, without waiting, when it has ended).
  bool running();

  pid_t pid() const { return pid_; }
  // Whether its end has been waited for.
  bool ended() const { return ended_; }
  // The wait status, once ended().
  int status() const { return status_; }

 private:
  bool fill(int timeoutMillis);

  pid_t pid_ = -1;
  int output_ = -1;
  int errors_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::string pending_;
  bool eof_ = false;
};

// A program's run to its end, as runChild() reports it.
struct ChildResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  int signal = 0;   // the signal that ended the child, 0 when it exited
  std::string out;
  std::string err;
};

// How a test takes part in a child's run: the child may get a process group
// of its own (so that a signal to the group spares the test), and a watcher
// is called once the child has started and again whenever its standard
// output grows, with everything it has written there so far.
struct ChildControl {
  bool ownProcessGroup = false;
  std::function<void(pid_t child, const std::string& out)> watch;
};

// Runs program with args and exactly the environment env, to its end.
// Throws std::runtime_error when it cannot be started.
ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env,
                     const ChildControl& control = ChildControl());

// The path of a probe program built with the tests.
std::string probePath(const std::string& name);

// The base environment of a child: a plain PATH, plus the sanitizers'
// settings when the tests run under them. Nothing else of the test's own
// environment leaks into the child.
std::vector<std::string> baseEnvironment();

}  // namespace testsupport

// The telod fixtures (servicetest) run their children through this runner
// too.
namespace servicetest {
using testsupport::ChildProcess;
}  // namespace servicetest
