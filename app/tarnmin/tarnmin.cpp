// tarnmin - a dummy job producer.
//
// Publishes the life-cycle records of one job (host, user, executable path,
// start time, comments, one counter per two-second tick, return code,
// status and stop time) into the monitoring table tarnJobExOutMessage, one
// SQL INSERT per record, through one stream producer.
//
//   tarnmin [ticks [jobId]]
//   tarnmin -h | --help | --version
//
// Exit status: 0 when every record was published, 1 when the producer
// could not be created or a record could not be published. The first SIGINT
// or SIGTERM ends the run after the record or wait in progress: the producer
// is still closed, "Interrupted" goes to standard error and the program then
// dies by that signal (status 130 or 143 in a shell); a second one ends it
// at once.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <zaminfo/Version.h>
#include <zaminfo/common/TELOException.h>
#include <zaminfo/common/TextUtil.h>
#include <zaminfo/producer/StreamProducer.h>
#include <zaminfo/producer/TimeInterval.h>

#include "jobrecord/JobRecordSite.h"

namespace tarnmin {

using jobrecord::jobPredicate;
using jobrecord::jobRecordInsert;
using jobrecord::kTable;
using jobrecord::sqlLiteral;
using zam::info::StreamProducer;
using zam::info::TELOException;
using zam::info::TextUtil;
using zam::info::TimeInterval;

namespace {

// The signal that asked the run to stop, 0 while none has.
volatile sig_atomic_t stopSignal = 0;

// The first SIGINT or SIGTERM is noted for the run to stop at its next
// step; from then on both have their default action, so a second one ends
// the program at once.
extern "C" void requestStop(int signal) {
  if (stopSignal == 0) stopSignal = signal;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGINT, &fallback, nullptr);
  sigaction(SIGTERM, &fallback, nullptr);
}

// SA_RESTART keeps the library's and stdio's blocking calls going; the one
// wait of the program itself (the tick's sleep) notices the request. A
// signal that the program was started with ignored (a background job) stays
// ignored.
void installStopHandlers() {
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = requestStop;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = SA_RESTART;
    sigaction(signal, &handler, nullptr);
  }
}

bool stopRequested() { return stopSignal != 0; }

extern "C" char** environ;

// Runs the shell command "sleep 2s" and waits for it, as system() would,
// but without ignoring SIGINT meanwhile: a stop request ends the wait (and
// the sleep, if the signal did not reach it already).
void waitTwoSeconds() {
  char arg0[] = "sh";
  char arg1[] = "-c";
  char arg2[] = "sleep 2s";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t child = -1;
  if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return;
  // Polled rather than blocked in waitpid, which SA_RESTART would resume
  // after the signal; a tenth of a second is well inside the tick.
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) return;
    if (stopRequested()) {
      kill(child, SIGTERM);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    const timespec tenth{0, 100 * 1000 * 1000};
    nanosleep(&tenth, nullptr);
  }
}

void printUsage() {
  std::printf(
      "usage: tarnmin [ticks [jobId]]\n"
      "  ticks      number of counter records, published two seconds apart (default 1)\n"
      "  jobId      the job id of every record (default 42)\n"
      "  -h, --help print this help and exit\n"
      "  --version  print the version and exit\n");
}

}  // namespace

int iJobId = TextUtil::leadingInt("42");
char acHostName[64] = "default";
char* acExecPath = nullptr;

namespace {

void printFailure(const char* what, const TELOException& failure) {
  std::printf("%s%s\n", what, failure.what());
  std::fflush(stdout);
}

// The host name from the system, or else the first word of /etc/HOSTNAME;
// "default" when neither gives one. The result is always terminated.
void lookUpHostName() {
  char name[sizeof acHostName];
  if (gethostname(name, sizeof name) == 0) {
    // A name that fills the buffer may come back unterminated.
    name[sizeof name - 1] = '\0';
    std::snprintf(acHostName, sizeof acHostName, "%s", name);
    return;
  }
  std::printf("Can't get hostname\n\n");
  FILE* file = std::fopen("/etc/HOSTNAME", "r");
  if (file == nullptr) {
    std::printf("Can't read hostname\n\n");
    return;
  }
  if (std::fscanf(file, "%63s", name) == 1) {
    std::snprintf(acHostName, sizeof acHostName, "%s", name);
  }
  std::fclose(file);
}

}  // namespace

// The publisher: owns the producer through which every record of the job
// is sent. The constructor creates and configures the producer and
// publishes the start records; finish() publishes the final ones. Only
// publishing raises (TELOException); destruction just deletes the producer,
// which closes its instance while it is connected.
class Tarn {
 public:
  Tarn();
  Tarn(const Tarn&) = delete;
  Tarn& operator=(const Tarn&) = delete;
  ~Tarn() = default;

  bool hasProducer() const { return pProducer != nullptr; }

  // Publishes one record; value must already be in SQL literal form.
  // Always returns 0.
  int updateJobParameter(int jobId, std::string group, std::string name, std::string value);

  // Publishes the return code, status and stop time.
  void finish();

 private:
  char acStartTime[32];
  char acJobId[50];
  char acTimeStamp[34] = "";
  std::unique_ptr<StreamProducer> pProducer;
  std::unique_ptr<TimeInterval> pInterval;
};

Tarn::Tarn() {
  std::snprintf(acStartTime, sizeof acStartTime, "%li", static_cast<long>(std::time(nullptr)));
  std::snprintf(acJobId, sizeof acJobId, "%d", iJobId);
  pInterval = std::make_unique<TimeInterval>();

  try {
    pProducer = std::make_unique<StreamProducer>();
  } catch (const TELOException& failure) {
    printFailure("Exception creating producer: ", failure);
    // Everything below needs the producer.
    return;
  }

  if (stopRequested()) return;
  try {
    pProducer->declareTable(kTable, jobPredicate(acJobId));
  } catch (const TELOException& failure) {
    printFailure("Exception declaring table: ", failure);
  }

  if (stopRequested()) return;
  try {
    pInterval->setBySeconds(2.0);
    pProducer->setMinRetentionPeriod(*pInterval);
    pInterval->setBySeconds(120.0);
    pProducer->setTerminationInterval(*pInterval);
  } catch (const TELOException& failure) {
    printFailure("Exception tweaking producer: ", failure);
  }

  updateJobParameter(iJobId, "JOB", "E_HOST", sqlLiteral(acHostName));
  updateJobParameter(iJobId, "JOB", "E_USR", "ExecUser");
  updateJobParameter(iJobId, "JOB", "E_PATH", sqlLiteral(acExecPath));
  updateJobParameter(iJobId, "JOB", "T_START", acStartTime);
}

int Tarn::updateJobParameter(int jobId, std::string group, std::string name, std::string value) {
  // Once a stop is requested no further record is published.
  if (stopRequested()) return 0;
  std::snprintf(acJobId, sizeof acJobId, "%d", jobId);
  std::snprintf(acTimeStamp, sizeof acTimeStamp, "%li", static_cast<long>(std::time(nullptr)));
  pProducer->insert(jobRecordInsert(acJobId, group, name, value, acTimeStamp));
  return 0;
}

void Tarn::finish() {
  updateJobParameter(iJobId, "JOB", "RET_CODE", "RetCode");
  updateJobParameter(iJobId, "JOB", "T_STAT", "TStat");
  // The stop time is the time stamp of the status record just published.
  updateJobParameter(iJobId, "JOB", "T_STOP", acTimeStamp);
}

// The program: the banner, the start records, one counter record per tick,
// the final records; the exit status as the file's head describes it.
int run(int argc, char** argv) {
  // Asking for help or the version publishes nothing.
  for (int i = 1; i < argc && i <= 2; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      printUsage();
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("tarnmin %s\n", ZAMINFO_VERSION);
      return 0;
    }
  }
  installStopHandlers();

  // The arguments are read as atoi reads them, but saturated where atoi is
  // undefined (glibc wraps 4294967313 round to 17).
  int ticks = argc > 1 ? TextUtil::leadingInt(argv[1]) : 0;
  if (ticks <= 0) ticks = 1;

  // The banner is the program's own text, kept as it has always read; the
  // release's version is what --version prints.
  std::printf("tarnmin - the TARN dummy producer\n\nversion v2_3\n\n");

  if (argc > 2) {
    iJobId = TextUtil::leadingInt(argv[2]);
    if (iJobId <= 0) iJobId = TextUtil::leadingInt("42");
  }

  lookUpHostName();
  acExecPath = argv[0];

  // A failed record ends the run: the records after it are not attempted,
  // and leaving this block deletes the producer, which closes it.
  try {
    Tarn tarn;
    if (!tarn.hasProducer() && !stopRequested()) return 1;
    tarn.updateJobParameter(iJobId, "test", "comment", "I''ve started...");
    for (int i = 0; i < ticks && !stopRequested(); ++i) {
      std::printf("Waiting 2 seconds\n");
      std::fflush(stdout);
      waitTwoSeconds();
      char counter[16];
      std::snprintf(counter, sizeof counter, "%d", i);
      tarn.updateJobParameter(iJobId, "test", "counter", counter);
    }
    tarn.updateJobParameter(iJobId, "test", "comment", "... so I''ll finish.");
    if (!stopRequested()) tarn.finish();
  } catch (const TELOException& failure) {
    printFailure("Exception publishing record: ", failure);
    if (!stopRequested()) return 1;
  }

  const int signal = stopSignal;
  if (signal == 0) return 0;
  // The producer is closed: now die by the signal, so that a calling shell
  // sees the interrupt (status 128 + the signal number).
  std::fflush(stdout);
  std::fputs("Interrupted\n", stderr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  return 128 + signal;  // not reached unless the signal is held off
}

}  // namespace tarnmin

int main(int argc, char** argv) { return tarnmin::run(argc, argv); }
