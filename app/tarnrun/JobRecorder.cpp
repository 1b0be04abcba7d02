/*
 * Turns the facts of one job into named text records and hands them on in batches. lookUp()
 * gathers start values beforehand; start(), progress() and end() each format their values, append
 * them to the shared batch_ through publish() and finish with send(), which passes the batch to
 * the publisher and empties it. end() also derives the exit status from the command's wait status.
 * batch_ has no lock, so these calls belong on one thread.
 */
#include "tarnrun/JobRecorder.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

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
  // value[end] is the first byte to be dropped, and it exists because the value is longer than the
  // limit. While it is a UTF-8 continuation byte, the cut would split a character, so end moves
  // back: with a three-byte character at 998 to 1000, end goes from 1000 to 998 and the whole
  // character is dropped.
  size_t end = kMaxValueBytes;
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  // The dots come on top of the limit, so a cut value can reach 1003 bytes.
  return value.substr(0, end) + "...";
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Seconds as short as they are exact to the millisecond: "60", "0.5".
std::string compactSeconds(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.3f", value);
  std::string out = text;
  // A finite value printed with "%.3f" has a decimal point, so only zeros of the fraction are
  // erased: "60.000" becomes "60." and then "60", and "0.500" becomes "0.5".
  out.erase(out.find_last_not_of('0') + 1);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Bytes as whole kilobytes (KiB, as RSS_KB), rounded down.
std::string kilobytes(long long bytes) { return std::to_string(bytes < 0 ? 0 : bytes / 1024); }

std::string hostName() {
  char name[256] = "";
  // The last byte is kept out of the call and stays zero from the initializer, so the name is
  // terminated however much is filled in.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "default";
  return name;
}

std::string userName() {
  const uid_t uid = ::getuid();
  // The entry lies in storage that a later lookup may overwrite; returning a string copies the
  // name out in time. A user id without an entry is recorded as its number.
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return std::to_string(uid);
}

std::string signalName(int sig) {
  if (const char* abbreviation = sigabbrev_np(sig)) return std::string("SIG") + abbreviation;
  // Real-time signals have no abbreviation, and SIGRTMIN is known only at run time, so they are
  // named by their distance from it: where SIGRTMIN is 34, signal 37 gives "SIGRTMIN+3".
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  return "SIG" + std::to_string(sig);
}

}  // namespace

JobRecorder::Start JobRecorder::lookUp(const JobCommand& command, const StartEnvironment& env,
                                       bool withArgs, const BatchJob& batch, int64_t startTime) {
  // interval, accounting and allocation keep their defaults here; the caller has to fill them in
  // before start() writes them out.
  Start values;
  values.host = hostName();
  values.user = userName();
  values.path = command.resolvedPath(env);
  values.withArgs = withArgs;
  if (withArgs) values.args = command.quotedLine();
  values.batchId = batch.fullId;
  values.time = startTime;
  values.bootId = bootId();
  values.tarnrunPid = ::getpid();
  return values;
}

std::string JobRecorder::bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  // If the file cannot be opened, the read fails and id stays empty, which start() takes as no
  // BOOT_ID record.
  std::getline(in, id);
  return id;
}

void JobRecorder::publish(const char* group, const char* name, const std::string& value) {
  // The time is taken as each record is added, not when the batch is sent, so records of one batch
  // may differ by a second.
  batch_.emplace_back(jobId_, group, name, boundedValue(value),
                      static_cast<int64_t>(std::time(nullptr)), site_);
}

void JobRecorder::send() {
  publisher_.publish(batch_);
  batch_.clear();
}

void JobRecorder::start(const Start& values) {
  publish("JOB", "E_HOST", values.host);
  publish("JOB", "E_USR", values.user);
  publish("JOB", "E_PATH", values.path);
  if (values.withArgs) publish("JOB", "E_ARGS", values.args);
  if (!values.batchId.empty()) publish("JOB", "E_BATCH_ID", values.batchId);
  publish("JOB", "T_START", std::to_string(values.time));
  publish("JOB", "INTERVAL", compactSeconds(values.interval));
  if (!values.bootId.empty()) publish("JOB", "BOOT_ID", values.bootId);
  publish("JOB", "TARNRUN_PID", std::to_string(values.tarnrunPid));
  publish("JOB", "ACCOUNTING", values.accounting);
  publish("JOB", "ALLOC_CPUS", std::to_string(values.allocation.cpus));
  // Zero stands for an unknown memory size and gets no record, so that a reader does not take it
  // for a real allocation.
  if (values.allocation.memKb > 0) {
    publish("JOB", "ALLOC_MEM_KB", std::to_string(values.allocation.memKb));
  }
  send();
}

void JobRecorder::progress(const JobUsage& usage, double elapsedSeconds) {
  publish("PROGRESS", "CPU_USER", seconds(usage.userSeconds));
  publish("PROGRESS", "CPU_SYS", seconds(usage.systemSeconds));
  publish("PROGRESS", "RSS_KB", std::to_string(usage.residentKb));
  publish("PROGRESS", "IO_READ_KB", kilobytes(usage.readBytes));
  publish("PROGRESS", "IO_WRITE_KB", kilobytes(usage.writeBytes));
  publish("PROGRESS", "PROCS", std::to_string(usage.processes));
  publish("PROGRESS", "THREADS", std::to_string(usage.threads));
  publish("PROGRESS", "ELAPSED", seconds(elapsedSeconds));
  send();
}

int JobRecorder::end(int status, int64_t stopTime, const JobUsage& totals, int leftovers,
                     double elapsedSeconds) {
  int exitStatus = 0;
  std::string state;
  // A command ended by a signal has no exit code of its own, so one is made up: SIGTERM, 15, gives
  // RET_CODE 143 and T_STAT "SIGNALED SIGTERM".
  if (WIFSIGNALED(status)) {
    exitStatus = 128 + WTERMSIG(status);
    state = "SIGNALED " + signalName(WTERMSIG(status));
  } else {
    exitStatus = WEXITSTATUS(status);
    state = exitStatus == 0 ? "DONE" : "FAILED";
  }
  publish("JOB", "RET_CODE", std::to_string(exitStatus));
  publish("JOB", "T_STAT", state);
  publish("JOB", "T_STOP", std::to_string(stopTime));
  publish("JOB", "CPU_USER", seconds(totals.userSeconds));
  publish("JOB", "CPU_SYS", seconds(totals.systemSeconds));
  publish("JOB", "MAX_RSS_KB", std::to_string(totals.peakKb));
  publish("JOB", "IO_READ_KB", kilobytes(totals.readBytes));
  publish("JOB", "IO_WRITE_KB", kilobytes(totals.writeBytes));
  publish("JOB", "MAJOR_FAULTS", std::to_string(totals.majorFaults));
  publish("JOB", "VOL_CTX_SWITCHES", std::to_string(totals.voluntarySwitches));
  publish("JOB", "INVOL_CTX_SWITCHES", std::to_string(totals.involuntarySwitches));
  publish("JOB", "LEFTOVER_PROCS", std::to_string(leftovers));
  publish("JOB", "ELAPSED", seconds(elapsedSeconds));
  send();
  return exitStatus;
}

}  // namespace tarnrun
