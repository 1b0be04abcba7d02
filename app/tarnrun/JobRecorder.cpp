#include "tarnrun/JobRecorder.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace tarnrun {

namespace {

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

}  // namespace

JobRecorder::Start JobRecorder::lookUp(const JobCommand& command, const StartEnvironment& env,
                                       bool withArgs, const BatchJob& batch, int64_t startTime) {
  Start values;
  values.host = hostName();
  values.user = userName();
  values.path = command.resolvedPath(env);
  values.withArgs = withArgs;
  if (withArgs) values.args = command.quotedLine();
  values.batchId = batch.fullId;
  values.time = startTime;
  return values;
}

void JobRecorder::publish(const char* group, const char* name, const std::string& value) {
  publisher_.publish(
      {jobId_, group, name, boundedValue(value), static_cast<int64_t>(std::time(nullptr))});
}

void JobRecorder::start(const Start& values) {
  publish("JOB", "E_HOST", values.host);
  publish("JOB", "E_USR", values.user);
  publish("JOB", "E_PATH", values.path);
  if (values.withArgs) publish("JOB", "E_ARGS", values.args);
  if (!values.batchId.empty()) publish("JOB", "E_BATCH_ID", values.batchId);
  publish("JOB", "T_START", std::to_string(values.time));
}

void JobRecorder::progress(const TreeUsage& tree, double elapsedSeconds) {
  publish("PROGRESS", "CPU_USER", seconds(tree.userSeconds));
  publish("PROGRESS", "CPU_SYS", seconds(tree.systemSeconds));
  publish("PROGRESS", "RSS_KB", std::to_string(tree.residentKb));
  publish("PROGRESS", "ELAPSED", seconds(elapsedSeconds));
}

int JobRecorder::end(int status, const rusage& usage, double elapsedSeconds) {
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
  publish("JOB", "ELAPSED", seconds(elapsedSeconds));
  return exitStatus;
}

}  // namespace tarnrun
