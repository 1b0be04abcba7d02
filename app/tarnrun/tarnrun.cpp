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
//
// A run has three steps: start the command (JobCommand, with JobSignals
// blocked) and its start records, watch it (JobWatch: signals passed on,
// progress samples), then its end records and the bounded wait for their
// delivery.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include <zaminfo/common/Properties.h>
#include <zaminfo/common/TELOException.h>
#include <zaminfo/transport/ServletConnection.h>

#include "tarnrun/Allocation.h"
#include "tarnrun/BatchJob.h"
#include "tarnrun/JobCgroup.h"
#include "tarnrun/JobCommand.h"
#include "tarnrun/JobRecorder.h"
#include "tarnrun/JobSignals.h"
#include "tarnrun/JobWatch.h"
#include "tarnrun/Options.h"
#include "tarnrun/ParserSetUp.h"
#include "tarnrun/RecordPublisher.h"
#include "tarnrun/RecordSpool.h"
#include "tarnrun/Report.h"
#include "tarnrun/StartEnvironment.h"

namespace tarnrun {

namespace {

using Clock = std::chrono::steady_clock;

// Every exchange with the servlet is bounded by this unless TELO_TIMEOUT
// says otherwise.
constexpr double kDefaultTimeoutSeconds = 10;

Clock::time_point after(Clock::time_point from, double seconds) {
  return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Ends the process with status while the publisher's thread is still
// blocked in an exchange: no destructor or exit handler may run under it.
[[noreturn]] void abandonPublisher(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// tarnrun --flush: delivers what earlier runs left in the spool directory.
int flushSpool(const Options& options, const StartEnvironment& env) {
  const std::string dir = env.spoolDirectory(options.spool);
  if (dir.empty()) {
    report("no spool directory: set --spool or HOME");
    return 1;
  }
  RecordPublisher::Settings settings;
  settings.spoolDirectory = dir;
  RecordPublisher publisher(settings, report);
  publisher.start();
  const bool done = publisher.finish(after(Clock::now(), options.deadline));
  if (!done) report("deadline reached; what is not delivered stays in " + dir);
  const int status = done && publisher.flushedAll() ? 0 : 1;
  if (!done) abandonPublisher(status);
  return status;
}

// A standard stream tarnrun was started without (the child has it so)
// must not become the spool file or a socket, which report lines would
// then be written into.
void fillMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      if (::open("/dev/null", O_RDWR | O_CLOEXEC) < 0) break;
    }
  }
}

// The samples hold three descriptors open for each of the job's processes
// (ProcessTracker), so tarnrun takes what the hard limit allows. Called
// after the command started: it keeps the limits it was given.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // else fewer are held, and the rest reopened
}

// The job's spool file in dir; nullptr (reported) when there is none.
std::unique_ptr<RecordSpool> jobSpool(const std::string& dir, int64_t jobId) {
  if (dir.empty()) {
    report("no spool directory (set --spool or HOME); records not delivered will be lost");
    return nullptr;
  }
  try {
    return RecordSpool::create(dir, jobId);
  } catch (const SpoolError& failure) {
    report(std::string(failure.what()) + "; records not delivered will be lost");
    return nullptr;
  }
}

RecordPublisher::Settings publisherSettings(const Options& options, RecordSpool* spool,
                                            const std::string& dir) {
  RecordPublisher::Settings settings;
  settings.spool = spool;
  settings.spoolDirectory = dir;
  // Idle for an interval between progress records, and more: the instance
  // must not be ended in between.
  settings.terminationSeconds = std::min(2.0e6, std::max(120.0, 3 * options.interval));
  // A service that failed is tried again with the next progress record.
  settings.retrySeconds = options.interval;
  return settings;
}

// Waits for the records to be delivered, at most until deadline; a signal
// to stop (the batch system's TERM at the end of the job's time) ends the
// wait at once: the records are in the spool already. Reports what is kept
// or lost. True when the publisher's thread has ended.
bool finishDelivery(RecordPublisher& publisher, RecordSpool* spool, const JobSignals& signals,
                    Clock::time_point deadline) {
  bool stopped = false;
  const bool done = publisher.finish(deadline, [&signals, &stopped] {
    if (signals.takeStopRequest()) stopped = true;
    return stopped;
  });
  if (!done) {
    report(stopped ? "stopped by a signal before the service answered"
                   : "monitoring deadline reached, the service did not answer in time");
  }
  if (spool != nullptr) {
    const size_t kept = spool->unacknowledged();
    if (kept == 0 && done) {
      try {
        spool->remove();
      } catch (const SpoolError& failure) {
        report(failure.what());
      }
    } else if (kept > 0) {
      // Left for later: they must outlast the machine as well.
      try {
        spool->sync();
      } catch (const SpoolError& failure) {
        report(failure.what());
      }
      report(std::to_string(kept) + " records kept in " + spool->path() +
             " for a later delivery (tarnrun --flush)");
    }
  } else if (publisher.undelivered() > 0) {
    report(std::to_string(publisher.undelivered()) + " records lost");
  }
  return done;
}

// The first two columns: the options, else telo.props's keys for tarnrun,
// else the defaults tarnmin uses. Reads telo.props, which may run the
// site's set-up: call after the command started, before the publisher's
// thread exists.
jobrecord::Site siteOf(const Options& options) {
  jobrecord::Site site;
  std::string host = options.siteHost, name = options.databaseName;
  if (host.empty() || name.empty()) {
    try {
      const zam::info::Properties props("telo");
      if (host.empty()) host = props.getProperty("tarnrunSiteHost", "");
      if (name.empty()) name = props.getProperty("tarnrunDatabaseName", "");
    } catch (const zam::info::TELOException&) {
      // No properties file: the publisher reports that when it sends.
    }
  }
  if (!host.empty()) site.databaseHost = host;
  if (!name.empty()) site.databaseName = name;
  return site;
}

int run(int argc, char** argv) {
  StartEnvironment env;
  const Options options = Options::read(argc, argv);
  setQuiet(options.quiet);
  if (options.flush) {
    JobSignals::blockPipe();
    zam::info::ServletConnection::setDefaultTimeout(kDefaultTimeoutSeconds);
    return flushSpool(options, env);
  }

  // Start: the command first, before any monitoring, so that nothing of the
  // service can delay it. Only what the command is started with comes
  // before: its job id (TARN_JOB_ID), tarnrun as the subreaper that its
  // detached descendants come back to, and the control group it is born in.
  const JobSignals signals;
  const BatchJobs::Lookup lookup = [&env](const std::string& name) { return env.get(name); };
  const BatchJob batch = BatchJobs::detect(lookup);
  const int64_t jobId =
      options.jobId > 0 ? options.jobId : batch.jobId > 0 ? batch.jobId : newJobId();
  if (options.jobId <= 0 && batch.jobId <= 0) report("job id " + std::to_string(jobId));
  env.set("TARN_JOB_ID", std::to_string(jobId));
  const bool subreaper = JobWatch::becomeSubreaper();
  const int subreaperError = errno;
  std::string noCgroup;
  std::unique_ptr<JobCgroup> cgroup = JobCgroup::create(jobId, noCgroup);
  JobCommand command(options.command);
  const auto spawn = [&command, &env, &signals] { return command.spawn(env, signals.startMask()); };
  if (const int failed = cgroup ? cgroup->spawnInside(spawn) : spawn()) {
    return failed == ENOENT ? kNotFoundStatus : kCannotRunStatus;
  }
  const Clock::time_point started = Clock::now();
  const int64_t startTime = static_cast<int64_t>(std::time(nullptr));
  fillMissingStandardStreams();
  raiseOpenFileLimit();
  if (!subreaper) {
    report(std::string("cannot become a subreaper, detached processes are not counted: ") +
           std::strerror(subreaperError));
  }

  zam::info::ServletConnection::setDefaultTimeout(kDefaultTimeoutSeconds);
  // First, as it may set the library's environment up, which nothing may
  // do once other threads run.
  const jobrecord::Site site = siteOf(options);
  // Beside the spool, the start records and the first exchange. It reads
  // no more than the environment, which no thread changes now, and the
  // schema file.
  const ParserSetUp parserSetUp;
  const std::string dir = env.spoolDirectory(options.spool);
  std::unique_ptr<RecordSpool> spool = jobSpool(dir, jobId);
  JobRecorder::Start startValues =
      JobRecorder::lookUp(command, env, !options.noArgs, batch, startTime);
  startValues.interval = options.interval;
  startValues.accounting = cgroup ? "cgroup" : "proc";
  startValues.allocation = Allocation::detect(batch, lookup);

  // Owned by nobody once abandoned: a blocked thread keeps using it until
  // _exit.
  RecordPublisher::Settings settings = publisherSettings(options, spool.get(), dir);
  auto* publisher = new RecordPublisher(std::move(settings), report);
  publisher->start();
  JobRecorder recorder(*publisher, jobId, site);
  recorder.start(startValues);

  // Watch: signals passed on, progress samples, until the command ends and
  // its leftovers are counted (and ended, with --kill-leftovers).
  JobWatch::Settings watching;
  watching.interval = options.interval;
  watching.killLeftovers = options.killLeftovers;
  const JobEnd end =
      JobWatch(command.pid(), started, watching, signals, *publisher, recorder, cgroup.get()).run();
  const Clock::time_point endedAt = Clock::now();

  // End: the end records and their bounded delivery.
  const int exitStatus =
      recorder.end(end.status, end.stopTime, end.usage, end.leftovers,
                   std::chrono::duration<double>(end.endedAt - started).count());
  if (!finishDelivery(*publisher, spool.get(), signals, after(endedAt, options.deadline))) {
    abandonPublisher(exitStatus);
  }
  // Everything is delivered or spooled, and every thread that held records
  // joined (the parser's set-up, if it still runs when no answer needed
  // it, holds nothing but memory): what is left to tear down (the
  // publisher, the libraries' static tables and their exit handlers) the
  // kernel takes back whole at exit, and the job's caller would only wait
  // for it. The spool's lock and the control group go first. Under the
  // leak checker the ordinary exit runs (joining the set-up), so that a
  // leak still shows.
  spool.reset();
  cgroup.reset();
#if defined(__SANITIZE_ADDRESS__)
  delete publisher;
  return exitStatus;
#else
  std::fflush(nullptr);
  ::_exit(exitStatus);
#endif
}

}  // namespace

}  // namespace tarnrun

int main(int argc, char** argv) { return tarnrun::run(argc, argv); }
