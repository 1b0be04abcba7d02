// tarnrun's parts on their own: the spool file format, the batch system's
// job id and the process tree's usage read from a /proc of the test's
// making.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "tarnrun/Allocation.h"
#include "tarnrun/BatchJob.h"
#include "tarnrun/JobCgroup.h"
#include "tarnrun/ProcessTree.h"
#include "tarnrun/RecordPublisher.h"
#include "tarnrun/RecordSpool.h"

namespace {

using jobrecord::JobRecord;
using tarnrun::Allocation;
using tarnrun::BatchJob;
using tarnrun::CgroupUsage;
using tarnrun::JobCgroup;
using tarnrun::BatchJobs;
using tarnrun::ProcessTracker;
using tarnrun::ProcessTree;
using tarnrun::RecordPublisher;
using tarnrun::RecordSpool;
using tarnrun::SpoolError;
using tarnrun::TreeUsage;
using testsupport::TempDir;

// Reads in binary, so the comparisons below are byte for byte. A file that cannot be opened yields
// an empty string rather than an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RecordSpool, RecordsReadBackExactlyAndAcknowledgedOnesAreDropped) {
  // The values are picked to break a line format: a tab and a newline would split fields and
  // lines, and a bare percent sign would be taken for an escape. If the writer left "%41%" as it
  // is, a reader that decodes %41 would give back "A%". The last record has the largest signed
  // 64-bit job id.
  const std::vector<JobRecord> records = {
      {17, "JOB", "E_ARGS", "sh -c 'a\tb\nc' 100% \x01\x7f caf\xC3\xA9", 1797000000},
      {17, "JOB", "E_USR", "", 1797000001},
      {17, "PROGRESS", "CPU_USER", "%41%", 0},
      {9223372036854775807LL, "JOB", "T_STAT", "SIGNALED SIGKILL", 1797000002},
  };
  std::string text;
  // Sequence numbers start at 1; the parser refuses 0, as a case in the next test shows.
  for (size_t i = 0; i < records.size(); ++i) text += RecordSpool::recordLine(i + 1, records[i]);
  // Each record is one line, whatever its value holds.
  EXPECT_EQ(records.size(), static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  // Acknowledging 2 and 4 but not 1 and 3 shows that each acknowledgement drops just its own
  // record and not those before it.
  text += RecordSpool::acknowledgementLine(2);
  text += RecordSpool::acknowledgementLine(4);

  const RecordSpool::Contents contents = RecordSpool::parse(text);
  ASSERT_EQ(RecordSpool::Verdict::kReadable, contents.verdict) << contents.reason;
  ASSERT_EQ(2u, contents.pending.size());
  EXPECT_EQ(1u, contents.pending[0].sequence);
  EXPECT_EQ(records[0], contents.pending[0].record);
  EXPECT_EQ(3u, contents.pending[1].sequence);
  EXPECT_EQ(records[2], contents.pending[1].record);
  // The last sequence counts acknowledged records too: 4 is no longer pending, yet it is still the
  // highest number used in the file.
  EXPECT_EQ(4u, contents.lastSequence);
  // An empty file is a valid spool with nothing in it, not a damaged one.
  EXPECT_EQ(RecordSpool::Verdict::kReadable, RecordSpool::parse("").verdict);
}

// A line with a good checksum over whatever body it is given.
std::string withChecksum(const std::string& body) {
  // Eight hex digits and the terminating NUL. The mask below keeps the value to 32 bits, since
  // zlib's result type can be wider. The checksum covers the body without the tab that follows it.
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08lx",
                crc32(0L, reinterpret_cast<const Bytef*>(body.data()),
                      static_cast<uInt>(body.size())) & 0xffffffffUL);
  return body + "\t" + crc + "\n";
}

TEST(RecordSpool, ALineThatDoesNotReadBackMakesTheFileDamagedOrNewer) {
  const JobRecord record{5, "JOB", "RET_CODE", "0", 1000};
  const std::string one = RecordSpool::recordLine(1, record);
  const std::string two = RecordSpool::recordLine(2, record);
  std::string flipped = two;
  // Changes one bit of the body and leaves the checksum at the end as it was, so only the checksum
  // can tell.
  flipped[10] ^= 0x20;
  struct Case {
    std::string text;
    RecordSpool::Verdict verdict;
    std::string reason;
  };
  // The order of the parser's checks shows here. A version above 1 is judged before anything else
  // on the line, so "10\tZ" is newer although it carries no checksum. The lines built with
  // withChecksum get past the checksum test, so they reach the checks on single fields: a cut or
  // non-hex escape, a negative job id, sequence 0, a missing field. Sequence numbers must rise:
  // both a repeated 1 and a 1 after a 2 are bad records. An acknowledgement must name a record
  // still pending, so a second one for the same record is damage.
  const Case cases[] = {
      {one + flipped, RecordSpool::Verdict::kDamaged, "line 2: bad checksum"},
      {one + two.substr(0, two.size() - 1), RecordSpool::Verdict::kDamaged, "line 2: torn line"},
      {one + one, RecordSpool::Verdict::kDamaged, "line 2: bad record"},
      {two + one, RecordSpool::Verdict::kDamaged, "line 2: bad record"},
      {one + RecordSpool::acknowledgementLine(2), RecordSpool::Verdict::kDamaged,
       "line 2: acknowledgement of no record"},
      {one + RecordSpool::acknowledgementLine(1) + RecordSpool::acknowledgementLine(1),
       RecordSpool::Verdict::kDamaged, "line 3: acknowledgement of no record"},
      {withChecksum("1\tR\t1\t5\t1000\tJOB\tNAME\t%4"), RecordSpool::Verdict::kDamaged,
       "line 1: bad record"},
      {withChecksum("1\tR\t1\t5\t1000\tJOB\tNAME\t%ZZ"), RecordSpool::Verdict::kDamaged,
       "line 1: bad record"},
      {withChecksum("1\tR\t1\t-5\t1000\tJOB\tNAME\tv"), RecordSpool::Verdict::kDamaged,
       "line 1: bad record"},
      {withChecksum("1\tR\t0\t5\t1000\tJOB\tNAME\tv"), RecordSpool::Verdict::kDamaged,
       "line 1: bad sequence number"},
      {withChecksum("1\tR\t1\t5\t1000\tJOB\tNAME"), RecordSpool::Verdict::kDamaged,
       "line 1: unknown line"},
      {withChecksum("1\tX\t1"), RecordSpool::Verdict::kDamaged, "line 1: unknown line"},
      {"\n", RecordSpool::Verdict::kDamaged, "line 1: no version"},
      {"x\tR\n", RecordSpool::Verdict::kDamaged, "line 1: no version"},
      {"0\tR\t1\n", RecordSpool::Verdict::kDamaged, "line 1: unknown line"},
      {one + "2\tR\t2\twhatever comes\t12345678\n", RecordSpool::Verdict::kNewer,
       "line 2: version 2"},
      {"10\tZ\n" + one, RecordSpool::Verdict::kNewer, "line 1: version 10"},
  };
  // The writer's own line passes the helper's checksum.
  EXPECT_EQ(one, withChecksum(one.substr(0, one.rfind('\t'))));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const RecordSpool::Contents contents = RecordSpool::parse(c.text);
    EXPECT_EQ(c.verdict, contents.verdict);
    EXPECT_EQ(c.reason, contents.reason);
    EXPECT_TRUE(contents.pending.empty());
  }
}

TEST(RecordSpool, AJobsFileIsPrivateLockedAndAppendedInPlace) {
  TempDir dir;
  // Neither of the two directory levels exists yet. Creating the spool has to make both, and both
  // must be closed to group and others, not just the last one.
  const std::string spoolDir = dir.path() + "/state/tarnrun";
  std::unique_ptr<RecordSpool> spool = RecordSpool::create(spoolDir, 42);
  struct stat info;
  ASSERT_EQ(0, ::stat(spoolDir.c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 0777);
  ASSERT_EQ(0, ::stat((dir.path() + "/state").c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 0777);
  ASSERT_EQ(0, ::stat(spool->path().c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  const std::string name = std::filesystem::path(spool->path()).filename();
  EXPECT_TRUE(RecordSpool::isSpoolFileName(name)) << name;
  // The name begins with the job id and a dash, so a file can be matched to its job without being
  // opened.
  EXPECT_EQ(0u, name.find("42-"));

  const JobRecord first{42, "JOB", "E_HOST", "h", 1};
  const JobRecord second{42, "JOB", "T_START", "2", 2};
  EXPECT_EQ(1u, spool->append(first));
  EXPECT_EQ(2u, spool->append(second));
  // An acknowledgement is one more line at the end. The record it answers stays in the file, as
  // the comparison of the whole text below shows.
  spool->acknowledge(1);
  EXPECT_EQ(1u, spool->unacknowledged());
  EXPECT_EQ(RecordSpool::recordLine(1, first) + RecordSpool::recordLine(2, second) +
                RecordSpool::acknowledgementLine(1),
            readFile(spool->path()));

  // While the job holds it, a flush leaves it alone.
  EXPECT_EQ(nullptr, RecordSpool::open(spool->path()));
  // The path is copied first because the spool that holds it is destroyed on the next line.
  // Destroying it also gives up the lock, which is why the same open that returned null a moment
  // ago now succeeds.
  const std::string path = spool->path();
  spool.reset();
  std::unique_ptr<RecordSpool> reopened = RecordSpool::open(path);
  ASSERT_NE(nullptr, reopened);
  // The reopened spool finds record 2 alone, since the acknowledgement of 1 was read back from the
  // file.
  const RecordSpool::Contents contents = reopened->read();
  ASSERT_EQ(1u, contents.pending.size());
  EXPECT_EQ(second, contents.pending[0].record);
  reopened->acknowledge(2);
  EXPECT_EQ(0u, reopened->unacknowledged());
  reopened->remove();
  EXPECT_NE(0, ::access(path.c_str(), F_OK));

  // A link is never followed into, and a directory is no spool file.
  const std::string link = spoolDir + "/7-0123456789abcdef.spool";
  // The link's name is a valid spool file name and its target does not exist, so the refusal is
  // due to the link itself and not to its name. A file that cannot be a spool throws, while one
  // that is merely held by another gives null.
  ASSERT_EQ(0, ::symlink((dir.path() + "/elsewhere").c_str(), link.c_str()));
  EXPECT_THROW(RecordSpool::open(link), SpoolError);
  EXPECT_THROW(RecordSpool::open(spoolDir), SpoolError);
  // A spool directory that is a file.
  const std::string file = dir.write("plain", "");
  EXPECT_THROW(RecordSpool::create(file, 1), SpoolError);
}

TEST(RecordSpool, ASyncCoversWhatWasAppendedBeforeIt) {
  TempDir dir;
  std::unique_ptr<RecordSpool> spool = RecordSpool::create(dir.path() + "/new/spool", 5);
  // Creating the spool leaves nothing waiting for a sync; only appended records do.
  EXPECT_FALSE(spool->unsynced());
  spool->append(JobRecord{5, "JOB", "E_USR", "u", 1});
  EXPECT_TRUE(spool->unsynced());
  spool->sync();
  EXPECT_FALSE(spool->unsynced());
  // Acknowledgements never wait for a sync; a record does again.
  spool->acknowledge(1);
  EXPECT_FALSE(spool->unsynced());
  spool->append(JobRecord{5, "JOB", "T_STAT", "DONE", 2});
  EXPECT_TRUE(spool->unsynced());
}

// A service that holds each exchange for a while and then hangs up without
// an answer: the records wait, and must reach the disk long before the
// exchange fails, however long it blocks.
TEST(RecordPublisher, RecordsTheServiceHoldsUpAreSyncedWithinTheGrace) {
  // The hold has to be longer than the sync grace by more than 500 ms, because the sync is
  // expected after the grace and before 1500 - 500 = 1000 ms. A longer grace needs a longer hold.
  constexpr auto kHold = std::chrono::milliseconds(1500);
  testsupport::LoopbackServer holding([kHold](const std::string&) {
    std::this_thread::sleep_for(kHold);
    return std::string();
  });
  TempDir dir;
  testsupport::useTeloProps(dir, holding.url("/telo/StreamProducer"));
  std::unique_ptr<RecordSpool> spool = RecordSpool::create(dir.path() + "/spool", 8);
  // The publisher's callback writes to these from another thread, hence the mutex. They, the spool
  // and the server are declared before the publisher, so they are destroyed after it and outlive
  // its thread.
  std::vector<std::string> lines;
  std::mutex linesMutex;
  RecordPublisher::Settings settings;
  settings.spool = spool.get();
  RecordPublisher publisher(settings, [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.push_back(line);
  });
  publisher.start();
  // Taken before publish, so the time measured can't come out shorter than the grace that starts
  // within it.
  const auto start = std::chrono::steady_clock::now();
  publisher.publish({JobRecord{8, "JOB", "E_USR", "u", 1}, JobRecord{8, "JOB", "T_START", "1", 1}});
  // By the time publish returns, the records are in the spool but not yet synced. The caller is
  // not made to wait for the disk.
  EXPECT_TRUE(spool->unsynced());
  // Polls every 5 ms and gives up after the hold, so a sync that doesn't come fails the checks
  // below instead of hanging the test.
  while (spool->unsynced() && std::chrono::steady_clock::now() - start < kHold) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto synced = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(spool->unsynced());
  EXPECT_GE(synced, RecordPublisher::kSyncGrace);
  // Well before the service hung up: the sync came from the grace, not
  // from the failure.
  EXPECT_LT(synced, kHold - std::chrono::milliseconds(500));
  // Synced is not delivered: the service has not answered, so both records are still
  // unacknowledged.
  EXPECT_EQ(2u, spool->unacknowledged());
  // The end: one more try, held as long, then the thread gives up.
  ASSERT_TRUE(publisher.finish(start + std::chrono::seconds(60)));
  // finish returned true although both records are undelivered. Its result says that the thread
  // ended before the deadline, not that the service took anything, so a caller needs this count as
  // well.
  EXPECT_EQ(2u, publisher.undelivered());
  std::lock_guard<std::mutex> lock(linesMutex);
  EXPECT_FALSE(lines.empty());
}

TEST(RecordSpool, OnlyItsOwnFileNamesAreSpoolFiles) {
  for (const char* name : {"1-0123456789abcdef.spool", "123456-ffffffffffffffff.spool"}) {
    EXPECT_TRUE(RecordSpool::isSpoolFileName(name)) << name;
  }
  // The near misses each break one part of the pattern: no job id or one that is not a number, 15
  // hex digits in place of 16, upper case, a "g" that is no hex digit, an underscore for the dash,
  // or text after the suffix.
  for (const char* name : {"", ".spool", "-0123456789abcdef.spool", "1-0123456789abcde.spool",
                           "1-0123456789ABCDEF.spool", "x-0123456789abcdef.spool",
                           "1-0123456789abcdef.spool.tmp", "1_0123456789abcdef.spool",
                           "1-0123456789abcdeg.spool"}) {
    EXPECT_FALSE(RecordSpool::isSpoolFileName(name)) << name;
  }
}

TEST(BatchJobs, TheJobIdComesFromTheFirstBatchSystemThatSetsOne) {
  TempDir dir;
  const std::string ad = dir.write("job.ad", "Owner = \"someone\"\nClusterId = 8123\nProcId = 4\n");
  struct Case {
    std::map<std::string, std::string> env;
    int64_t jobId;
    std::string fullId;
  };
  // The numeric id and the full id can differ. In a Slurm array the number stays the task's own
  // 4242 while the full id is built from the array's, "4240_2". PBS gives the leading digits, up
  // to the dot or the bracket. An LSF index of 0 and an SGE task id of "undefined" mean no array,
  // so nothing is added. A number too large for 64 bits, an empty value or an ad that can't be
  // read counts as not set, and the result is 0 with an empty full id.
  const Case cases[] = {
      {{}, 0, ""},
      {{{"SLURM_JOB_ID", "4242"}}, 4242, "4242"},
      {{{"SLURM_JOB_ID", "4242"}, {"SLURM_ARRAY_JOB_ID", "4240"}, {"SLURM_ARRAY_TASK_ID", "2"}},
       4242, "4240_2"},
      {{{"PBS_JOBID", "1234.server.example.org"}}, 1234, "1234.server.example.org"},
      {{{"PBS_JOBID", "1234[7].server"}}, 1234, "1234[7].server"},
      {{{"LSB_JOBID", "555"}, {"LSB_JOBINDEX", "0"}}, 555, "555"},
      {{{"LSB_JOBID", "555"}, {"LSB_JOBINDEX", "3"}}, 555, "555[3]"},
      {{{"_CONDOR_JOB_AD", ad}}, 8123, "8123.4"},
      {{{"_CONDOR_JOB_AD", dir.path() + "/missing.ad"}}, 0, ""},
      {{{"JOB_ID", "31"}, {"SGE_TASK_ID", "undefined"}}, 31, "31"},
      {{{"JOB_ID", "31"}, {"SGE_TASK_ID", "5"}}, 31, "31.5"},
      // Slurm first; a value that is not a number does not count.
      {{{"SLURM_JOB_ID", "4242"}, {"PBS_JOBID", "1234.s"}}, 4242, "4242"},
      {{{"SLURM_JOB_ID", "none"}, {"PBS_JOBID", "1234.s"}}, 1234, "1234.s"},
      {{{"SLURM_JOB_ID", "99999999999999999999"}}, 0, ""},
      {{{"JOB_ID", ""}}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    // Like getenv, the lookup returns null for a variable that is not set. The pointer leads into
    // the case's own map, which outlives the call.
    const BatchJob job = BatchJobs::detect([&c](const std::string& name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(c.jobId, job.jobId);
    EXPECT_EQ(c.fullId, job.fullId);
  }
}

TEST(RecordSpool, ASiteLineGivesTheRecordsAfterItTheirSite) {
  JobRecord first{7, "JOB", "E_HOST", "h", 1};
  JobRecord second{7, "JOB", "T_START", "2", 2};
  // The tab and the percent sign make sure that site lines are escaped as record lines are;
  // unescaped, the tab would split the host into two fields.
  second.site.databaseHost = "db.b\t%.org";
  second.site.databaseName = "b's";
  TempDir dir;
  std::unique_ptr<RecordSpool> spool = RecordSpool::create(dir.path(), 7);
  // The site is compared with that of the record before: the first has the default, the second
  // changes it, the third repeats it. A site line takes no sequence number, so the records are
  // still 1, 2 and 3.
  spool->append(first);
  spool->append(second);
  spool->append(second);
  const std::string text = readFile(spool->path());
  // One site line, where the site changed; the default needs none.
  EXPECT_EQ(RecordSpool::recordLine(1, first) + RecordSpool::siteLine(second.site) +
                RecordSpool::recordLine(2, second) + RecordSpool::recordLine(3, second),
            text);
  const RecordSpool::Contents contents = RecordSpool::parse(text);
  ASSERT_EQ(RecordSpool::Verdict::kReadable, contents.verdict) << contents.reason;
  ASSERT_EQ(3u, contents.pending.size());
  EXPECT_EQ(first, contents.pending[0].record);
  EXPECT_EQ(second, contents.pending[1].record);
  EXPECT_EQ(second, contents.pending[2].record);
  // A site line that does not read back damages the file.
  std::string bad = RecordSpool::siteLine(second.site);
  bad[3] = 'T';
  EXPECT_EQ(RecordSpool::Verdict::kDamaged, RecordSpool::parse(bad).verdict);
}

TEST(JobIds, ARunsOwnIdIsPositiveWithin53BitsAndNew) {
  std::set<int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const int64_t id = tarnrun::newJobId();
    EXPECT_GT(id, 0);
    // Up to 2^53 - 1 a double holds each whole number exactly, so an id in this range survives a
    // reader that keeps numbers as doubles.
    EXPECT_LE(id, (int64_t(1) << 53) - 1);
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 1000 means that no id came twice.
  EXPECT_EQ(1000u, seen.size());
}

TEST(Allocation, EachBatchSystemsVariablesGiveTheCpusAndMemory) {
  TempDir dir;
  // The machine ad says what the slot has, the job ad what was asked for. Their numbers differ so
  // that the cases below show which one was used. Memory in both is in megabytes, and the result
  // is in kilobytes.
  const std::string machineAd = dir.write("machine.ad", "Cpus = 2\nMemory = 4096\n");
  const std::string jobAd =
      dir.write("job.ad", "ClusterId = 8\nRequestCpus = 3\nRequestMemory = 1000\n");
  const std::string exprAd =
      dir.write("expr.ad", "ClusterId = 9\nRequestCpus = 1\nRequestMemory = ifthenelse(a, 1, 2)\n");
  struct Case {
    std::map<std::string, std::string> env;
    long long cpus;  // 0: the affinity mask's
    long long memKb;
  };
  // Where a system sets several variables, the one for this node wins: PBS with 6 processors per
  // node and 12 in total gives 6. Slurm's "2(x3),1" gives the 2 of its first group, and 10 MB for
  // each of those CPUs makes 20 * 1024 KB. For HTCondor the machine ad goes before the request. A
  // RequestMemory that is an expression, not a number, leaves the memory at 0 but does not spoil
  // the CPU count.
  const Case cases[] = {
      {{{"SLURM_JOB_ID", "1"}, {"SLURM_CPUS_ON_NODE", "4"}, {"SLURM_MEM_PER_NODE", "2048"}}, 4,
       2048 * 1024},
      {{{"SLURM_JOB_ID", "1"}, {"SLURM_JOB_CPUS_PER_NODE", "2(x3),1"}, {"SLURM_MEM_PER_CPU", "10"}},
       2, 20 * 1024},
      {{{"SLURM_JOB_ID", "1"}}, 0, 0},
      {{{"PBS_JOBID", "5.s"}, {"NCPUS", "8"}}, 8, 0},
      {{{"PBS_JOBID", "5.s"}, {"PBS_NUM_PPN", "6"}, {"PBS_NP", "12"}}, 6, 0},
      {{{"PBS_JOBID", "5.s"}, {"PBS_NP", "12"}}, 12, 0},
      {{{"LSB_JOBID", "5"}, {"LSB_DJOB_NUMPROC", "16"}}, 16, 0},
      {{{"LSB_JOBID", "5"}, {"LSB_MAX_NUM_PROCESSORS", "3"}}, 3, 0},
      {{{"_CONDOR_JOB_AD", jobAd}, {"_CONDOR_MACHINE_AD", machineAd}}, 2, 4096 * 1024},
      {{{"_CONDOR_JOB_AD", jobAd}}, 3, 1000 * 1024},
      {{{"_CONDOR_JOB_AD", exprAd}}, 1, 0},
      {{{"JOB_ID", "5"}, {"NSLOTS", "24"}}, 24, 0},
      // Only the job's own batch system is read.
      {{{"NSLOTS", "24"}, {"NCPUS", "8"}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    const BatchJobs::Lookup lookup = [&c](const std::string& name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    // The batch system is detected first and its variables are then read through the same lookup.
    // A stray NSLOTS without a job id therefore counts for nothing, and the CPUs fall back to the
    // affinity mask.
    const Allocation a = Allocation::detect(BatchJobs::detect(lookup), lookup);
    EXPECT_EQ(c.cpus == 0 ? Allocation::affinityCpus() : c.cpus, a.cpus);
    EXPECT_EQ(c.memKb, a.memKb);
  }
}

// A cgroup v2 group's files as the kernel writes them.
TEST(JobCgroup, TheGroupsFilesGiveItsUsage) {
  TempDir group;
  // Times are in microseconds, so 2500000 is 2.5 seconds of user time.
  group.write("cpu.stat",
              "usage_usec 3500000\nuser_usec 2500000\nsystem_usec 1000000\nnr_periods 0\n"
              "nr_throttled 0\nthrottled_usec 0\nnr_bursts 0\nburst_usec 0\n");
  // The process count is the number of lines here, 3. The thread count comes from pids.current,
  // since the kernel counts each thread there, and so it can be higher.
  group.write("cgroup.procs", "4100\n4102\n4107\n");
  // Both memory files are in bytes: 10485760 / 1024 is 10240 KB.
  group.write("memory.current", "10485760\n");
  group.write("memory.peak", "52428800\n");
  group.write("pids.current", "9\n");
  // One line for each device, and the bytes are summed over them: reads are 1048576 + 4096.
  group.write("io.stat",
              "8:16 rbytes=1048576 wbytes=52428800 rios=10 wios=400 dbytes=0 dios=0\n"
              "253:0 rbytes=4096 wbytes=0 rios=1 wios=0 dbytes=0 dios=0\n");
  CgroupUsage usage;
  ASSERT_TRUE(JobCgroup::read(group.path(), usage));
  EXPECT_DOUBLE_EQ(2.5, usage.userSeconds);
  EXPECT_DOUBLE_EQ(1.0, usage.systemSeconds);
  EXPECT_EQ(10240, usage.currentKb);
  EXPECT_EQ(51200, usage.peakKb);
  EXPECT_EQ(1048576 + 4096, usage.readBytes);
  EXPECT_EQ(52428800, usage.writeBytes);
  EXPECT_EQ(3, usage.processes);
  EXPECT_EQ(9, usage.threads);
  EXPECT_EQ((std::vector<pid_t>{4100, 4102, 4107}), usage.pids);

  // A kernel without memory.peak, a group without I/O or processes yet.
  TempDir bare;
  bare.write("cpu.stat", "usage_usec 0\nuser_usec 0\nsystem_usec 0\n");
  bare.write("cgroup.procs", "");
  bare.write("io.stat", "");
  // The same usage object is passed again, still filled from the first group. The zeros expected
  // below therefore also show that a read clears what an earlier one left, such as the peak of
  // 51200.
  ASSERT_TRUE(JobCgroup::read(bare.path(), usage));
  EXPECT_EQ(0, usage.peakKb);
  EXPECT_EQ(0, usage.writeBytes);
  EXPECT_EQ(0, usage.processes);
  TempDir missing;
  // An empty directory is not a group: the optional files may be missing, but not all of them.
  EXPECT_FALSE(JobCgroup::read(missing.path(), usage));
}

TEST(JobCgroup, WithoutACgroup2HierarchyThereIsNoneAndTheReasonSaysWhy) {
  TempDir plain;  // a directory on an ordinary file system
  std::string why;
  EXPECT_EQ(nullptr, JobCgroup::create(1, why, plain.path()));
  EXPECT_EQ("no cgroup v2 hierarchy at " + plain.path(), why);
}

// A /proc of the test's making: pid -> (parent, utime, stime, cutime,
// cstime, rss pages) with a command name that holds ") (".
void writeProcess(const TempDir& proc, int pid, int parent, int utime, int stime, int cutime,
                  int cstime, int rss) {
  // In stat the command name stands in parentheses and may itself hold any of them, so the fields
  // have to be counted from the last ")". A parser that stopped at the first would take "(name)"
  // for the state and get the parent and all the times wrong.
  std::filesystem::create_directories(proc.path() + "/" + std::to_string(pid));
  proc.write(std::to_string(pid) + "/stat",
             std::to_string(pid) + " (odd ) (name) S " + std::to_string(parent) +
                 " 1 1 0 -1 4194304 100 0 0 0 " + std::to_string(utime) + " " +
                 std::to_string(stime) + " " + std::to_string(cutime) + " " +
                 std::to_string(cstime) + " 20 0 1 0 12345 1000000 " + std::to_string(rss) +
                 " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n");
}

TEST(ProcessTree, TheUsageOfTheRootAndItsLiveDescendantsIsSummed) {
  TempDir proc;
  // The kernel gives times in clock ticks and resident memory in pages. Building the input from
  // this machine's values keeps the expected seconds and kilobytes the same everywhere.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long pageKb = ::sysconf(_SC_PAGESIZE) / 1024;
  writeProcess(proc, 1, 0, 900, 900, 0, 0, 1000);      // not in the tree
  writeProcess(proc, 10, 1, ticks, 0, ticks, 0, 100);  // the root
  // User seconds: 1 of the root's own, 1 of its ended children, and 2 here make 4. System seconds:
  // 1 here, then 1 own and 1 of ended children in the grandchild make 3. Pages: 100 + 50 + 25 =
  // 175.
  writeProcess(proc, 11, 10, 2 * ticks, ticks, 0, 0, 50);
  writeProcess(proc, 12, 11, 0, ticks, 0, ticks, 25);  // a grandchild
  writeProcess(proc, 13, 1, 500, 500, 0, 0, 500);      // a sibling of the root
  // A process directory without a stat file is passed over and does not fail the sample, since
  // processes may end between the listing and the read.
  std::filesystem::create_directories(proc.path() + "/14");  // gone while read
  std::filesystem::create_directories(proc.path() + "/self");

  TreeUsage usage;
  ASSERT_TRUE(ProcessTree::sample(10, usage, proc.path()));
  EXPECT_EQ(3, usage.processes);
  EXPECT_DOUBLE_EQ(4.0, usage.userSeconds);
  EXPECT_DOUBLE_EQ(3.0, usage.systemSeconds);
  EXPECT_EQ(175 * pageKb, usage.residentKb);
  // Without the root there is no tree to measure, so the call fails rather than reporting zeros.
  EXPECT_FALSE(ProcessTree::sample(99, usage, proc.path()));
  EXPECT_FALSE(ProcessTree::sample(10, usage, proc.path() + "/missing"));
}

TEST(ProcessTree, TheRealProcFindsThisProcessWithItsMemory) {
  TreeUsage usage;
  ASSERT_TRUE(ProcessTree::sample(::getpid(), usage));
  // At least one, not exactly one, because this process may have children.
  EXPECT_GE(usage.processes, 1);
  EXPECT_GT(usage.residentKb, 0);
}

TEST(ProcessTree, DescendantsAloneCountWithTheirIoAndThreadsAndZombiesAreNotRunning) {
  TempDir proc;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Its 9 seconds are large enough to spoil the sum if the root were counted by mistake.
  writeProcess(proc, 20, 1, 9 * ticks, 0, 0, 0, 100);  // tarnrun: not counted
  writeProcess(proc, 21, 20, ticks, 0, 0, 0, 10);      // the command
  writeProcess(proc, 22, 20, ticks, ticks, 0, 0, 10);  // a detached worker, now tarnrun's
  // The bytes that count are read_bytes and write_bytes, what went to storage. The rchar and wchar
  // figures also cover reads and writes that never reach a disk.
  proc.write("21/io", "rchar: 5\nwchar: 5\nsyscr: 1\nsyscw: 1\nread_bytes: 4096\n"
                      "write_bytes: 8192\ncancelled_write_bytes: 0\n");
  proc.write("22/io", "rchar: 5\nwchar: 5\nsyscr: 1\nsyscw: 1\nread_bytes: 0\n"
                      "write_bytes: 1048576\ncancelled_write_bytes: 0\n");
  // An ended child of the worker: its time counts until the worker takes
  // it over, but it is no live process.
  std::filesystem::create_directories(proc.path() + "/23");
  // State Z marks the zombie. Its one second brings the user time to 3, but it adds neither a
  // process nor a thread, and its pid is not listed.
  proc.write("23/stat", "23 (sh) Z 22 1 1 0 -1 4194304 0 0 0 0 " + std::to_string(ticks) +
                            " 0 0 0 20 0 1 0 12345 0 0 18446744073709551615 0 0 0 0 0 0 0 0 0 "
                            "0 0 0 17 3 0 0 0 0 0\n");
  TreeUsage usage;
  ASSERT_TRUE(ProcessTree::sampleDescendants(20, usage, proc.path()));
  EXPECT_EQ(2, usage.processes);
  EXPECT_EQ(2, usage.threads);
  EXPECT_DOUBLE_EQ(3.0, usage.userSeconds);
  EXPECT_DOUBLE_EQ(1.0, usage.systemSeconds);
  EXPECT_EQ(4096, usage.readBytes);
  EXPECT_EQ(8192 + 1048576, usage.writeBytes);
  std::vector<pid_t> pids = usage.pids;
  // The order of the pids is not part of what is promised, so they are sorted before the
  // comparison.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ((std::vector<pid_t>{21, 22}), pids);
}

// The children file of pid's first thread, in the kernel's form, and its
// schedstat with runtime nanoseconds on a CPU.
void writeChildren(const TempDir& proc, int pid, const std::vector<int>& children) {
  std::filesystem::create_directories(proc.path() + "/" + std::to_string(pid) + "/task/" +
                                      std::to_string(pid));
  // A process without children gets an empty file, which is not the same as no file: without the
  // files the tracker falls back to a scan, as a later test shows.
  std::string text;
  for (int child : children) text += std::to_string(child) + " ";
  proc.write(std::to_string(pid) + "/task/" + std::to_string(pid) + "/children", text);
}
// The first number is the time spent on a CPU. The tracker takes a change in it as the sign that
// the process has run since the last sample and may have new children.
void writeRuntime(const TempDir& proc, int pid, long long nanoseconds) {
  proc.write(std::to_string(pid) + "/schedstat", std::to_string(nanoseconds) + " 0 1\n");
}

TEST(ProcessTracker, ChildrenFilesFindNewDescendantsAndEndedOnesAreDropped) {
  TempDir proc;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  writeProcess(proc, 1, 0, 900, 900, 0, 0, 1000);  // the host's: never read
  writeProcess(proc, 40, 1, 9 * ticks, 0, 0, 0, 100);  // tarnrun: not counted
  writeProcess(proc, 41, 40, ticks, 0, 0, 0, 10);
  writeProcess(proc, 42, 41, 0, ticks, 0, 0, 10);
  // An equal starting point for all three; raising the number later is how the test says that a
  // process has run.
  for (int pid : {40, 41, 42}) writeRuntime(proc, pid, 1000);
  writeChildren(proc, 40, {41});
  writeChildren(proc, 41, {42});
  writeChildren(proc, 42, {});
  ProcessTracker tracker(40, false, proc.path());
  TreeUsage usage;
  ASSERT_TRUE(tracker.sample(usage));
  // The descendants were found by following the children files down from 40, without going through
  // the whole of /proc.
  EXPECT_FALSE(tracker.scanned());
  EXPECT_EQ(2, usage.processes);
  EXPECT_DOUBLE_EQ(1.0, usage.userSeconds);
  EXPECT_DOUBLE_EQ(1.0, usage.systemSeconds);

  // 42 ran and started 43; 41 ended (its files read nothing any more) and
  // its orphan 42 came to tarnrun.
  writeProcess(proc, 43, 42, ticks, 0, 0, 0, 10);
  writeRuntime(proc, 43, 1000);
  writeChildren(proc, 43, {});
  writeChildren(proc, 42, {43});
  // 42 and 40 get a new runtime because their children lists changed; this is what makes the
  // tracker read the lists again. The stat file of 42 still names 41 as its parent, so 42 is found
  // through the list of 40 and not through its parent field.
  writeRuntime(proc, 42, 2000);
  writeRuntime(proc, 40, 2000);
  writeChildren(proc, 40, {42});
  proc.write("41/stat", "");
  proc.write("41/schedstat", "");
  ASSERT_TRUE(tracker.sample(usage));
  EXPECT_EQ(2, usage.processes);
  std::vector<pid_t> pids = usage.pids;
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ((std::vector<pid_t>{42, 43}), pids);
  // The root is held although it is not counted in the usage, hence one more than the two
  // processes.
  EXPECT_EQ(3u, tracker.held());  // 40, 42 and 43: 41's files are closed

  // A child handed to a process that did not run (an orphan that came to a
  // subreaper of the job's own) shows within ten samples.
  writeProcess(proc, 44, 43, ticks, 0, 0, 0, 10);
  writeRuntime(proc, 44, 1000);
  writeChildren(proc, 44, {});
  // The runtime of 43 stays at 1000, so nothing hints that its list changed. The tracker has to
  // read the lists of idle processes now and then as well, or 44 would stay unseen.
  writeChildren(proc, 43, {44});
  // The loop takes at most ten samples: the counter goes up after each one that still lacks 44,
  // and ends the loop when it reaches 10.
  int samples = 0;
  do {
    ASSERT_TRUE(tracker.sample(usage));
  } while (usage.processes < 3 && ++samples < 10);
  EXPECT_EQ(3, usage.processes);
  EXPECT_FALSE(ProcessTracker(99, false, proc.path()).sample(usage));
}

TEST(ProcessTracker, WithoutChildrenFilesEverySampleScansAsProcessTreeDoes) {
  TempDir proc;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // No children or schedstat files are written for these processes, which leaves the parent fields
  // in stat as the only link between them.
  writeProcess(proc, 50, 1, ticks, 0, 0, 0, 100);
  writeProcess(proc, 51, 50, ticks, 0, 0, 0, 10);
  writeProcess(proc, 52, 51, ticks, 0, 0, 0, 10);
  ProcessTracker tracker(50, false, proc.path());
  TreeUsage usage;
  ASSERT_TRUE(tracker.sample(usage));
  EXPECT_TRUE(tracker.scanned());
  EXPECT_EQ(2, usage.processes);
  writeProcess(proc, 53, 52, ticks, 0, 0, 0, 10);
  ASSERT_TRUE(tracker.sample(usage));
  // The new process shows in the very next sample, since each scan builds the tree afresh. The
  // user time is one second each for 51, 52 and 53; the root's is left out.
  EXPECT_EQ(3, usage.processes);
  EXPECT_DOUBLE_EQ(3.0, usage.userSeconds);
}

// A job of its own under the real /proc: a subreaper shell whose
// double-forked sleep comes back to it, and a chain of shells 20 deep.
TEST(ProcessTracker, TheRealProcFindsADoubleForkedAndADeepTreeAsAScanDoes) {
  TempDir dir;
  // Each shell starts the next with the number less one, and the one at 0 sleeps, so starting at
  // 20 makes 21 shells. The ":" at the end matters: without a command after it, a shell may
  // replace itself with its last command, and the number of processes would differ from shell to
  // shell.
  const std::string chain =
      dir.write("chain.sh", "if [ \"$1\" -gt 0 ]; then sh \"$0\" $(($1 - 1)); else sleep 30; fi; :\n");
  // The subshell exits right after putting its sleep in the background. The orphan goes to the
  // nearest subreaper above it, which is the root. The wait keeps the root shell alive until the
  // chain ends.
  const std::string script = "(sleep 30 &); sh " + chain + " 20 & wait";
  const pid_t root = ::fork();
  ASSERT_GE(root, 0);
  // Both sides of the fork set the process group, so it exists whichever runs first. The kill of
  // the whole group at the end depends on it.
  if (root == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(root, root);
  // The root shell, the orphaned sleep, 21 shells of the chain and its sleep.
  constexpr int kProcesses = 24;
  // With true the root counts as part of the tree, as it does for ProcessTree::sample. The tests
  // above pass false and leave theirs out.
  ProcessTracker tracker(root, true);
  TreeUsage tracked, scanned;
  // Shorter than the 30 seconds of the sleeps, so the tree is still complete when the loop ends.
  // If it never gets that far, the count below fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(tracker.sample(tracked));
    if (tracked.processes >= kProcesses) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Sampled again, most of them found asleep and taken as they were.
  ASSERT_TRUE(tracker.sample(tracked));
  // Taken right after the tracker's sample and before the kill, while the tree stands still, so
  // that the two can be compared pid by pid.
  ASSERT_TRUE(ProcessTree::sample(root, scanned));
  ::kill(-root, SIGKILL);
  int status = 0;
  ::waitpid(root, &status, 0);
  // This holds only where the kernel offers the children files; without them the tracker would
  // scan.
  EXPECT_FALSE(tracker.scanned());
  EXPECT_EQ(kProcesses, tracked.processes);
  EXPECT_EQ(scanned.processes, tracked.processes);
  std::vector<pid_t> a = tracked.pids, b = scanned.pids;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(b, a);
  // One entry for each live process, the root included. The short-lived subshell must not have
  // left one behind.
  EXPECT_EQ(static_cast<size_t>(kProcesses), tracker.held());
}

}  // namespace
