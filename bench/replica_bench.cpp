// Inserts per second that telod replicas sharing one PostgreSQL database
// store for 16 concurrent producers, with 1, 2 and 4 replicas, in one run,
// and the database transactions each insert costs (every statement telod
// sends outside a pipeline is its own transaction, so this is also its
// round trips to the database) and the disk flushes of the server's log
// per insert, both read from the server's own statistics.
//
// Each replica is pinned to its own CPUs, the database server and the
// producers to others, so that adding a replica adds CPU to the service
// only; each replica runs its default number of event loops, one per CPU
// it may run on. The goal: two replicas store at least 1.6 times what one
// stores. A private server is started in a scratch directory, as the tests
// do. Every measurement also prints the CPUs that the replicas, the
// database server and the producers kept busy, from the kernel's counts
// per process: a part at the CPUs it is pinned to is what bounds that
// configuration.
//
//   replica_bench [seconds per measurement=5] [rounds=3]
//
// The machine is shared and noisy: the configurations are measured in turn,
// round after round, and each one's median is reported.

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/HttpProbe.h"
#include "support/ProcessStats.h"
#include "support/TelodProcess.h"
#include "support/PostgresServer.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProducers = 16;

std::string record(int job, long i) {
  return "INSERT into tarnJobExOutMessage VALUES ('tarndb.example.org','tarnDummyProducer','" +
         std::to_string(job) + "','test','counter','" + std::to_string(i) + "','1797600000')";
}

std::string cpuRange(int first, int count) {
  return std::to_string(first) + "-" + std::to_string(first + count - 1);
}

// While it lives, this thread runs on cpus only ("4-7"), and so do the
// processes it starts (children inherit the mask).
class PinnedTo {
 public:
  explicit PinnedTo(const std::string& cpus) {
    cpu_set_t set;
    active_ = benchsupport::parseCpus(cpus, set) && sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    if (active_) sched_setaffinity(0, sizeof set, &set);
  }
  ~PinnedTo() {
    if (active_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  PinnedTo(const PinnedTo&) = delete;
  PinnedTo& operator=(const PinnedTo&) = delete;

 private:
  cpu_set_t saved_;
  bool active_ = false;
};

struct Result {
  double insertsPerSecond = 0;
  double transactionsPerInsert = 0;
  double flushesPerInsert = 0;  // WAL syncs to disk, the whole server's
  long failed = 0;
  // CPUs kept busy on average (CPU seconds over elapsed seconds).
  double replicaCpus = 0;
  double databaseCpus = 0;
  double producerCpus = 0;
};

using benchsupport::ProcessTimes;
using benchsupport::processTimes;

// The CPU seconds of the database server: its main process and its
// children (one per session, and its helpers).
double databaseSeconds(long server) {
  double total = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc || server <= 0) return 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    const long pid = std::atol(entry->d_name);
    ProcessTimes times;
    if (pid > 0 && processTimes(pid, times) && (pid == server || times.parent == server)) {
      total += times.seconds;
    }
  }
  return total;
}

double replicaSeconds(const std::vector<std::unique_ptr<servicetest::TelodProcess>>& running) {
  double total = 0;
  for (const auto& replica : running) {
    ProcessTimes times;
    if (processTimes(replica->process().pid(), times)) total += times.seconds;
  }
  return total;
}

// This process's CPU seconds: while the producers run, theirs.
double ownSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long long transactions(const testsupport::PostgresServer& pg, const std::string& db) {
  return std::atoll(pg.psql("SELECT xact_commit + xact_rollback FROM pg_stat_database "
                            "WHERE datname = '" + db + "'").c_str());
}

// The server's WAL syncs to disk so far (every database's: the
// configurations are measured one at a time).
long long walSyncs(const testsupport::PostgresServer& pg) {
  return std::atoll(pg.psql("SELECT wal_sync FROM pg_stat_wal").c_str());
}

Result measure(testsupport::PostgresServer& pg, int replicas, int round, double seconds,
               int cpusPerReplica, const std::string& producerCpus) {
  // A database of its own per measurement: same start, separate counts.
  const std::string db = "bench" + std::to_string(replicas) + "_" + std::to_string(round);
  pg.psql("CREATE DATABASE " + db);
  const std::string uri = "postgresql://postgres@127.0.0.1:" + std::to_string(pg.port()) + "/" + db;

  // Each replica logs every command, as at a site, to a file of its own.
  testsupport::TempDir logs;
  std::vector<std::unique_ptr<servicetest::TelodProcess>> running;
  for (int r = 0; r < replicas; ++r) {
    PinnedTo pinned(cpusPerReplica > 0 ? cpuRange(r * cpusPerReplica, cpusPerReplica) : "");
    running.emplace_back(new servicetest::TelodProcess(
        {"--db", uri}, logs.path() + "/telod" + std::to_string(r) + ".log"));
  }
  std::vector<int> ids(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    const uint16_t port = running[p % replicas]->port();
    const std::string body =
        servicetest::get(port, "/telo/StreamProducer/createInstance?connectionId=0&terminationInterval=600000").body;
    const size_t at = body.find("<value>");
    if (at == std::string::npos) throw std::runtime_error("createInstance failed: " + body);
    ids[p] = std::atoi(body.c_str() + at + 7);
    const std::string declared = servicetest::get(
        port, "/telo/StreamProducer/declareTable?connectionId=" + std::to_string(ids[p]) +
                  "&tableName=tarnJobExOutMessage&predicate=" +
                  servicetest::escape("WHERE (tarnJobId=" + std::to_string(p) + ")")).body;
    if (declared.find("<resultSet/>") == std::string::npos) throw std::runtime_error("declareTable failed");
  }
  const long long before = transactions(pg, db);
  const long long syncsBefore = walSyncs(pg);

  std::atomic<bool> go{false};
  std::vector<long> stored(kProducers, 0);
  std::vector<long> failed(kProducers, 0);
  std::mutex firstFailureLock;
  std::string firstFailure;
  std::vector<std::thread> threads;
  Clock::time_point end;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      PinnedTo pinned(producerCpus);
      const uint16_t port = running[p % replicas]->port();
      const std::string prefix =
          "/telo/StreamProducer/insert?connectionId=" + std::to_string(ids[p]) + "&insert=";
      while (!go) std::this_thread::yield();
      for (long i = 0; Clock::now() < end; ++i) {
        const std::string body = servicetest::get(port, prefix + servicetest::escape(record(p, i))).body;
        if (body.find("<resultSet/>") != std::string::npos) {
          ++stored[p];
        } else if (++failed[p] == 1) {
          std::lock_guard<std::mutex> lock(firstFailureLock);
          if (firstFailure.empty()) firstFailure = body.empty() ? "(no answer)" : body;
        }
      }
    });
  }
  const long server = pg.serverPid();
  const double replicaBefore = replicaSeconds(running);
  const double databaseBefore = databaseSeconds(server);
  const double ownBefore = ownSeconds();
  const Clock::time_point start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double ownUsed = ownSeconds() - ownBefore;
  const double replicaUsed = replicaSeconds(running) - replicaBefore;
  const double databaseUsed = databaseSeconds(server) - databaseBefore;
  const long long syncsAfter = walSyncs(pg);
  // Stopping the replicas ends their sessions, which hands the sessions'
  // statistics to the server.
  running.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long long after = transactions(pg, db);

  Result result;
  long total = 0;
  for (int p = 0; p < kProducers; ++p) {
    total += stored[p];
    result.failed += failed[p];
  }
  result.insertsPerSecond = total / elapsed;
  result.replicaCpus = replicaUsed / elapsed;
  result.databaseCpus = databaseUsed / elapsed;
  result.producerCpus = ownUsed / elapsed;
  if (!firstFailure.empty()) std::fprintf(stderr, "first failed insert: %s\n", firstFailure.c_str());
  result.transactionsPerInsert = total > 0 ? double(after - before) / total : 0;
  result.flushesPerInsert = total > 0 ? double(syncsAfter - syncsBefore) / total : 0;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 5.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  // Per insert, as measured with this layout (the CPU figures below), the
  // database server takes 1 to 1.5 times the CPU a replica takes, and the
  // producers (a connection per command, as the client makes) about two
  // thirds. So per CPU of a replica, counting all four replicas: three
  // quarters of a CPU for the producers and at least one for the database
  // server (the rest of the machine), which leaves one and two replicas
  // bound by nothing but their own CPUs. With less the producers or the
  // server bound the larger configurations instead (a CPU in eight for the
  // producers, one on a machine of 15, was saturated by two replicas).
  const int perReplica = cpus >= 11 ? cpus / 11 : 0;
  testsupport::PostgresServer::Options options;
  std::string databaseCpus;
  std::string producerCpus;
  if (perReplica > 0) {
    producerCpus = cpuRange(4 * perReplica, 3 * perReplica);
    databaseCpus = cpuRange(7 * perReplica, cpus - 7 * perReplica);
  }
  options.settings = {"max_connections=200"};
  std::string why;
  std::unique_ptr<testsupport::PostgresServer> pg;
  {
    PinnedTo pinned(databaseCpus);
    pg = testsupport::PostgresServer::start(why, options);
  }
  if (!pg) {
    std::fprintf(stderr, "replica_bench: no PostgreSQL server: %s\n", why.c_str());
    return 1;
  }
  std::printf("telod replicas on one PostgreSQL 15, %d producers, one row per insert command, %.0f s each\n",
              kProducers, seconds);
  if (perReplica > 0) {
    std::printf("CPUs: %d per replica (replica r from CPU %d*r, an event loop per CPU), database on %s,"
                " producers on %s\n",
                perReplica, perReplica, databaseCpus.c_str(), producerCpus.c_str());
  } else {
    std::printf("CPUs: fewer than 11, nothing pinned\n");
  }
  // Two settings of the database server, measured in turn in every round:
  // its default, where a commit waits for the disk (what telod relies on
  // for stored rows), and one where it does not, which shows the replicas'
  // own scaling once the disk's flush time no longer bounds the producers
  // (16 producers, each waiting for its commit: at most 16 inserts per
  // flush time, however many replicas).
  const char* const modes[] = {"commits wait for the disk (server default)",
                               "commits do not wait for the disk (synchronous_commit=off)"};
  const char* const modeSql[] = {"ALTER SYSTEM RESET synchronous_commit",
                                 "ALTER SYSTEM SET synchronous_commit = off"};
  const int configurations[] = {1, 2, 4};
  std::vector<std::vector<Result>> measured(6);
  for (int round = 0; round < rounds; ++round) {
    for (int m = 0; m < 2; ++m) {
      pg->psql(modeSql[m]);
      pg->psql("SELECT pg_reload_conf()");
      for (int c = 0; c < 3; ++c) {
        const Result r = measure(*pg, configurations[c], round * 2 + m, seconds, perReplica, producerCpus);
        measured[m * 3 + c].push_back(r);
        std::printf("  round %d  %-6s %d replica%s %7.0f inserts/s  %4.2f round trips, %4.2f disk flushes"
                    " per insert  CPUs busy: replicas %4.2f, database %4.2f, producers %4.2f  (%ld failed)\n",
                    round + 1, m == 0 ? "disk" : "nowait", configurations[c], configurations[c] > 1 ? "s" : " ",
                    r.insertsPerSecond, r.transactionsPerInsert, r.flushesPerInsert, r.replicaCpus,
                    r.databaseCpus, r.producerCpus, r.failed);
        std::fflush(stdout);
      }
    }
  }
  for (int m = 0; m < 2; ++m) {
    std::printf("%s, medians:\n", modes[m]);
    std::vector<double> median(3);
    for (int c = 0; c < 3; ++c) {
      std::vector<double> rates;
      for (const Result& r : measured[m * 3 + c]) rates.push_back(r.insertsPerSecond);
      std::sort(rates.begin(), rates.end());
      median[c] = rates[rates.size() / 2];
      std::printf("  %d replica%s  %9.0f inserts/s\n", configurations[c], configurations[c] > 1 ? "s" : " ", median[c]);
    }
    const double one = std::max(1.0, median[0]);
    std::printf("  2 replicas / 1: %.2f (goal 1.6: %s)   4 replicas / 1: %.2f\n", median[1] / one,
                median[1] / one >= 1.6 ? "met" : "not met", median[2] / one);
  }
  return 0;
}
