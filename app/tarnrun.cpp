// tarnrun - runs a batch job's command and publishes its life-cycle records.
//
//   tarnrun [options] -- COMMAND [ARGS...]
//   tarnrun --flush [--spool DIR]
//
// The command runs as tarnrun's child with tarnrun's standard streams and
// its starting environment; the signals a batch system sends (INT, TERM,
// HUP, USR1, USR2) are passed on to it. The records (start, progress every
// --interval seconds, end) go into the monitoring table through the client
// library from a thread of their own, spooled before they are sent, so that
// the monitoring service can neither hold up nor fail the job: tarnrun's
// exit status is always the command's (128 + N for a command killed by
// signal N), and its own failures are lines on standard error.

#include <fcntl.h>
#include <getopt.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <zaminfo/Version.h>
#include <zaminfo/transport/ServletConnection.h>

#include "BatchJob.h"
#include "JobRecord.h"
#include "ProcessTree.h"
#include "RecordPublisher.h"
#include "RecordSpool.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Exit statuses of tarnrun's own failures before the command runs, as env
// and nohup give them: 125 for tarnrun itself, 126 for a command that cannot
// be run, 127 for one that is not found.
constexpr int kUsageStatus = 125;
constexpr int kCannotRunStatus = 126;
constexpr int kNotFoundStatus = 127;

// Every exchange with the servlet is bounded by this unless TELO_TIMEOUT
// says otherwise.
constexpr double kDefaultTimeoutSeconds = 10;

const char kUsage[] =
    "Usage: tarnrun [OPTION]... [--] COMMAND [ARG]...\n"
    "       tarnrun --flush [--spool DIR] [--deadline SECONDS]\n"
    "Run COMMAND and publish its job records into the monitoring service.\n"
    "\n"
    "  --job-id ID         the job id of the records (default: the batch system's\n"
    "                      job id, else the command's process id)\n"
    "  --interval SECONDS  time between progress records (default 60)\n"
    "  --deadline SECONDS  longest wait for the monitoring service at the end\n"
    "                      (default 10)\n"
    "  --spool DIR         where undelivered records are kept (default\n"
    "                      $XDG_STATE_HOME/tarnrun or ~/.local/state/tarnrun)\n"
    "  --flush             deliver the spooled records and exit\n"
    "  --no-args           do not publish the command's arguments (E_ARGS)\n"
    "  --quiet             do not report monitoring failures\n"
    "  --help              show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "The exit status is COMMAND's, or 128 + N when a signal N ended it.\n";

struct Options {
  int64_t jobId = 0;  // 0: from the batch system or the child
  double interval = 60;
  double deadline = 10;
  std::string spool;
  bool flush = false;
  bool noArgs = false;
  bool quiet = false;
};

bool quiet = false;

void report(const std::string& line) {
  if (!quiet) std::fprintf(stderr, "tarnrun: %s\n", line.c_str());
}

[[noreturn]] void usageError(const std::string& line) {
  std::fprintf(stderr, "tarnrun: %s\nTry 'tarnrun --help' for more information.\n", line.c_str());
  std::exit(kUsageStatus);
}

// A number of seconds: finite, above zero unless zero is allowed, at most
// a year.
double readSeconds(const char* option, const char* text, bool zeroAllowed) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0 ||
      (value == 0 && !zeroAllowed) || value > 365.0 * 24 * 3600) {
    usageError(std::string("invalid ") + option + " '" + text + "'");
  }
  return value;
}

Options readOptions(int argc, char** argv) {
  enum { kJobId = 1, kInterval, kDeadline, kSpool, kFlush, kNoArgs, kQuiet, kHelp, kVersion };
  const option longOptions[] = {
      {"job-id", required_argument, nullptr, kJobId},
      {"interval", required_argument, nullptr, kInterval},
      {"deadline", required_argument, nullptr, kDeadline},
      {"spool", required_argument, nullptr, kSpool},
      {"flush", no_argument, nullptr, kFlush},
      {"no-args", no_argument, nullptr, kNoArgs},
      {"quiet", no_argument, nullptr, kQuiet},
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  opterr = 0;
  // "+": the first word that is not an option starts the command, whose own
  // options are left alone.
  for (;;) {
    const int index = optind;
    const int c = getopt_long(argc, argv, "+:", longOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case kJobId: {
        const std::string text = optarg;
        const int64_t id = BatchJobs::leadingId(text);
        if (id <= 0 || std::to_string(id) != text) usageError("invalid --job-id '" + text + "'");
        options.jobId = id;
        break;
      }
      case kInterval:
        options.interval = readSeconds("--interval", optarg, false);
        break;
      case kDeadline:
        options.deadline = readSeconds("--deadline", optarg, true);
        break;
      case kSpool:
        if (*optarg == '\0') usageError("invalid --spool ''");
        options.spool = optarg;
        break;
      case kFlush:
        options.flush = true;
        break;
      case kNoArgs:
        options.noArgs = true;
        break;
      case kQuiet:
        options.quiet = true;
        break;
      case kHelp:
        std::fputs(kUsage, stdout);
        std::exit(0);
      case kVersion:
        std::printf("tarnrun %s\n", ZAMINFO_VERSION);
        std::exit(0);
      case ':':
        usageError(std::string("option '") + argv[index] + "' needs a value");
      default:
        usageError(std::string("unknown option '") + argv[index] + "'");
    }
  }
  if (options.flush && optind < argc) usageError("--flush takes no command");
  if (!options.flush && optind == argc) usageError("no command given");
  return options;
}

// The environment tarnrun was started with, copied before anything (the
// library's site discovery) may add to it.
class StartEnvironment {
 public:
  StartEnvironment() {
    for (char** entry = environ; *entry != nullptr; ++entry) entries_.emplace_back(*entry);
    for (std::string& entry : entries_) pointers_.push_back(&entry[0]);
    pointers_.push_back(nullptr);
  }
  char* const* envp() const { return pointers_.data(); }
  const char* get(const std::string& name) const {
    for (const std::string& entry : entries_) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        return entry.c_str() + name.size() + 1;
      }
    }
    return nullptr;
  }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// The command line as a shell would read it back: words of safe characters
// as they are, every other word in single quotes.
std::string quotedCommandLine(char* const* words) {
  std::string line;
  for (char* const* word = words; *word != nullptr; ++word) {
    if (!line.empty()) line += ' ';
    const std::string text = *word;
    // "=" in the first word would read back as an assignment.
    const char* safe = line.empty() ? "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789@%_+:,./-"
                                    : "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789@%_+=:,./-";
    const bool plain = !text.empty() && text.find_first_not_of(safe) == std::string::npos;
    if (plain) {
      line += text;
      continue;
    }
    line += '\'';
    for (char c : text) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

// Where the command was found: its PATH lookup as execvp does it, with
// links and relative parts resolved.
std::string resolvedPath(const std::string& command, const StartEnvironment& env) {
  std::string found = command;
  if (command.find('/') == std::string::npos) {
    std::string path;
    if (const char* value = env.get("PATH")) {
      path = value;
    } else {
      char fallback[256] = "";
      confstr(_CS_PATH, fallback, sizeof fallback);
      path = fallback;
    }
    for (size_t start = 0;;) {
      const size_t colon = path.find(':', start);
      std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
      if (dir.empty()) dir = ".";
      const std::string candidate = dir + "/" + command;
      struct stat info;
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        break;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  char* real = ::realpath(found.c_str(), nullptr);
  if (real == nullptr) return found;
  std::string result = real;
  std::free(real);
  return result;
}

std::string hostName() {
  char name[256] = "";
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "default";
  return name;
}

std::string userName() {
  const uid_t uid = ::getuid();
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return std::to_string(uid);
}

std::string signalName(int sig) {
  if (const char* abbreviation = sigabbrev_np(sig)) return std::string("SIG") + abbreviation;
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  return "SIG" + std::to_string(sig);
}

// The longest value a record carries. A statement travels in the request
// line, where every byte may grow sixfold (a quote is doubled, then each
// escaped as %27); services refuse request lines beyond 8 KiB, and a record
// they refuse would hold up every record behind it.
constexpr size_t kMaxValueBytes = 1000;

// value, cut to kMaxValueBytes (not inside a UTF-8 character) and ended by
// "..." when it is longer.
std::string boundedValue(const std::string& value) {
  if (value.size() <= kMaxValueBytes) return value;
  size_t end = kMaxValueBytes;
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  return value.substr(0, end) + "...";
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

double toSeconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// The spool directory: --spool, else $XDG_STATE_HOME/tarnrun, else
// ~/.local/state/tarnrun. Empty when there is no home to put it in.
std::string spoolDirectory(const Options& options, const StartEnvironment& env) {
  if (!options.spool.empty()) return options.spool;
  const char* state = env.get("XDG_STATE_HOME");
  // Relative values are to be ignored, as for every XDG base directory.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/tarnrun";
  std::string home;
  if (const char* value = env.get("HOME")) home = value;
  if (home.empty()) {
    if (const passwd* entry = ::getpwuid(::getuid())) home = entry->pw_dir;
  }
  if (home.empty()) return "";
  return home + "/.local/state/tarnrun";
}

// Ends the process with status while the publisher's thread is still
// blocked in an exchange: no destructor or exit handler may run under it.
[[noreturn]] void abandonPublisher(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

int flushSpool(const Options& options, const StartEnvironment& env) {
  const std::string dir = spoolDirectory(options, env);
  if (dir.empty()) {
    report("no spool directory: set --spool or HOME");
    return 1;
  }
  RecordPublisher::Settings settings;
  settings.spoolDirectory = dir;
  RecordPublisher publisher(settings, report);
  publisher.start();
  const bool done =
      publisher.finish(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(options.deadline)));
  if (!done) report("deadline reached; what is not delivered stays in " + dir);
  const int status = done && publisher.flushedAll() ? 0 : 1;
  if (!done) abandonPublisher(status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const StartEnvironment env;
  const Options options = readOptions(argc, argv);
  quiet = options.quiet;

  // tarnrun writes to standard error; a closed one must not kill it.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGPIPE);
  if (options.flush) {
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    zam::info::ServletConnection::setDefaultTimeout(kDefaultTimeoutSeconds);
    return flushSpool(options, env);
  }

  // The forwarded signals and SIGCHLD are taken by sigtimedwait below; they
  // are blocked before the child and the publisher's thread exist, so that
  // none is missed and none reaches the thread. The child gets the mask
  // tarnrun was started with.
  const int forwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : forwarded) sigaddset(&waited, sig);
  sigaddset(&waited, SIGCHLD);
  for (int sig : forwarded) sigaddset(&blocked, sig);
  sigaddset(&blocked, SIGCHLD);
  sigset_t startMask;
  pthread_sigmask(SIG_BLOCK, &blocked, &startMask);

  // The child is started first, before any monitoring: nothing of the
  // service can delay it.
  char* const* command = argv + optind;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigmask(&attributes, &startMask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, command[0], nullptr, &attributes, command, env.envp());
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    std::fprintf(stderr, "tarnrun: cannot run %s: %s\n", command[0], std::strerror(spawned));
    return spawned == ENOENT ? kNotFoundStatus : kCannotRunStatus;
  }
  const Clock::time_point started = Clock::now();
  const int64_t startTime = static_cast<int64_t>(std::time(nullptr));

  // A standard stream tarnrun was started without (the child has it so)
  // must not become the spool file or a socket, which report lines would
  // then be written into.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      if (::open("/dev/null", O_RDWR | O_CLOEXEC) < 0) break;
    }
  }

  zam::info::ServletConnection::setDefaultTimeout(kDefaultTimeoutSeconds);
  const BatchJob batch = BatchJobs::detect([&env](const std::string& name) { return env.get(name); });
  const int64_t jobId = options.jobId > 0 ? options.jobId : batch.jobId > 0 ? batch.jobId : child;

  const std::string dir = spoolDirectory(options, env);
  std::unique_ptr<RecordSpool> spool;
  if (dir.empty()) {
    report("no spool directory (set --spool or HOME); records not delivered will be lost");
  } else {
    try {
      spool = RecordSpool::create(dir, jobId);
    } catch (const SpoolError& failure) {
      report(std::string(failure.what()) + "; records not delivered will be lost");
    }
  }

  RecordPublisher::Settings settings;
  settings.spool = spool.get();
  settings.spoolDirectory = dir;
  // Idle for an interval between progress records, and more: the instance
  // must not be ended in between.
  settings.terminationSeconds = std::min(2.0e6, std::max(120.0, 3 * options.interval));
  // A service that failed is tried again with the next progress record.
  settings.retrySeconds = options.interval;
  // The start records' values are looked up before the thread exists: the
  // library may add to the environment from there, and the system's user
  // and host lookups may read it.
  const std::string host = hostName();
  const std::string user = userName();
  const std::string path = resolvedPath(command[0], env);

  // Owned by nobody once abandoned: a blocked thread keeps using it until
  // _exit.
  auto* publisher = new RecordPublisher(settings, report);
  publisher->start();

  auto publish = [&](const char* group, const char* name, const std::string& value) {
    publisher->publish(
        {jobId, group, name, boundedValue(value), static_cast<int64_t>(std::time(nullptr))});
  };
  publish("JOB", "E_HOST", host);
  publish("JOB", "E_USR", user);
  publish("JOB", "E_PATH", path);
  if (!options.noArgs) publish("JOB", "E_ARGS", quotedCommandLine(command));
  if (!batch.fullId.empty()) publish("JOB", "E_BATCH_ID", batch.fullId);
  publish("JOB", "T_START", std::to_string(startTime));

  // A progress record at least every third of the termination interval in
  // force, which the service may keep shorter than asked; until it has
  // answered, the wait is cut to a second so that a shorter one is heeded
  // from the start.
  auto samplePeriod = [&] {
    const double inForce = publisher->terminationInForce();
    const double period = inForce > 0 ? std::min(options.interval, inForce / 3) : options.interval;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
  };
  Clock::time_point lastSample = started;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t ended = ::wait4(child, &status, WNOHANG, &usage);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) {
      // Cannot happen for our own child; do not spin if it does.
      report(std::string("cannot wait for the command: ") + std::strerror(errno));
      status = 0;
      break;
    }
    const Clock::time_point now = Clock::now();
    const Clock::duration period = samplePeriod();
    if (now >= lastSample + period) {
      TreeUsage tree;
      if (ProcessTree::sample(child, tree)) {
        const double elapsed = std::chrono::duration<double>(now - started).count();
        publish("PROGRESS", "CPU_USER", seconds(tree.userSeconds));
        publish("PROGRESS", "CPU_SYS", seconds(tree.systemSeconds));
        publish("PROGRESS", "RSS_KB", std::to_string(tree.residentKb));
        publish("PROGRESS", "ELAPSED", seconds(elapsed));
      }
      // A late sample (a stopped machine) is not made up for.
      while (lastSample + period <= now) lastSample += period;
      continue;
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(lastSample + period - now);
    if (publisher->terminationInForce() <= 0) {
      wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::seconds(1));
    }
    timespec timeout{static_cast<time_t>(wait.count() / 1000000000),
                     static_cast<long>(wait.count() % 1000000000)};
    siginfo_t info;
    const int sig = sigtimedwait(&waited, &info, &timeout);
    if (sig <= 0 || sig == SIGCHLD) continue;
    // A signal from the terminal (Ctrl-C, a hang-up) already went to the
    // whole foreground process group, the child included: passing it on
    // would deliver it twice.
    if (info.si_code == SI_KERNEL) continue;
    ::kill(child, sig);
  }
  const Clock::time_point endedAt = Clock::now();
  const Clock::time_point deadline =
      endedAt + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(options.deadline));

  int exitStatus = 0;
  std::string state;
  if (WIFSIGNALED(status)) {
    exitStatus = 128 + WTERMSIG(status);
    state = "SIGNALED " + signalName(WTERMSIG(status));
  } else {
    exitStatus = WEXITSTATUS(status);
    state = exitStatus == 0 ? "DONE" : "FAILED";
  }
  publish("JOB", "RET_CODE", std::to_string(exitStatus));
  publish("JOB", "T_STAT", state);
  publish("JOB", "T_STOP", std::to_string(static_cast<int64_t>(std::time(nullptr))));
  publish("JOB", "CPU_USER", seconds(toSeconds(usage.ru_utime)));
  publish("JOB", "CPU_SYS", seconds(toSeconds(usage.ru_stime)));
  publish("JOB", "MAX_RSS_KB", std::to_string(usage.ru_maxrss));
  publish("JOB", "ELAPSED", seconds(std::chrono::duration<double>(endedAt - started).count()));

  // A signal to stop (the batch system's TERM at the end of the job's time)
  // ends the wait at once: the records are in the spool already.
  bool stopped = false;
  const bool done = publisher->finish(deadline, [&waited, &stopped] {
    const timespec now{0, 0};
    siginfo_t info;
    int sig;
    while ((sig = sigtimedwait(&waited, &info, &now)) > 0) {
      if (sig != SIGCHLD) stopped = true;
    }
    return stopped;
  });
  if (!done) {
    report(stopped ? "stopped by a signal before the service answered"
                   : "monitoring deadline reached, the service did not answer in time");
  }
  if (spool) {
    const size_t kept = spool->unacknowledged();
    if (kept == 0 && done) {
      try {
        spool->remove();
      } catch (const SpoolError& failure) {
        report(failure.what());
      }
    } else if (kept > 0) {
      report(std::to_string(kept) + " records kept in " + spool->path() +
             " for a later delivery (tarnrun --flush)");
    }
  } else if (publisher->undelivered() > 0) {
    report(std::to_string(publisher->undelivered()) + " records lost");
  }
  if (!done) abandonPublisher(exitStatus);
  delete publisher;
  spool.reset();
  return exitStatus;
}
