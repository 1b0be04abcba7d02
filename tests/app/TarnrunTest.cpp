// tarnrun against the real telod: what a wrapped job stores, as read back
// from the service's database, and that a dead or silent service neither
// holds up the job nor changes its exit status nor loses its records.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zaminfo/Version.h>

#include "support/ChildProcess.h"
#include "support/TelodProcess.h"
#include "support/TestDatabase.h"
#include "support/Loopback.h"
#include "support/TempDir.h"
#include "tarnrun/JobCgroup.h"
#include "tarnrun/RecordSpool.h"

namespace servicetest {
namespace {

using jobrecord::JobRecord;
using tarnrun::RecordSpool;
using tarnrun::SpooledRecord;
using testsupport::readFile;
using testsupport::ChildResult;
using Clock = std::chrono::steady_clock;

std::string tarnrun() { return std::string(TARNMIN_BINARY_DIR) + "/app/tarnrun"; }

// The job id a run without a batch system or --job-id gave itself, from
// its "tarnrun: job id N" line; 0 when there is none.
int64_t ownJobId(const std::string& err) {
  const std::string prefix = "tarnrun: job id ";
  const size_t at = err.find(prefix);
  if (at == std::string::npos) return 0;
  return std::stoll(err.substr(at + prefix.size()));
}

// err without that line.
std::string withoutJobIdLine(const std::string& err) {
  const size_t at = err.find("tarnrun: job id ");
  if (at == std::string::npos) return err;
  return err.substr(0, at) + err.substr(err.find('\n', at) + 1);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> spoolFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A servlet URL on a port where nothing listens (one the kernel just handed
// out): connections are refused.
std::string refusingURL() {
  return "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()) +
         "/telo/StreamProducer";
}

// A servlet that takes connections (the kernel completes them) and never
// answers.
class SilentServlet {
 public:
  SilentServlet() {
    // Close-on-exec: the tarnrun and telod children must not inherit it.
    testsupport::Listening how;
    how.backlog = 64;
    fd_ = testsupport::loopbackSocket(how);
    port_ = testsupport::localPort(fd_);
  }
  ~SilentServlet() { ::close(fd_); }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/telo/StreamProducer";
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// One stored row: job id, group, name, value.
using Row = std::vector<std::string>;

class TarnrunJob : public ::testing::Test {
 protected:
  TarnrunJob()
      : database_(dir_.path() + "/telo.db"),
        telod_(new TelodProcess({"--db", database_})),
        spool_(dir_.path() + "/spool") {
    servletIs(telod_->url("/telo/StreamProducer"));
  }

  // Points telo.props (and so every later tarnrun) at url.
  void servletIs(const std::string& url) { testsupport::useTeloProps(dir_, url); }

  // tarnrun with exactly env (plus the base environment and TELO_PROPS),
  // --spool and --deadline, then the arguments.
  ChildResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> environment = testsupport::baseEnvironment();
    environment.push_back("TELO_PROPS=" + dir_.path());
    environment.insert(environment.end(), env.begin(), env.end());
    // A deadline long enough for a loaded machine; tests of the deadline
    // give their own, which comes later and wins.
    std::vector<std::string> arguments = {"--spool", spool_, "--deadline", "120"};
    arguments.insert(arguments.end(), args.begin(), args.end());
    ChildResult result = testsupport::runChild(tarnrun(), arguments, environment);
    EXPECT_EQ(std::string::npos, result.err.find("Sanitizer")) << result.err;
    EXPECT_EQ(std::string::npos, result.err.find("runtime error")) << result.err;
    return result;
  }

  std::vector<Row> rows() {
    return query(database_,
                 "SELECT tarnJobId, paramGroup, paramName, paramValue FROM tarnJobExOutMessage "
                 "ORDER BY rowid");
  }

  // The value of every row named name in group, in order.
  std::vector<std::string> values(const std::string& group, const std::string& name) {
    std::vector<std::string> found;
    for (const Row& row : rows()) {
      if (row[1] == group && row[2] == name) found.push_back(row[3]);
    }
    return found;
  }

  std::string value(const std::string& name) {
    const std::vector<std::string> found = values("JOB", name);
    EXPECT_EQ(1u, found.size()) << name;
    return found.empty() ? "" : found[0];
  }

  testsupport::TempDir dir_;
  std::string database_;
  std::unique_ptr<TelodProcess> telod_;
  std::string spool_;
};

TEST_F(TarnrunJob, AFailingCommandStoresItsWholeRecordAndKeepsItsStatusAndOutput) {
  // Output with bytes that no line discipline would keep, without a final
  // newline, on both streams.
  const std::string script =
      "printf 'out\\001\\377\\r\\nno newline'; printf 'err line\\n' >&2; exit 3";
  const ChildResult result =
      run({"--", "sh", "-c", script, "it's"},
          {"SLURM_JOB_ID=4242", "SLURM_ARRAY_JOB_ID=4240", "SLURM_ARRAY_TASK_ID=2"});
  EXPECT_EQ(3, result.status);
  EXPECT_EQ(std::string("out\001\377\r\nno newline"), result.out);
  EXPECT_EQ("err line\n", result.err);

  const std::vector<Row> stored = rows();
  ASSERT_EQ(24u, stored.size());
  const std::vector<std::string> names = {
      "E_HOST",       "E_USR",           "E_PATH",           "E_ARGS",
      "E_BATCH_ID",   "T_START",         "INTERVAL",         "BOOT_ID",
      "TARNRUN_PID",  "ACCOUNTING",      "ALLOC_CPUS",       "RET_CODE",
      "T_STAT",       "T_STOP",          "CPU_USER",         "CPU_SYS",
      "MAX_RSS_KB",   "IO_READ_KB",      "IO_WRITE_KB",      "MAJOR_FAULTS",
      "VOL_CTX_SWITCHES", "INVOL_CTX_SWITCHES", "LEFTOVER_PROCS", "ELAPSED"};
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ("4242", stored[i][0]) << i;
    EXPECT_EQ("JOB", stored[i][1]) << i;
    EXPECT_EQ(names[i], stored[i][2]) << i;
  }
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(host, value("E_HOST"));
  EXPECT_EQ(std::filesystem::canonical("/bin/sh").string(), value("E_PATH"));
  // The command line reads back into the same words.
  const ChildResult reread = testsupport::runChild(
      "/bin/sh", {"-c", "eval \"set -- $1\"; printf '%s\\0' \"$@\"", "sh", value("E_ARGS")},
      testsupport::baseEnvironment());
  EXPECT_EQ("sh" + std::string(1, '\0') + "-c" + std::string(1, '\0') + script +
                std::string(1, '\0') + "it's" + std::string(1, '\0'),
            reread.out);
  EXPECT_EQ("4240_2", value("E_BATCH_ID"));
  EXPECT_EQ("3", value("RET_CODE"));
  EXPECT_EQ("FAILED", value("T_STAT"));
  EXPECT_LE(std::stoll(value("T_START")), std::stoll(value("T_STOP")));
  EXPECT_GT(std::stoll(value("MAX_RSS_KB")), 0);
  // Everything delivered: nothing is left in the spool.
  EXPECT_TRUE(spoolFiles(spool_).empty());
}

TEST_F(TarnrunJob, ALongCommandLineIsCutSoThatNoRecordIsRefused) {
  // Quotes and blanks grow most on their way into the request line.
  std::string argument;
  for (int i = 0; i < 1500; ++i) argument += "' \xC3\xA9";
  const ChildResult result = run({"--", "true", argument});
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("", withoutJobIdLine(result.err));
  EXPECT_EQ(23u, rows().size());
  const std::string args = value("E_ARGS");
  EXPECT_LE(args.size(), 1003u);
  EXPECT_EQ(0u, args.find("true '"));
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ("...", args.substr(args.size() - 3));
  // Not cut inside a character.
  EXPECT_NE(0xC3, static_cast<unsigned char>(args[args.size() - 4]));
  EXPECT_TRUE(spoolFiles(spool_).empty());
}

TEST_F(TarnrunJob, ACommandEndedByASignalGives128PlusItsNumber) {
  const ChildResult result = run({"--no-args", "--job-id", "77", "--", "sh", "-c", "kill -KILL $$"});
  EXPECT_EQ(137, result.status) << result.err;
  EXPECT_EQ("137", value("RET_CODE"));
  EXPECT_EQ("SIGNALED SIGKILL", value("T_STAT"));
  // The command line may hold secrets: --no-args leaves it out.
  EXPECT_TRUE(values("JOB", "E_ARGS").empty());
  for (const Row& row : rows()) EXPECT_EQ("77", row[0]);
}

TEST_F(TarnrunJob, TheSignalsOfABatchSystemReachTheCommand) {
  const std::pair<int, const char*> cases[] = {
      {SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}, {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"}};
  int jobId = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    const std::string id = std::to_string(++jobId);
    ChildProcess job({tarnrun(), "--spool", spool_, "--deadline", "120", "--job-id", id, "--",
                      "sh", "-c",
                      std::string("trap 'echo got ") + c.second + "; exit 7' " + c.second +
                          "; echo ready; while :; do sleep 0.1; done"});
    std::string line;
    ASSERT_TRUE(job.readLine(line, 30));
    ASSERT_EQ("ready", line);
    const int status = job.stop(c.first, 30);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(7, WEXITSTATUS(status));
    EXPECT_EQ(std::string("got ") + c.second + "\n", job.readAll(5));
    std::vector<std::string> codes;
    for (const Row& row : rows()) {
      if (row[0] == id && row[2] == "RET_CODE") codes.push_back(row[3]);
    }
    EXPECT_EQ(std::vector<std::string>{"7"}, codes);
  }
}

TEST_F(TarnrunJob, ProgressRecordsFollowTheCommandsCpuTime) {
  // Busy for three to four seconds of wall time, in the shell and its
  // children.
  const ChildResult result =
      run({"--interval", "1", "--", "sh", "-c",
           "end=$(( $(date +%s) + 4 )); while [ $(date +%s) -lt $end ]; do :; done"});
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_EQ("", withoutJobIdLine(result.err));
  const std::vector<std::string> user = values("PROGRESS", "CPU_USER");
  const std::vector<std::string> system = values("PROGRESS", "CPU_SYS");
  const std::vector<std::string> elapsed = values("PROGRESS", "ELAPSED");
  const std::vector<std::string> resident = values("PROGRESS", "RSS_KB");
  ASSERT_GE(user.size(), 2u);
  ASSERT_EQ(user.size(), system.size());
  ASSERT_EQ(user.size(), elapsed.size());
  ASSERT_EQ(user.size(), resident.size());
  double previousCpu = -1;
  for (size_t i = 0; i < user.size(); ++i) {
    const double cpu = std::stod(user[i]) + std::stod(system[i]);
    // A child reaped between reading its parent and itself is missed by
    // one sample: a few ticks at most.
    EXPECT_GE(cpu, previousCpu - 0.05) << i;
    // A single-threaded tree cannot use more CPU than wall time.
    EXPECT_LE(cpu, std::stod(elapsed[i]) + 0.5) << i;
    EXPECT_GT(std::stoll(resident[i]), 0) << i;
    previousCpu = cpu;
  }
  EXPECT_GT(std::stod(user.back()) + std::stod(system.back()),
            std::stod(user.front()) + std::stod(system.front()));
  EXPECT_GE(std::stod(value("CPU_USER")) + std::stod(value("CPU_SYS")), previousCpu - 0.05);
  EXPECT_EQ("DONE", value("T_STAT"));
}

// A service that keeps less than tarnrun asks (3 s for 120): the progress
// records come every third of what it keeps, and the instance never ends
// between them.
TEST_F(TarnrunJob, ProgressComesWithinAThirdOfTheIntervalTheServiceKeeps) {
  telod_.reset();
  telod_.reset(new TelodProcess({"--db", database_, "--max-termination-interval", "3"}));
  servletIs(telod_->url("/telo/StreamProducer"));
  const ChildResult result = run({"--interval", "30", "--", "sleep", "5"});
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_EQ("", withoutJobIdLine(result.err));
  const std::vector<std::string> elapsed = values("PROGRESS", "ELAPSED");
  ASSERT_GE(elapsed.size(), 3u);
  double previous = 0;
  for (const std::string& value : elapsed) {
    EXPECT_LE(std::stod(value) - previous, 1.5) << value;
    previous = std::stod(value);
  }
  EXPECT_EQ("DONE", value("T_STAT"));
}

TEST_F(TarnrunJob, TheCommandGetsExactlyTheStartingEnvironment) {
  // Without TELO_PROPS the library runs the site's set-up script, which
  // supplies it: the records arrive, and the command sees none of it.
  testsupport::TempDir site;
  std::filesystem::create_directories(site.path() + "/etc/profile.d");
  site.write("etc/profile.d/zam-telo-env.sh",
             "export TELO_PROPS=" + dir_.path() + "\nexport http_proxy=\n");
  std::vector<std::string> env = testsupport::baseEnvironment();
  env.push_back("ZAM_LOCATION=" + site.path());
  env.push_back("ODD=a b\nc");
  const ChildResult result = testsupport::runChild(
      tarnrun(), {"--spool", spool_, "--", "/usr/bin/env", "-0"}, env);
  ASSERT_EQ(0, result.status) << result.err;
  std::multiset<std::string> seen;
  std::istringstream entries(result.out);
  for (std::string entry; std::getline(entries, entry, '\0');) seen.insert(entry);
  // And the job id, which the command may put in its own output.
  ASSERT_NE(0, ownJobId(result.err)) << result.err;
  env.push_back("TARN_JOB_ID=" + std::to_string(ownJobId(result.err)));
  EXPECT_EQ(std::multiset<std::string>(env.begin(), env.end()), seen);
  EXPECT_EQ("DONE", value("T_STAT"));
}

TEST_F(TarnrunJob, ARefusingServiceKeepsTheStatusAndSpoolsForALaterFlush) {
  servletIs(refusingURL());
  const Clock::time_point start = Clock::now();
  const ChildResult result = run({"--job-id", "31", "--", "sh", "-c", "exit 5"});
  EXPECT_LT(secondsSince(start), 8.0);
  EXPECT_EQ(5, result.status);
  EXPECT_NE(std::string::npos, result.err.find("tarnrun: cannot publish E_HOST: ")) << result.err;
  // Every failure is one line.
  std::istringstream lines(result.err);
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(0u, line.find("tarnrun: ")) << line;

  const std::vector<std::string> files = spoolFiles(spool_);
  ASSERT_EQ(1u, files.size());
  struct stat info;
  ASSERT_EQ(0, ::stat(spool_.c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 0777);
  ASSERT_EQ(0, ::stat(files[0].c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  const RecordSpool::Contents spooled = RecordSpool::parse(readFile(files[0]));
  ASSERT_EQ(RecordSpool::Verdict::kReadable, spooled.verdict) << spooled.reason;
  ASSERT_EQ(23u, spooled.pending.size());
  EXPECT_TRUE(rows().empty());

  // The service is back: --flush stores every record once, in order, and
  // removes the file; a second flush finds nothing.
  servletIs(telod_->url("/telo/StreamProducer"));
  const ChildResult flushed = run({"--flush"});
  EXPECT_EQ(0, flushed.status) << flushed.err;
  EXPECT_EQ("", flushed.err);
  std::vector<Row> expected;
  for (const SpooledRecord& r : spooled.pending) {
    expected.push_back({"31", r.record.group, r.record.name, r.record.value});
  }
  EXPECT_EQ(expected, rows());
  EXPECT_EQ("5", value("RET_CODE"));
  EXPECT_TRUE(spoolFiles(spool_).empty());
  EXPECT_EQ(0, run({"--flush"}).status);
  EXPECT_EQ(expected, rows());
}

TEST_F(TarnrunJob, WithoutStandardErrorReportsNeitherReachTheSpoolNorTheCommand) {
  servletIs(refusingURL());
  std::vector<std::string> env = testsupport::baseEnvironment();
  env.push_back("TELO_PROPS=" + dir_.path());
  // The shell closes descriptor 2 and becomes tarnrun.
  const ChildResult result = testsupport::runChild(
      "/bin/sh",
      {"-c", "exec 2>&-; exec \"$0\" --spool \"$1\" -- sh -c "
             "'if [ -e /dev/fd/2 ]; then echo open; else echo closed; fi'",
       tarnrun(), spool_},
      env);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("closed\n", result.out);
  const std::vector<std::string> files = spoolFiles(spool_);
  ASSERT_EQ(1u, files.size());
  const RecordSpool::Contents spooled = RecordSpool::parse(readFile(files[0]));
  ASSERT_EQ(RecordSpool::Verdict::kReadable, spooled.verdict) << spooled.reason;
  EXPECT_EQ(23u, spooled.pending.size());
}

// telod logs each command with the rows it stored ("... insert ID stored
// N ..."), within a tenth of a second: the rows of each insert command once
// their sum reaches rows (or after five seconds).
std::vector<int> storedPerInsert(const std::string& log, int rows) {
  std::vector<int> stored;
  const Clock::time_point start = Clock::now();
  do {
    stored.clear();
    std::istringstream lines(readFile(log));
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(" stored ");
      if (line.find(" insert ") != std::string::npos && at != std::string::npos) {
        stored.push_back(std::stoi(line.substr(at + 8)));
      }
    }
    if (std::accumulate(stored.begin(), stored.end(), 0) >= rows) break;
    ::usleep(20000);
  } while (secondsSince(start) < 5);
  return stored;
}

TEST_F(TarnrunJob, RecordsMadeTogetherTravelInOneInsertWithinTheRequestLimitAndAreAcknowledged) {
  const std::string log = dir_.path() + "/telod.log";
  telod_.reset();
  telod_.reset(new TelodProcess({"--db", database_}, log));
  servletIs(telod_->url("/telo/StreamProducer"));

  // A short job: its start and end records, 23 of them, in at most two
  // commands (one when the end is made before the instance is ready).
  ChildResult result = run({"--job-id", "61", "--", "true"});
  ASSERT_EQ(0, result.status) << result.err;
  const size_t records = rows().size();
  std::vector<int> stored = storedPerInsert(log, static_cast<int>(records));
  EXPECT_EQ(23u, records);
  EXPECT_LE(stored.size(), 2u);
  EXPECT_EQ(static_cast<int>(records), std::accumulate(stored.begin(), stored.end(), 0));
  EXPECT_TRUE(spoolFiles(spool_).empty());

  // Two start records of 1,000 commas each escape to 3,000 bytes: with the
  // others of the run they pass the 8 KiB of a request line, so the
  // records go in two commands or more, each within what the service
  // takes, and every one is stored and acknowledged.
  const size_t firstCommands = stored.size();
  result = run({"--job-id", "62", "--", "/bin/echo", std::string(1000, ',')},
               {"PBS_JOBID=62." + std::string(997, ',')});
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_EQ("", result.err);
  stored = storedPerInsert(log, static_cast<int>(2 * records + 1));
  EXPECT_GE(stored.size(), firstCommands + 2) << readFile(log);
  // The second run has E_BATCH_ID besides.
  EXPECT_EQ(2 * records + 1, rows().size());
  EXPECT_EQ(static_cast<int>(2 * records + 1), std::accumulate(stored.begin(), stored.end(), 0));
  EXPECT_EQ("62." + std::string(997, ','), value("E_BATCH_ID"));
  EXPECT_TRUE(spoolFiles(spool_).empty());
}

TEST_F(TarnrunJob, ALaterJobDeliversWhatAnEarlierOneSpooled) {
  servletIs(refusingURL());
  ASSERT_EQ(0, run({"--quiet", "--job-id", "1", "--", "true"}).status);
  ASSERT_EQ(1u, spoolFiles(spool_).size());
  servletIs(telod_->url("/telo/StreamProducer"));
  const ChildResult later = run({"--job-id", "2", "--", "true"});
  EXPECT_EQ(0, later.status);
  EXPECT_EQ("", later.err);
  std::map<std::string, int> perJob;
  for (const Row& row : rows()) ++perJob[row[0]];
  EXPECT_EQ((std::map<std::string, int>{{"1", 23}, {"2", 23}}), perJob);
  EXPECT_TRUE(spoolFiles(spool_).empty());
}

TEST_F(TarnrunJob, AServiceKilledMidRunLosesNothingItAcknowledgedAndGetsTheRestLater) {
  ChildProcess job({tarnrun(), "--quiet", "--spool", spool_, "--deadline", "5", "--interval",
                    "0.2", "--job-id", "31", "--", "sh", "-c", "sleep 1.5; exit 2"});
  // Killed once it has stored the start and a progress record: no drain,
  // no goodbye, as a machine's service dies.
  std::vector<Row> stored;
  const Clock::time_point start = Clock::now();
  while (secondsSince(start) < 30) {
    stored = rows();
    if (std::any_of(stored.begin(), stored.end(), [](const Row& r) { return r[1] == "PROGRESS"; }))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  telod_->stop(SIGKILL);
  ASSERT_FALSE(stored.empty());
  const int status = job.wait(60);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(2, WEXITSTATUS(status));
  ASSERT_EQ(1u, spoolFiles(spool_).size());

  // The same database behind a new service; the spool delivers the rest.
  telod_.reset(new TelodProcess({"--db", database_}));
  servletIs(telod_->url("/telo/StreamProducer"));
  ASSERT_EQ(0, run({"--flush"}).status);
  EXPECT_TRUE(spoolFiles(spool_).empty());
  const std::vector<Row> after = rows();
  // Every row acknowledged before the kill is still there, in its place.
  ASSERT_GE(after.size(), stored.size());
  EXPECT_EQ(stored, std::vector<Row>(after.begin(), after.begin() + stored.size()));
  // And the job is whole: its start once, its end once.
  for (const Row& row : after) EXPECT_EQ("31", row[0]);
  EXPECT_FALSE(value("T_START").empty());
  EXPECT_EQ("2", value("RET_CODE"));
  EXPECT_EQ("FAILED", value("T_STAT"));
}

TEST_F(TarnrunJob, ATarnrunKilledMidJobLeavesItsRecordsForTheNextRun) {
  // Nothing is acknowledged, and tarnrun dies long before a sync is due:
  // the records it spooled are all there is.
  SilentServlet silent;
  servletIs(silent.url());
  ChildProcess job({tarnrun(), "--quiet", "--spool", spool_, "--job-id", "41", "--", "sh", "-c",
                    "echo $$; exec sleep 60"});
  std::string command;
  ASSERT_TRUE(job.readLine(command, 30));
  // The start records are spooled right after the command started.
  size_t spooled = 0;
  const Clock::time_point start = Clock::now();
  while (spooled == 0 && secondsSince(start) < 30) {
    for (const std::string& file : spoolFiles(spool_)) {
      spooled = RecordSpool::parse(readFile(file)).pending.size();
    }
    if (spooled == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  job.stop(SIGKILL, 20);
  ::kill(std::stoi(command), SIGKILL);
  ASSERT_GT(spooled, 0u);

  servletIs(telod_->url("/telo/StreamProducer"));
  EXPECT_EQ(0, run({"--quiet", "--job-id", "42", "--", "true"}).status);
  std::map<std::string, int> perJob;
  for (const Row& row : rows()) ++perJob[row[0]];
  EXPECT_EQ((std::map<std::string, int>{{"41", static_cast<int>(spooled)}, {"42", 23}}), perJob);
  EXPECT_TRUE(spoolFiles(spool_).empty());
}

TEST_F(TarnrunJob, ASilentServiceHoldsUpNeitherStartNorEndBeyondTheDeadline) {
  SilentServlet silent;
  servletIs(silent.url());
  ChildProcess job({tarnrun(), "--spool", spool_, "--deadline", "2", "--job-id", "9", "--", "sh",
                    "-c", "echo started; sleep 0.5; exit 4"});
  const Clock::time_point start = Clock::now();
  std::string line;
  ASSERT_TRUE(job.readLine(line, 30));
  EXPECT_EQ("started", line);
  EXPECT_LT(secondsSince(start), 2.0);
  const int status = job.wait(60);
  // The job's half second, the two-second deadline, and room for a loaded
  // machine.
  EXPECT_LT(secondsSince(start), 8.0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(4, WEXITSTATUS(status));
  const std::vector<std::string> files = spoolFiles(spool_);
  ASSERT_EQ(1u, files.size());
  const RecordSpool::Contents spooled = RecordSpool::parse(readFile(files[0]));
  ASSERT_EQ(RecordSpool::Verdict::kReadable, spooled.verdict) << spooled.reason;
  ASSERT_EQ(23u, spooled.pending.size());
  EXPECT_EQ("RET_CODE", spooled.pending[10].record.name);
  EXPECT_EQ("4", spooled.pending[10].record.value);
}

TEST_F(TarnrunJob, ASignalDuringTheWaitAtTheEndStopsItWithTheRecordsSpooled) {
  SilentServlet silent;
  servletIs(silent.url());
  ChildProcess job({tarnrun(), "--spool", spool_, "--deadline", "60", "--", "sh", "-c", "exit 6"});
  // The end records are spooled before tarnrun waits for the service.
  const Clock::time_point start = Clock::now();
  std::vector<std::string> files;
  while (secondsSince(start) < 30) {
    files = spoolFiles(spool_);
    if (files.size() == 1 && readFile(files[0]).find("\tELAPSED\t") != std::string::npos) break;
    ::usleep(20000);
  }
  ASSERT_EQ(1u, files.size());
  const Clock::time_point signalled = Clock::now();
  const int status = job.stop(SIGTERM, 30);
  EXPECT_LT(secondsSince(signalled), 5.0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(6, WEXITSTATUS(status));
  const RecordSpool::Contents spooled = RecordSpool::parse(readFile(files[0]));
  ASSERT_EQ(RecordSpool::Verdict::kReadable, spooled.verdict) << spooled.reason;
  EXPECT_EQ(23u, spooled.pending.size());
}

// Needs the exchange's time-out: with TELO_TIMEOUT every exchange with the
// silent service gives up after a second, so tarnrun ends long before its
// deadline, having reported the failure.
TEST_F(TarnrunJob, ASilentServiceIsBoundedByTheExchangeTimeOut) {
  SilentServlet silent;
  servletIs(silent.url());
  const Clock::time_point start = Clock::now();
  const ChildResult result =
      run({"--deadline", "30", "--interval", "30", "--", "true"}, {"TELO_TIMEOUT=1"});
  EXPECT_LT(secondsSince(start), 20.0);
  EXPECT_EQ(0, result.status);
  EXPECT_NE(std::string::npos, result.err.find("tarnrun: cannot publish E_HOST: ")) << result.err;
  EXPECT_EQ(std::string::npos, result.err.find("deadline")) << result.err;
  EXPECT_EQ(1u, spoolFiles(spool_).size());
}

TEST_F(TarnrunJob, ADamagedOrNewerSpoolFileIsReportedAndKept) {
  ASSERT_EQ(0, ::mkdir(spool_.c_str(), 0700));
  JobRecord record{5, "JOB", "RET_CODE", "0", 1000};
  std::string damaged = RecordSpool::recordLine(1, record) + RecordSpool::recordLine(2, record);
  damaged[damaged.size() - 3] ^= 1;  // the second line's checksum
  const std::string newer = RecordSpool::recordLine(1, record) + "2\tR\t2\tsomething new\t0\n";
  const std::string damagedPath = spool_ + "/5-00000000000000aa.spool";
  const std::string newerPath = spool_ + "/5-00000000000000bb.spool";
  std::ofstream(damagedPath, std::ios::binary) << damaged;
  std::ofstream(newerPath, std::ios::binary) << newer;

  const ChildResult result = run({"--flush"});
  EXPECT_EQ(1, result.status);
  EXPECT_NE(std::string::npos,
            result.err.find("tarnrun: spool file " + damagedPath +
                            " is damaged (line 2: bad checksum); left alone\n"))
      << result.err;
  EXPECT_NE(std::string::npos,
            result.err.find("tarnrun: spool file " + newerPath +
                            " is from a newer format (line 2: version 2); left alone\n"))
      << result.err;
  EXPECT_EQ(damaged, readFile(damagedPath));
  EXPECT_EQ(newer, readFile(newerPath));
  EXPECT_TRUE(rows().empty());
  // A job run reports them as well and still keeps them.
  const ChildResult job = run({"--", "true"});
  EXPECT_EQ(0, job.status);
  EXPECT_NE(std::string::npos, job.err.find(damagedPath + " is damaged")) << job.err;
  EXPECT_EQ(damaged, readFile(damagedPath));
  EXPECT_EQ(newer, readFile(newerPath));
}

TEST_F(TarnrunJob, TwoRunsWithoutABatchSystemGetJobIdsOfTheirOwnAndStayTwoJobs) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 2; ++i) {
    const ChildResult result = run({"--", "sh", "-c", "echo \"$TARN_JOB_ID\""});
    ASSERT_EQ(0, result.status) << result.err;
    const int64_t id = ownJobId(result.err);
    EXPECT_GT(id, 0) << result.err;
    EXPECT_LE(id, (int64_t(1) << 53) - 1);
    EXPECT_EQ(std::to_string(id) + "\n", result.out);
    EXPECT_EQ("", withoutJobIdLine(result.err));
    ids.push_back(id);
  }
  EXPECT_NE(ids[0], ids[1]);
  std::map<std::string, std::vector<std::string>> codes;
  for (const Row& row : rows()) {
    if (row[2] == "RET_CODE") codes[row[0]].push_back(row[3]);
  }
  EXPECT_EQ((std::map<std::string, std::vector<std::string>>{
                {std::to_string(ids[0]), {"0"}}, {std::to_string(ids[1]), {"0"}}}),
            codes);
  // --quiet prints nothing; a given id is not printed, and is the command's.
  const ChildResult quiet = run({"--quiet", "--", "true"});
  EXPECT_EQ("", quiet.err);
  const ChildResult given = run({"--job-id", "9007199254740993", "--", "sh", "-c",
                                 "echo \"$TARN_JOB_ID\""});
  EXPECT_EQ("", given.err);
  EXPECT_EQ("9007199254740993\n", given.out);
  EXPECT_EQ(1u, query(database_, "SELECT paramValue FROM tarnJobExOutMessage WHERE "
                                 "tarnJobId = 9007199254740993 AND paramName = 'RET_CODE'")
                    .size());
}

TEST_F(TarnrunJob, TheSiteColumnsComeFromTheOptionsOrTeloPropsAndSurviveTheSpool) {
  auto sites = [this](const std::string& jobId) {
    return query(database_,
                 "SELECT DISTINCT tarnDatabaseHost, tarnDatabaseName FROM tarnJobExOutMessage "
                 "WHERE tarnJobId = " + jobId);
  };
  ASSERT_EQ(0, run({"--job-id", "61", "--", "true"}).status);
  EXPECT_EQ((std::vector<Row>{{"tarndb.example.org", "tarnDummyProducer"}}), sites("61"));
  ASSERT_EQ(0, run({"--job-id", "62", "--site-host", "db.cluster-b.org", "--database-name",
                    "it's b", "--", "true"})
                   .status);
  EXPECT_EQ((std::vector<Row>{{"db.cluster-b.org", "it's b"}}), sites("62"));
  // telo.props names them for every run without the options.
  const std::string props = readFile(dir_.path() + "/telo.props");
  dir_.write("telo.props", props + "tarnrunSiteHost = db.cluster-c.org\n"
                                   "tarnrunDatabaseName = clusterC\n");
  ASSERT_EQ(0, run({"--job-id", "63", "--", "true"}).status);
  EXPECT_EQ((std::vector<Row>{{"db.cluster-c.org", "clusterC"}}), sites("63"));
  // Spooled while the service is away, delivered by a flush with other
  // settings: the rows keep the run's own site.
  servletIs(refusingURL());
  ASSERT_EQ(0, run({"--quiet", "--job-id", "64", "--site-host", "db.cluster-d.org", "--", "true"})
                   .status);
  servletIs(telod_->url("/telo/StreamProducer"));
  EXPECT_EQ(0, run({"--flush"}).status);
  EXPECT_EQ((std::vector<Row>{{"db.cluster-d.org", "tarnDummyProducer"}}), sites("64"));
}

// Whether process pid is still running (not ended, nor a zombie), waiting
// up to seconds for it to go.
bool stillRunning(pid_t pid, double seconds) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    const bool running = close != std::string::npos && text.compare(close + 2, 1, "Z") != 0;
    if (!running || secondsSince(start) >= seconds) return running;
    ::usleep(50000);
  }
}

pid_t pidIn(const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    ::usleep(50000);
  }
  return 0;
}

// The issue of batch users: ( busy & ) leaves the tree that parentage
// shows. It stays tarnrun's, in the samples and in the totals, and is ended
// at the end with --kill-leftovers, even one that ignores SIGTERM.
TEST_F(TarnrunJob, ADetachedBusyWorkerIsCountedEndedAndReaped) {
  const std::string pidFile = dir_.path() + "/worker.pid";
  const Clock::time_point start = Clock::now();
  const ChildResult result =
      run({"--interval", "1", "--kill-leftovers", "--", "sh", "-c",
           "( sh -c 'echo $$ > \"$1\"; trap \"\" TERM; while :; do :; done' sh \"$0\" </dev/null >/dev/null 2>&1 & ); "
           "sleep 3",
           pidFile});
  ASSERT_EQ(0, result.status) << result.err;
  // Three seconds of the command, five of grace for the worker's TERM.
  EXPECT_GE(secondsSince(start), 7.5);
  const pid_t worker = pidIn(pidFile);
  ASSERT_GT(worker, 0);
  EXPECT_FALSE(stillRunning(worker, 5));
  const std::vector<std::string> user = values("PROGRESS", "CPU_USER");
  const std::vector<std::string> system = values("PROGRESS", "CPU_SYS");
  const std::vector<std::string> procs = values("PROGRESS", "PROCS");
  ASSERT_GE(user.size(), 2u);
  ASSERT_EQ(user.size(), system.size());
  // The samples count the worker (the shell's sleep uses nothing).
  EXPECT_GE(std::stod(user.back()) + std::stod(system.back()), 0.8);
  int mostProcs = 0;
  for (const std::string& n : procs) mostProcs = std::max(mostProcs, std::stoi(n));
  EXPECT_GE(mostProcs, 2);  // the command and the worker
  EXPECT_EQ("1", value("LEFTOVER_PROCS"));
  // The worker's seven to eight seconds (less on a loaded machine), taken
  // from its rusage when it was reaped.
  EXPECT_GE(std::stod(value("CPU_USER")) + std::stod(value("CPU_SYS")), 4.0);
}

TEST_F(TarnrunJob, LeftoversAreCountedAndByDefaultNeitherEndedNorWaitedFor) {
  const std::string pidFile = dir_.path() + "/leftover.pid";
  const Clock::time_point start = Clock::now();
  const ChildResult result =
      run({"--", "sh", "-c", "( sleep 60 </dev/null >/dev/null 2>&1 & echo $! > \"$0\" )", pidFile});
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_LT(secondsSince(start), 20.0);
  const pid_t leftover = pidIn(pidFile);
  ASSERT_GT(leftover, 0);
  EXPECT_TRUE(stillRunning(leftover, 0));
  ::kill(leftover, SIGKILL);
  EXPECT_EQ("1", value("LEFTOVER_PROCS"));
  EXPECT_EQ("DONE", value("T_STAT"));
}

TEST_F(TarnrunJob, TheStartRecordsSayHowOftenTheJobSpeaksHowItIsCountedAndWhatItWasGiven) {
  std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
  std::string bootId;
  std::getline(bootFile, bootId);
  cpu_set_t mask;
  ASSERT_EQ(0, ::sched_getaffinity(0, sizeof mask, &mask));
  struct Case {
    std::vector<std::string> env;
    std::string jobId;
    std::string cpus;
    std::string memKb;  // empty: no record
  };
  const Case cases[] = {
      {{"SLURM_JOB_ID=501", "SLURM_CPUS_ON_NODE=4", "SLURM_MEM_PER_NODE=2048"}, "501", "4",
       "2097152"},
      {{"SLURM_JOB_ID=502", "SLURM_JOB_CPUS_PER_NODE=3(x2)", "SLURM_MEM_PER_CPU=100"}, "502", "3",
       "307200"},
      {{"PBS_JOBID=503.server.example.org", "NCPUS=8"}, "503", "8", ""},
      {{"PBS_JOBID=504.torque", "PBS_NP=6"}, "504", "6", ""},
      // A variable of another batch system than the job's is not read.
      {{"SLURM_CPUS_ON_NODE=99"}, "", std::to_string(CPU_COUNT(&mask)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    const ChildResult result = run({"--interval", "2.5", "--", "true"}, c.env);
    ASSERT_EQ(0, result.status) << result.err;
    const std::string jobId = c.jobId.empty() ? std::to_string(ownJobId(result.err)) : c.jobId;
    std::map<std::string, std::string> start;
    for (const Row& row : rows()) {
      if (row[0] == jobId && row[1] == "JOB") start[row[2]] = row[3];
    }
    EXPECT_EQ("2.5", start["INTERVAL"]);
    EXPECT_EQ(bootId, start["BOOT_ID"]);
    EXPECT_GT(std::stoll(start["TARNRUN_PID"]), 0);
    EXPECT_TRUE(start["ACCOUNTING"] == "proc" || start["ACCOUNTING"] == "cgroup")
        << start["ACCOUNTING"];
    EXPECT_EQ(c.cpus, start["ALLOC_CPUS"]);
    EXPECT_EQ(c.memKb, start.count("ALLOC_MEM_KB") ? start["ALLOC_MEM_KB"] : "");
  }
}

TEST_F(TarnrunJob, TheBytesAJobWritesAreItsIoWriteKb) {
  const std::string data = dir_.path() + "/data";
  const ChildResult result =
      run({"--interval", "1", "--", "sh", "-c",
           "dd if=/dev/zero of=\"$0\" bs=1M count=50 conv=fsync status=none; sleep 2", data});
  ASSERT_EQ(0, result.status) << result.err;
  const double expectedKb = 50 * 1024;
  const double total = std::stod(value("IO_WRITE_KB"));
  EXPECT_NEAR(expectedKb, total, expectedKb / 10);
  // The progress records after dd ended count it as well.
  const std::vector<std::string> progress = values("PROGRESS", "IO_WRITE_KB");
  ASSERT_FALSE(progress.empty());
  EXPECT_NEAR(expectedKb, std::stod(progress.back()), expectedKb / 10);
  EXPECT_GE(std::stoll(value("IO_READ_KB")), 0);
  for (const char* name : {"MAJOR_FAULTS", "VOL_CTX_SWITCHES", "INVOL_CTX_SWITCHES"}) {
    EXPECT_GE(std::stoll(value(name)), 0) << name;
  }
  EXPECT_GT(std::stoll(value("VOL_CTX_SWITCHES")), 0);
}

TEST_F(TarnrunJob, AnIdleJobKeepsSendingProgressEveryInterval) {
  const ChildResult result = run({"--interval", "1", "--", "sleep", "4.5"});
  ASSERT_EQ(0, result.status) << result.err;
  const std::vector<std::string> elapsed = values("PROGRESS", "ELAPSED");
  const std::vector<std::string> user = values("PROGRESS", "CPU_USER");
  const std::vector<std::string> threads = values("PROGRESS", "THREADS");
  ASSERT_GE(elapsed.size(), 4u);
  double previous = 0;
  for (size_t i = 0; i < elapsed.size(); ++i) {
    EXPECT_LE(std::stod(elapsed[i]) - previous, 1.5) << elapsed[i];
    previous = std::stod(elapsed[i]);
    EXPECT_EQ(user.front(), user[i]);  // nothing changed, and it still speaks
    EXPECT_EQ("1", threads[i]);
  }
}

// The control group path for real, where this machine delegates a cgroup v2
// subtree with the four controllers; skipped, with the reason, elsewhere.
TEST_F(TarnrunJob, WhereACgroupIsDelegatedItCountsEveryProcessOfTheJob) {
  std::string why;
  {
    std::unique_ptr<tarnrun::JobCgroup> probe = tarnrun::JobCgroup::create(1, why);
    if (!probe) GTEST_SKIP() << "no delegated cgroup v2 subtree: " << why;
  }
  const ChildResult result =
      run({"--interval", "1", "--kill-leftovers", "--", "sh", "-c",
           "( sh -c 'while :; do :; done' & ); sleep 2"});
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_EQ("cgroup", value("ACCOUNTING"));
  EXPECT_EQ("1", value("LEFTOVER_PROCS"));
  EXPECT_GE(std::stod(value("CPU_USER")) + std::stod(value("CPU_SYS")), 1.5);
  EXPECT_GT(std::stoll(value("MAX_RSS_KB")), 0);
}

TEST_F(TarnrunJob, CommandLineErrorsRunNothing) {
  const std::string marker = dir_.path() + "/ran";
  const std::vector<std::vector<std::string>> cases = {
      {"--interval", "0", "--", "touch", marker},
      {"--interval", "abc", "--", "touch", marker},
      {"--interval", "nan", "--", "touch", marker},
      {"--deadline", "-1", "--", "touch", marker},
      {"--job-id", "0", "--", "touch", marker},
      {"--job-id", "12x", "--", "touch", marker},
      {"--unknown", "--", "touch", marker},
      {"--flush", "--", "touch", marker},
      {},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ChildResult result = run(args);
    EXPECT_EQ(125, result.status);
    EXPECT_EQ(0u, result.err.find("tarnrun: ")) << result.err;
    EXPECT_NE(0, ::access(marker.c_str(), F_OK));
  }
  EXPECT_EQ(127, run({"--", dir_.path() + "/no-such-command"}).status);
  EXPECT_EQ(126, run({"--", dir_.path()}).status);
  const ChildResult version = run({"--version"});
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(std::string("tarnrun ") + ZAMINFO_VERSION + "\n", version.out);
  const ChildResult help = run({"--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_EQ(0u, help.out.find("Usage: tarnrun "));
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace servicetest
