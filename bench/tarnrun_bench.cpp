// tarnrun's cost to a job, against floors measured in the same run:
//  1. the wall time of "tarnrun -- true" (start, records acknowledged by a
//     real telod, end) against "tarnrun --version" (the program's load
//     alone), medians of interleaved runs; goal: at most 5 ms above;
//  2. the CPU tarnrun takes while a job of 1,000 processes runs with a
//     progress record every second, as a share of one core, against the
//     same for a job of one process; goal: at most 0.5%.
//
//   tarnrun_bench [--cpus LIST] [--rounds N] [--cost-only] [--against PATH]
//
// --cpus pins the benchmark, its telod and every tarnrun to the CPUs of
// LIST (as taskset -c takes them: "11,12", "8-11"), so that runs beside
// other work compare like with like; the set in use is printed either way.
// --cost-only measures the wall time alone. --against times another build
// of tarnrun in the same rounds (each round runs the floor, this build and
// that one, beside the same telod), for a comparison on equal terms.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/ProcessStats.h"
#include "support/TelodProcess.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& w : words) out.push_back(&w[0]);
  out.push_back(nullptr);
  return out;
}

pid_t start(std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<char*> args = pointers(argv), envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Milliseconds from start to reaped; -1 when it did not exit with 0.
double timedRun(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const Clock::time_point begin = Clock::now();
  const pid_t pid = start(argv, env);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// The CPU time of pid so far, all its threads, to the nanosecond (the
// kernel's process clock, not its tick counts); -1 when it is gone.
double cpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// tarnrun's CPU share of one core over window seconds of a job of n
// sleeping processes, after they all run.
double samplingShare(const std::string& tarnrun, const std::vector<std::string>& env,
                     const std::string& spool, int n, double window) {
  const std::string script = "i=0; while [ $i -lt " + std::to_string(n) +
                             " ]; do sleep 600 & i=$((i+1)); done; wait";
  const pid_t pid = start({tarnrun, "--quiet", "--kill-leftovers", "--interval", "1", "--spool",
                           spool, "--", "sh", "-c", script},
                          env);
  if (pid < 0) return -1;
  // The processes' start is not tarnrun's cost: wait until they run.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const double before = cpuSeconds(pid);
  const Clock::time_point begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  const double used = cpuSeconds(pid) - before;
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  ::kill(pid, SIGTERM);  // passed on to the shell, whose sleeps are then ended
  int status = 0;
  ::waitpid(pid, &status, 0);
  return used / elapsed;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tarnrun_bench [--cpus LIST] [--rounds N] [--cost-only] [--against PATH]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 41;
  bool costOnly = false;
  const char* cpus = nullptr;
  const char* against = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cpus") == 0 && i + 1 < argc) {
      cpus = argv[++i];
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
      if (rounds < 1) usage();
    } else if (std::strcmp(argv[i], "--against") == 0 && i + 1 < argc) {
      against = argv[++i];
    } else if (std::strcmp(argv[i], "--cost-only") == 0) {
      costOnly = true;
    } else {
      usage();
    }
  }
  // Before anything starts: telod and every tarnrun inherit the set.
  cpu_set_t set;
  if (cpus != nullptr) {
    if (!benchsupport::parseCpus(cpus, set)) usage();
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
      std::fprintf(stderr, "tarnrun_bench: cannot pin to CPUs %s: %s\n", cpus,
                   std::strerror(errno));
      return 1;
    }
  }
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    std::printf("CPUs %s%s\n", benchsupport::cpuList(set).c_str(), cpus != nullptr ? " (pinned)" : " (not pinned)");
  }

  testsupport::TempDir dir;
  servicetest::TelodProcess telod({"--db", dir.path() + "/telo.db"});
  testsupport::useTeloProps(dir, telod.url("/telo/StreamProducer"));
  const std::string tarnrun = TARNRUN_BINARY;
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TELO_PROPS=" + dir.path(),
                                        "HOME=" + dir.path()};
  const std::string spool = dir.path() + "/spool";

  std::vector<double> version, job, other;
  for (int i = 0; i < rounds; ++i) {
    const double v = timedRun({tarnrun, "--version"}, env);
    const double j = timedRun({tarnrun, "--quiet", "--spool", spool, "--", "true"}, env);
    const double o =
        against != nullptr ? timedRun({against, "--quiet", "--spool", spool, "--", "true"}, env) : 0;
    if (v < 0 || j < 0 || o < 0) {
      std::fprintf(stderr, "tarnrun_bench: a run failed\n");
      return 1;
    }
    version.push_back(v);
    job.push_back(j);
    other.push_back(o);
  }
  const double floorMs = benchsupport::median(version), jobMs = benchsupport::median(job);
  std::printf("tarnrun --version (floor)      median %6.2f ms over %d runs\n", floorMs, rounds);
  std::printf("tarnrun -- true, acknowledged  median %6.2f ms: %+.2f ms above the floor "
              "(goal <= 5 ms: %s)\n",
              jobMs, jobMs - floorMs, jobMs - floorMs <= 5 ? "met" : "not met");
  if (against != nullptr) {
    const double otherMs = benchsupport::median(other);
    std::printf("%s -- true  median %6.2f ms: %+.2f ms above the floor\n", against, otherMs,
                otherMs - floorMs);
  }
  if (costOnly) return 0;

  const double window = 10;
  const double one = samplingShare(tarnrun, env, spool, 1, window);
  const double thousand = samplingShare(tarnrun, env, spool, 1000, window);
  std::printf("tarnrun CPU, job of 1 process (floor)  %.3f%% of a core\n", 100 * one);
  std::printf("tarnrun CPU, job of 1000 processes     %.3f%% of a core: %+.3f%% for the "
              "sampling (goal <= 0.5%%: %s)\n",
              100 * thousand, 100 * (thousand - one), thousand - one <= 0.005 ? "met" : "not met");
  return 0;
}
