/*
 * Starts a program with fork and execve, feeds its output to the test through pipes and reaps it.
 * The constructor opens every stream before the fork and keeps only the reading ends. Output then
 * passes through fill() into pending_, from which readLine() and readAll() take it; collect()
 * reads the pipes itself after emptying pending_. The end of the child is recorded once, in ended_
 * and status_, and from then on its pid is neither signalled nor waited for again.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {

// Closes the descriptors it holds unless released: the parent's ends of a
// start that failed half-way.
class HeldDescriptors {
 public:
  ~HeldDescriptors() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int add(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  // Gives up ownership without closing: the slot becomes -1, which the destructor skips. Releasing
  // -1, for a stream that has no pipe, changes nothing.
  int release(int fd) {
    for (int& held : fds_) {
      if (held == fd) held = -1;
    }
    return fd;
  }

 private:
  std::vector<int> fds_;
};

int openOrThrow(const std::string& path, int flags, HeldDescriptors& held) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  return held.add(fd);
}

void pipeOrThrow(int fds[2], HeldDescriptors& held) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  held.add(fds[0]);
  held.add(fds[1]);
}

// The program's path: argv[0] itself when it names a path, else the first
// executable of that name on the child's PATH (resolved before fork, where
// the child may still allocate).
std::string programPath(const ChildSpec& spec) {
  const std::string& name = spec.argv.at(0);
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/bin:/bin";
  for (const std::string& entry : spec.environment) {
    // The loop runs on, so the last PATH entry wins if there are several.
    if (entry.compare(0, 5, "PATH=") == 0) path = entry.substr(5);
  }
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    // An empty entry stands for the current directory: "/a::/b" tries /a/name, ./name and /b/name
    // in that order.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // No directory had it. execve does no PATH search of its own, so when the bare name leads to
    // no program either, the child exits 127.
    if (end == std::string::npos) return name;
    start = end + 1;
  }
}

// The list points into the strings, which must outlive it and stay unchanged until execve. The
// null at the end is how execve finds where the list stops.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (const std::string& s : strings) list.push_back(const_cast<char*>(s.c_str()));
  list.push_back(nullptr);
  return list;
}

// Never negative, since poll would take a negative timeout as no limit. Less than a whole
// millisecond counts as 0, which the callers treat as time run out.
int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::vector<std::string> ChildSpec::inherited(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Compares the name before the first "=", so an override of HOME drops the inherited HOME
    // entry. Without this the child would get the name twice.
    if (overrides.count(text.substr(0, text.find('='))) == 0) environment.push_back(text);
  }
  for (const auto& entry : overrides) environment.push_back(entry.first + "=" + entry.second);
  return environment;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env,
                           const std::string& errorPath)
    : ChildProcess([&] {
        ChildSpec spec;
        spec.argv = argv;
        spec.environment = ChildSpec::inherited(env);
        if (!errorPath.empty()) {
          spec.errors = ChildSpec::Stream::File;
          spec.errorPath = errorPath;
        }
        return spec;
      }()) {}

ChildProcess::ChildProcess(const ChildSpec& spec) {
  using Stream = ChildSpec::Stream;
  // Owns each descriptor opened below. If a later open, pipe or fork throws, its destructor closes
  // them; on success it closes the writing ends, without which the parent would never see the end
  // of the output.
  HeldDescriptors held;
  int input = -1;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int outFile = -1;
  int errFile = -1;
  if (spec.nullInput) input = openOrThrow("/dev/null", O_RDONLY, held);
  if (spec.output == Stream::Pipe) pipeOrThrow(outPipe, held);
  if (spec.output == Stream::File) outFile = openOrThrow(spec.outputPath, O_WRONLY | O_CREAT | O_TRUNC, held);
  if (spec.errors == Stream::Pipe) pipeOrThrow(errPipe, held);
  if (spec.errors == Stream::File) errFile = openOrThrow(spec.errorPath, O_WRONLY | O_CREAT | O_TRUNC, held);
  const int outTarget = outPipe[1] >= 0 ? outPipe[1] : outFile;
  // A target of -1 means the stream is left as inherited. With WithOutput and a shared output,
  // both targets are -1 and both streams stay the test's own.
  const int errTarget = spec.errors == Stream::WithOutput ? outTarget
                        : errPipe[1] >= 0                ? errPipe[1]
                                                         : errFile;

  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  const std::string program = programPath(spec);
  std::vector<char*> args = pointers(spec.argv);
  std::vector<char*> envp = pointers(spec.environment);
  const char* workingDir = spec.workingDir.empty() ? nullptr : spec.workingDir.c_str();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child ends with the thread that started it, even when that one is
    // killed and no destructor runs.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    if (spec.ownProcessGroup) ::setpgid(0, 0);
    if (input >= 0) ::dup2(input, STDIN_FILENO);
    // The descriptors were opened close-on-exec, but a dup2 copy is not, so only the standard
    // streams survive execve. Output goes before the working directory changes, though the files
    // were already opened relative to the test's directory.
    if (outTarget >= 0) ::dup2(outTarget, STDOUT_FILENO);
    if (errTarget >= 0) ::dup2(errTarget, STDERR_FILENO);
    if (workingDir != nullptr && ::chdir(workingDir) != 0) ::_exit(127);
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  // Set on both sides, so that the group exists whichever runs first.
  if (spec.ownProcessGroup) ::setpgid(pid_, pid_);
  // The parent keeps only the reading ends.
  output_ = held.release(outPipe[0]);
  errors_ = held.release(errPipe[0]);
  // Without an output pipe there is nothing to read, so the readers see the end at once instead of
  // polling -1.
  if (output_ < 0) eof_ = true;
}

ChildProcess::~ChildProcess() {
  // The pipes are closed only afterwards, because wait() still drains the output while the child
  // shuts down.
  if (!ended_) stop(SIGTERM, 10);
  if (output_ >= 0) ::close(output_);
  if (errors_ >= 0) ::close(errors_);
}

// Moves at most one buffer from the pipe to pending_. False means either that nothing came in time
// or that the output ended; only eof_ tells the two apart.
bool ChildProcess::fill(int timeoutMillis) {
  if (eof_) return false;
  pollfd readable{output_, POLLIN, 0};
  if (::poll(&readable, 1, timeoutMillis) <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(output_, buffer, sizeof buffer);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool ChildProcess::readLine(std::string& line, int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    const size_t end = pending_.find('\n');
    // Lines already buffered are served first. A last line without a newline is never returned
    // here but stays in pending_: for "a\nb" the calls give "a", then false, and readAll() can
    // still fetch "b".
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    const int left = millisecondsLeft(deadline);
    // A poll that merely timed out or was interrupted goes round again, and the deadline decides.
    // Only the end of the output stops the loop early.
    if (left <= 0 || (!fill(left) && eof_)) return false;
  }
}

std::string ChildProcess::readAll(int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (!eof_) {
    if (timeoutSeconds < 0) {
      fill(-1);
      continue;
    }
    const int left = millisecondsLeft(deadline);
    if (left <= 0) break;
    fill(left);
  }
  // Whatever has arrived is handed over even when time ran out, and pending_ is left empty so that
  // no text is returned twice.
  std::string all;
  all.swap(pending_);
  return all;
}

void ChildProcess::collect(std::string& out, std::string& err,
                           const std::function<void(pid_t, const std::string&)>& watch) {
  // Text that readLine() buffered but did not hand out belongs before anything read from now on.
  out += pending_;
  pending_.clear();
  if (watch) watch(pid_, out);
  // poll skips negative descriptors, so a stream that is closed or was never piped needs no
  // special case. Both pipes are watched together: reading one to its end first could leave the
  // child blocked on the other when that one is full.
  pollfd fds[2] = {{eof_ ? -1 : output_, POLLIN, 0}, {errors_, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = (fds[0].fd >= 0) + (fds[1].fd >= 0);
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
        if (i == 0 && watch) watch(pid_, out);
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  eof_ = true;
}

int ChildProcess::wait(int timeoutSeconds) {
  if (ended_) return status_;
  if (timeoutSeconds < 0) {
    // Nothing is drained in this branch, so with a negative timeout the output must already have
    // been read to its end, or a child with much to say blocks for ever. runChild() calls
    // collect() first for this reason.
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    return status_;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    if (done == pid_ || done < 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      break;
    }
    // Keep the pipe from filling up while we wait.
    if (!fill(20)) ::usleep(20 * 1000);
  }
  ended_ = true;
  return status_;
}

bool ChildProcess::running() {
  if (ended_) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
  return !ended_;
}

int ChildProcess::stop(int signal, int timeoutSeconds) {
  // After the child has been reaped its pid may belong to another process, so no signal is sent
  // then.
  if (!ended_) ::kill(pid_, signal);
  return wait(timeoutSeconds);
}

ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const ChildControl& control) {
  ChildSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.environment = env;
  spec.errors = ChildSpec::Stream::Pipe;
  spec.ownProcessGroup = control.ownProcessGroup;
  ChildProcess child(spec);
  ChildResult result;
  child.collect(result.out, result.err, control.watch);
  const int status = child.wait(-1);
  // Exit status 3 gives status 3 and signal 0; a child killed by SIGKILL gives status -1 and
  // signal 9.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

std::string probePath(const std::string& name) {
  return std::string(TARNMIN_BINARY_DIR) + "/tests/" + name;
}

std::vector<std::string> baseEnvironment() {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

}  // namespace testsupport
