#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace servicetest {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env,
                           const std::string& errorPath) {
  int errorFd = -1;
  if (!errorPath.empty()) {
    errorFd = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errorFd < 0) throw std::runtime_error("cannot open " + errorPath);
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    if (errorFd >= 0) ::close(errorFd);
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The child's environment is built before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (env.count(text.substr(0, text.find('='))) == 0) environment.push_back(text);
  }
  for (const auto& entry : env) environment.push_back(entry.first + "=" + entry.second);
  std::vector<char*> envp;
  for (const std::string& text : environment) envp.push_back(const_cast<char*>(text.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    if (errorFd >= 0) ::close(errorFd);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    if (errorFd >= 0) ::dup2(errorFd, STDERR_FILENO);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  if (errorFd >= 0) ::close(errorFd);
  output_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
  if (!ended_) stop(SIGTERM, 10);
  if (output_ >= 0) ::close(output_);
}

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
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (!fill(static_cast<int>(left.count())) && eof_)) return false;
  }
}

std::string ChildProcess::readAll(int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    fill(static_cast<int>(left.count()));
  }
  std::string all;
  all.swap(pending_);
  return all;
}

int ChildProcess::wait(int timeoutSeconds) {
  if (ended_) return status_;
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
    fill(20);
  }
  ended_ = true;
  return status_;
}

int ChildProcess::stop(int signal, int timeoutSeconds) {
  if (!ended_) ::kill(pid_, signal);
  return wait(timeoutSeconds);
}

}  // namespace servicetest
