#include <zaminfo/common/Environment.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace zam {
namespace info {

const APILogging Environment::cat{"Environment"};

bool Environment::environmentSetUp = false;
sem_t Environment::settingUpLock;

namespace {

// Constant-initialised, so a lookup made before this unit's dynamic
// initialisation has run sees "no lock" instead of waiting on a zeroed
// semaphore (which would block for ever).
bool lockCreated = false;

int createLock(sem_t* lock) {
  const int status = sem_init(lock, 0, 1);
  if (status == 0) lockCreated = true;
  return status;
}

// The site's scripts, in the order they are sourced. The variable parts are
// quoted so that a location holding blanks stays one word.
const char* const kScripts[] = {
    "/etc/sysconfig/zam",
    "\"$ZAM_LOCATION/etc/profile.d/zam-telo-env.sh\"",
    "\"$ZAM_LOCATION_VAR/zam-telo/telo-tools-defaults\"",
};

const char* const kVariables[] = {"TELO_PROPS", "GRID_PROXY_FILE", "http_proxy", "TRUSTFILE",
                                  "TELO_TIMEOUT", "no_proxy", "NO_PROXY"};

const char kProxy[] = "http_proxy";

// A value of the variable name, or a line of the scripts' output, as the log
// shows it: proxy credentials masked, everything else as it is.
std::string shownValue(const std::string& name, const char* value) {
  if (value == nullptr) return "(null)";
  return name == kProxy ? Environment::withoutCredentials(value) : std::string(value);
}

std::string shownLine(const std::string& line) {
  const size_t n = sizeof kProxy - 1;
  if (line.compare(0, n, kProxy) != 0) return line;
  return line.substr(0, n) + Environment::withoutCredentials(line.substr(n));
}

// Every script is optional: one that does not exist is skipped without the
// shell's "No such file or directory", while whatever an existing script
// writes to standard error still reaches the user.
std::string setupCommand() {
  std::string command = "echo; ";
  for (const char* script : kScripts) {
    command += "if [ -e ";
    command += script;
    command += " ]; then source ";
    command += script;
    command += "; fi; ";
  }
  for (const char* name : kVariables) {
    command += "echo \"";
    command += name;
    command += "$";
    command += name;
    command += "\"; ";
  }
  return command;
}

// Runs bash -c command and returns what it wrote to standard output. bash is
// started directly (not through /bin/sh, which may not know "source"); the
// pipe is closed and the child reaped on every path. Empty when bash cannot
// be run.
std::string runShell(const std::string& command) {
  std::string output;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return output;

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    close(fds[0]);
    close(fds[1]);
    return output;
  }
  // dup2 onto descriptor 1 clears close-on-exec there; both pipe ends
  // themselves are closed in the child by their close-on-exec flag.
  int status = posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

  pid_t pid = -1;
  if (status == 0) {
    char arg0[] = "bash";
    char arg1[] = "-c";
    char* argv[] = {arg0, arg1, const_cast<char*>(command.c_str()), nullptr};
    status = posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv, environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (status != 0) {
    close(fds[0]);
    return output;
  }

  // From here the read end and the child are released by the guard, also
  // when collecting the output runs out of memory.
  struct Child {
    int fd;
    pid_t pid;
    ~Child() {
      close(fd);
      int childStatus = 0;
      while (waitpid(pid, &childStatus, 0) < 0 && errno == EINTR) {
      }
    }
  } child{fds[0], pid};

  char piece[999];
  for (;;) {
    const ssize_t n = read(child.fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    Environment::cat.debug("Read %d characters", static_cast<int>(n));
    output.append(piece, static_cast<size_t>(n));
  }
  return output;
}

}  // namespace

int Environment::semInitStatus = createLock(&Environment::settingUpLock);

const char* Environment::getenv(const std::string& name) {
  if (!environmentSetUp) {
    const bool locked = lockCreated && semInitStatus == 0;
    if (locked) {
      while (sem_wait(&settingUpLock) != 0 && errno == EINTR) {
      }
    }
    if (!environmentSetUp) {
      cat.debug("Setting up environment");
      if (std::getenv("TELO_PROPS") == nullptr) setupEnvironmentFromScripts();
      cat.debug("Environment OK");
      environmentSetUp = true;
    }
    if (locked) sem_post(&settingUpLock);
  }
  const char* value = std::getenv(name.c_str());
  if (cat.debugEnabled()) {
    try {
      cat.debug("%s=%s", name.c_str(), shownValue(name, value).c_str());
    } catch (const std::exception&) {
      // Out of memory for the log line: the lookup itself still answers.
    }
  }
  return value;
}

void Environment::setupEnvironmentFromScripts() {
  // getenv never throws: running out of memory here counts as "found nothing".
  try {
    std::string output = runShell(setupCommand());
    // The value of a variable stops at a zero byte, as in the environment.
    output.resize(std::strlen(output.c_str()));

    // Lines from the last to the first; only lines preceded by a line feed
    // count, so the leading echo's empty first line is never examined. With
    // nothing overwritten, the last non-empty definition of a variable wins.
    size_t end = output.size();
    for (size_t pos = output.rfind('\n'); pos != std::string::npos;
         pos = pos == 0 ? std::string::npos : output.rfind('\n', pos - 1)) {
      const std::string line = output.substr(pos + 1, end - pos - 1);
      end = pos;
      if (line.empty()) continue;
      const std::string shown = shownLine(line);
      cat.debug("Found %s", shown.c_str());
      for (const char* name : kVariables) {
        cat.debug("Compare %s and %s", name, shown.c_str());
        const size_t length = std::strlen(name);
        if (line.compare(0, length, name) != 0) continue;
        cat.debug("Match found for %s", name);
        const std::string value = line.substr(length);
        if (value.empty()) continue;
        cat.debug("Set environment value to %s", shownValue(name, value.c_str()).c_str());
        setenv(name, value.c_str(), 0);
      }
    }
  } catch (const std::exception&) {
  }
}

std::string Environment::withoutCredentials(const std::string& proxy) {
  const size_t scheme = proxy.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t slash = proxy.find('/', start);
  const size_t at = proxy.rfind('@', slash);
  if (at == std::string::npos || at < start) return proxy;
  return proxy.substr(0, start) + "***" + proxy.substr(at);
}

}  // namespace info
}  // namespace zam
