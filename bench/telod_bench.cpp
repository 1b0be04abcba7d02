// How telod scales: stored inserts per second and CPU per insert for 1, 2,
// 4, 8 and 16 concurrent producers, beside a fixed-answer floor server with
// the same number of threads, driven by the same bare clients in the same
// run. Each client replays the request bytes the client library sends for
// one insert (a new connection per request, "Connection: close"); the floor
// answers them with the bytes telod answers. Every count is measured two
// ways: sustained (each client sends for a while) and as a fixed batch that
// starts all clients at once (where a short listen backlog would show as
// SYN retransmissions). Last, telod driven by producers through the real
// library, one process each.
//
// Run as root, it takes a network namespace of its own, so the listen
// overflow counters it prints are its own.
//
//   telod_bench [seconds per sustained phase] [inserts per client in a batch]
//
// For finding where the time goes: TELOD_BENCH_PROBE=1 replays a command
// that stores nothing (showSignOfLife) instead of the insert, and
// TELOD_BENCH_LOOPS=N runs telod with N event loops (the floor keeps 16).
//
// TELOD_BENCH_CPUS=LIST (e.g. "0-7" or "0,2,4-6") pins the benchmark, and
// so every server and client it starts, to those CPUs; it prints the set
// it runs on either way. TELOD_BENCH_ROUNDS=N (default 3) measures the
// goals at 16 producers over N interleaved floor/telod rounds, the first
// being the sweep's, and takes the median of each ratio.
// TELOD_BENCH_TELOD=BINARY measures that telod in every phase instead of
// this build's. TELOD_BENCH_BASE=BINARY starts a second telod from that
// binary (an earlier build), measures it at 16 producers in each of those
// rounds, and one library producer against each telod in turns.
// Last, the CPU the runs' summary adds to a stored job record;
// TELOD_BENCH_PHASE=summary measures that alone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Loopback.h"
#include "support/ProcessStats.h"
#include "support/PrometheusServer.h"

#include <zaminfo/common/TELOException.h>
#include <zaminfo/transport/ServletConnection.h>
#include <zaminfo/producer/StreamProducer.h>

namespace {

using Clock = std::chrono::steady_clock;

const int kSweep[] = {1, 2, 4, 8, 16};
const int kThreads = 16;  // telod's event loops and the floor's threads

std::string record(int job, long i) {
  return "INSERT into tarnJobExOutMessage VALUES ('tarndb.example.org','tarnDummyProducer','" +
         std::to_string(job) + "','test','counter','" + std::to_string(i) + "','1797600000');";
}

// The client's escaping: only "." and ASCII letters and digits pass.
std::string escape(const std::string& value) {
  // The client library's own escaping, as it sends every parameter.
  static const std::string prefix = "http://127.0.0.1/?v=";
  zam::info::ServletConnection connection("http://127.0.0.1/");
  connection.addParameter("v", value);
  return connection.toString().substr(prefix.size());
}

std::string requestBytes(int port, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nCache-Control: no-cache\r\nHost: 127.0.0.1:" +
         std::to_string(port) + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

// One exchange as the library makes it: connect, send, read to the end.
// Returns the answer ("" on failure).
std::string exchange(int port, const std::string& request) {
  int fd = -1;
  try {
    fd = testsupport::connectTo(static_cast<uint16_t>(port));
  } catch (const std::runtime_error&) {
    return "";
  }
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[8192];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  }
  ::close(fd);
  return answer;
}

// CPU seconds (user + system) pid has used so far (0 once it is gone).
double cpuSeconds(pid_t pid) {
  benchsupport::ProcessTimes times;
  return benchsupport::processTimes(pid, times) ? times.seconds : 0;
}

using benchsupport::affinity;
using benchsupport::median;
using benchsupport::threadSwitches;

// TcpExt ListenOverflows + ListenDrops of this network namespace.
long listenOverflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.compare(0, 7, "TcpExt:") != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    long total = 0;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows" || name == "ListenDrops") total += std::atol(value.c_str());
    }
    return total;
  }
  return -1;
}

// A namespace of our own with its loopback up (root only).
bool ownNetworkNamespace() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) ::close(fd);
  return up;
}

// The floor: a fixed-answer server with kThreads threads, each with its
// own epoll set on one shared listening socket; read the request's header,
// write the answer, close. Runs in a child process until killed.
[[noreturn]] void floorServer(int listener, const std::string& answer) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([listener, &answer] {
      const int poller = ::epoll_create1(EPOLL_CLOEXEC);
      epoll_event listen{};
      listen.events = EPOLLIN | EPOLLEXCLUSIVE;
      listen.data.fd = -1;
      ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &listen);
      std::vector<std::string> pending(65536);
      epoll_event events[64];
      for (;;) {
        const int n = ::epoll_wait(poller, events, 64, -1);
        for (int i = 0; i < n; ++i) {
          if (events[i].data.fd == -1) {
            for (;;) {
              const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
              if (fd < 0) break;
              const int on = 1;
              ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
              epoll_event readable{};
              readable.events = EPOLLIN;
              readable.data.fd = fd;
              ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &readable);
            }
            continue;
          }
          const int fd = events[i].data.fd;
          std::string& request = pending[static_cast<size_t>(fd) % pending.size()];
          char buffer[16384];
          const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          if (got > 0) request.append(buffer, static_cast<size_t>(got));
          if (got <= 0 || request.find("\r\n\r\n") != std::string::npos) {
            if (got > 0) ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            request.clear();
            ::close(fd);
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ::_exit(0);
}

// A server in a child process: its pid and port.
struct Server {
  pid_t pid = -1;
  int port = 0;
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// The telod every phase measures: TELOD_BENCH_TELOD, else this build's.
const char* telodBinary() {
  const char* chosen = std::getenv("TELOD_BENCH_TELOD");
  return chosen != nullptr ? chosen : TELOD_BINARY;
}

// schema: a tables file in place of the shipped one (nullptr: the shipped one).
Server startTelod(const std::string& directory, const char* binary = telodBinary(),
                  const char* schema = nullptr) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Server server;
  server.pid = ::fork();
  if (server.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], STDOUT_FILENO);
    // The log as a site keeps it: info, to a file.
    const int log = ::open((directory + "/telod.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) ::dup2(log, STDERR_FILENO);
    const std::string db = directory + "/telo.db";
    const char* override = std::getenv("TELOD_BENCH_LOOPS");
    const std::string threads = override ? override : std::to_string(kThreads);
    std::vector<const char*> args = {binary, "--port", "0", "--db", db.c_str(), "--threads",
                                     threads.c_str(), "--log-level", "info", "--metrics"};
    if (schema != nullptr) {
      args.push_back("--schema");
      args.push_back(schema);
    }
    args.push_back(nullptr);
    ::execv(binary, const_cast<char* const*>(args.data()));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  pollfd readable{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&readable, 1, 20000) > 0 &&
         ::read(out[0], &c, 1) == 1) {
    line += c;
  }
  ::close(out[0]);
  const size_t colon = line.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("telod did not start");
  server.port = std::atoi(line.c_str() + colon + 1);
  return server;
}

Server startFloor(const std::string& answer) {
  testsupport::Listening how;
  how.backlog = SOMAXCONN;
  how.nonBlocking = true;
  how.reuseAddress = true;
  int listener = -1;
  try {
    listener = testsupport::loopbackSocket(how);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("floor server cannot listen: ") + e.what());
  }
  Server server;
  server.port = testsupport::localPort(listener);
  server.pid = ::fork();
  if (server.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    floorServer(listener, answer);
  }
  ::close(listener);
  return server;
}

struct Result {
  long count = 0;
  double seconds = 0;
  double cpu = 0;      // server CPU seconds
  long overflows = 0;  // listen overflows and drops during the phase
  long failures = 0;
  long switches = 0;   // the server threads'
  double perSecond() const { return seconds > 0 ? count / seconds : 0; }
  double cpuMicros() const { return count > 0 ? 1e6 * cpu / count : 0; }
  double switchesPerRequest() const { return count > 0 ? static_cast<double>(switches) / count : 0; }
};

// clients threads replay their request bytes: for seconds (sustained), or
// batch requests each, all starting together.
Result drive(const Server& server, const std::vector<std::string>& requests, double seconds,
             long batch) {
  const size_t clients = requests.size();
  std::vector<long> counts(clients, 0), failures(clients, 0);
  std::atomic<size_t> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      ++ready;
      while (!go) std::this_thread::yield();
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      while (batch > 0 ? counts[c] < batch : Clock::now() < end) {
        const std::string answer = exchange(server.port, requests[c]);
        if (answer.find("<resultSet/>") == std::string::npos) {
          if (++failures[c] > 100) break;
          continue;
        }
        ++counts[c];
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  const double cpuBefore = cpuSeconds(server.pid);
  const long switchesBefore = threadSwitches(server.pid);
  const long overflowsBefore = listenOverflows();
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  Result result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu = cpuSeconds(server.pid) - cpuBefore;
  result.switches = threadSwitches(server.pid) - switchesBefore;
  result.overflows = listenOverflows() - overflowsBefore;
  for (size_t c = 0; c < clients; ++c) {
    result.count += counts[c];
    result.failures += failures[c];
  }
  return result;
}

// The library is used by one thread at a time in a process, so every
// producer runs in a process of its own.
Result libraryProducers(const Server& telod, int producers, double seconds) {
  std::vector<pid_t> children;
  std::vector<int> pipes;
  const double cpuBefore = cpuSeconds(telod.pid);
  const auto start = Clock::now();
  for (int p = 0; p < producers; ++p) {
    int fds[2];
    if (::pipe(fds) != 0) break;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      long count = 0;
      try {
        zam::info::StreamProducer producer;
        producer.declareTable("tarnJobExOutMessage",
                              "WHERE (tarnJobId=" + std::to_string(500 + p) + ")");
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) producer.insert(record(500 + p, count++));
      } catch (const zam::info::TELOException& e) {
        std::fprintf(stderr, "producer %d: %s\n", p, e.what());
      }
      if (::write(fds[1], &count, sizeof count) != sizeof count) ::_exit(1);
      ::_exit(0);
    }
    ::close(fds[1]);
    children.push_back(pid);
    pipes.push_back(fds[0]);
  }
  Result result;
  for (size_t i = 0; i < children.size(); ++i) {
    long count = 0;
    if (::read(pipes[i], &count, sizeof count) == sizeof count) result.count += count;
    ::close(pipes[i]);
    ::waitpid(children[i], nullptr, 0);
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu = cpuSeconds(telod.pid) - cpuBefore;
  return result;
}

const char* verdict(bool ok) { return ok ? "met" : "NOT met"; }

// The storage's commits so far and the insert commands they stored, from
// telod's /metrics.
struct Commits {
  double commits = 0;
  double commands = 0;
  double pages = 0;  // written to the write-ahead log
};
Commits commitsOf(int port) {
  const std::string answer = exchange(port, requestBytes(port, "/metrics"));
  const size_t body = answer.find("\r\n\r\n");
  const std::map<std::string, std::string> page =
      testsupport::samples(body == std::string::npos ? "" : answer.substr(body + 4));
  Commits seen;
  const auto count = page.find("telod_storage_writer_batch_commands_count");
  const auto sum = page.find("telod_storage_writer_batch_commands_sum");
  if (count != page.end()) seen.commits = std::atof(count->second.c_str());
  if (sum != page.end()) seen.commands = std::atof(sum->second.c_str());
  const auto pages = page.find("telod_database_pages_written_total");
  if (pages != page.end()) seen.pages = std::atof(pages->second.c_str());
  return seen;
}

// A new producer instance at the telod on port with table declared, as
// its "connectionId=N" parameter.
std::string declaredInstance(int port, const std::string& table) {
  const std::string created =
      exchange(port, requestBytes(port, "/telo/StreamProducer/createInstance?connectionId=0"
                                        "&terminationInterval=600000"));
  const size_t at = created.find("<value>");
  if (at == std::string::npos) throw std::runtime_error("createInstance failed");
  const std::string id = "connectionId=" + created.substr(at + 7, created.find('<', at + 7) - at - 7);
  exchange(port, requestBytes(port, "/telo/StreamProducer/declareTable?" + id + "&tableName=" +
                                        table + "&predicate="));
  return id;
}

// One instance per client at the telod on port, each with its table
// declared, and the bytes of one insert for it (TELOD_BENCH_PROBE=1: a
// command without storage, to tell the front end's cost from the
// storage's).
std::vector<std::string> instanceRequests(int port, int clients) {
  std::vector<std::string> requests;
  for (int c = 0; c < clients; ++c) {
    const std::string id = declaredInstance(port, "tarnJobExOutMessage");
    requests.push_back(std::getenv("TELOD_BENCH_PROBE") != nullptr
                           ? requestBytes(port, "/telo/StreamProducer/showSignOfLife?" + id)
                           : requestBytes(port, "/telo/StreamProducer/insert?" + id +
                                                    "&insert=" + escape(record(100 + c, 1))));
  }
  return requests;
}

// --- The runs' summary: telod's CPU per stored job record, with and without -

// What keeping the runs' summary costs telod per stored insert: the same
// job records (runs of ten, as tarnrun writes them: start, user, progress,
// end) inserted by kClients clients into the job table, where telod keeps
// its runs, and into a table of the same columns and a name of the same
// length that is no job table (the bench's own tables file declares it),
// where it keeps none. Interleaved rounds, the order alternating; the
// medians, and the spread of the per-round differences as the noise.
// Returns whether the goal (5 us) is met.
bool summaryCost(const std::string& parent) {
  const int kClients = 8, kRounds = 5;
  const long kInserts = 1000;  // per client and round: 100 runs each
  const std::string directory = parent + "/summary";
  std::filesystem::create_directories(directory);
  const std::string schema = directory + "/tables.sql";
  {
    std::ifstream shipped(std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql");
    std::ofstream tables(schema);
    tables << shipped.rdbuf()
           << "\nCREATE TABLE IF NOT EXISTS tarnJobExOutRecords (tarnDatabaseHost TEXT, "
              "tarnDatabaseName TEXT, tarnJobId BIGINT, paramGroup TEXT, paramName TEXT, "
              "paramValue TEXT, timeStamp BIGINT);\n";
  }
  Server telod = startTelod(directory, telodBinary(), schema.c_str());
  struct Client {
    std::string instance[2];  // [0]: the twin table, [1]: the job table
  };
  std::vector<Client> clients(kClients);
  const char* const tables[2] = {"tarnJobExOutRecords", "tarnJobExOutMessage"};
  for (Client& client : clients) {
    for (int on = 0; on < 2; ++on) client.instance[on] = declaredInstance(telod.port, tables[on]);
  }
  // Client c's i-th record of round r, as the bytes of its request.
  auto request = [&](int c, int on, int round, long i) {
    static const char* const kNames[] = {"E_HOST", "E_USR", "CPU_USER", "RSS_KB", "CPU_USER",
                                         "RSS_KB", "CPU_USER", "RSS_KB", "RET_CODE", "T_STAT"};
    const long run = i / 10, n = i % 10;
    const long long job = 1000000LL * (round + 1) + 10000LL * c + run;
    const long long start = 1797600000LL + job * 20;
    const std::string value = n == 0 ? "node" + std::to_string(c) : n == 1 ? "alice" : n == 8 ? "0"
                              : n == 9 ? "DONE" : std::to_string(n * 100 + run % 7);
    const std::string insert = std::string("INSERT into ") + tables[on] +
                               " VALUES ('tarndb.example.org','tarnrun','" + std::to_string(job) +
                               "','" + (n >= 2 && n <= 7 ? "PROGRESS" : "JOB") + "','" + kNames[n] +
                               "','" + value + "','" + std::to_string(start + n) + "');";
    return requestBytes(telod.port, "/telo/StreamProducer/insert?" + clients[c].instance[on] +
                                        "&insert=" + escape(insert));
  };
  std::vector<double> perInsert[2], writer[2], extra, pagesPerCommit[2], insertsPerCommit[2];
  long failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    double figure[2];
    for (int i = 0; i < 2; ++i) {
      const int on = (i + round) % 2;
      std::vector<std::vector<std::string>> bytes(kClients);
      for (int c = 0; c < kClients; ++c) {
        for (long k = 0; k < kInserts; ++k) bytes[c].push_back(request(c, on, round, k));
      }
      std::atomic<long> failures{0};
      const Commits commitsBefore = commitsOf(telod.port);
      const double before = cpuSeconds(telod.pid);
      const auto threadsBefore = benchsupport::threadTimes(telod.pid);
      std::vector<std::thread> threads;
      for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
          for (const std::string& b : bytes[c]) {
            if (exchange(telod.port, b).find("<resultSet/>") == std::string::npos) ++failures;
          }
        });
      }
      for (auto& t : threads) t.join();
      figure[on] = 1e6 * (cpuSeconds(telod.pid) - before) / (kClients * kInserts);
      const Commits commitsAfter = commitsOf(telod.port);
      const double commits = std::max(1.0, commitsAfter.commits - commitsBefore.commits);
      pagesPerCommit[on].push_back((commitsAfter.pages - commitsBefore.pages) / commits);
      insertsPerCommit[on].push_back((commitsAfter.commands - commitsBefore.commands) / commits);
      writer[on].push_back(1e6 *
                           benchsupport::busiestThreadSeconds(threadsBefore,
                                                              benchsupport::threadTimes(telod.pid)) /
                           (kClients * kInserts));
      failed += failures;
    }
    perInsert[0].push_back(figure[0]);
    perInsert[1].push_back(figure[1]);
    extra.push_back(figure[1] - figure[0]);
  }
  telod.stop();
  const double cost = median(extra);
  const double spread = *std::max_element(extra.begin(), extra.end()) -
                        *std::min_element(extra.begin(), extra.end());
  std::printf("runs' summary, CPUs %s, %d clients x %ld job records a round, median of %d "
              "interleaved rounds: telod CPU %.1f us per stored insert into the job table, %.1f "
              "into a twin table of the same columns (no runs); the difference spread %.2f us "
              "over the rounds%s\n",
              affinity().c_str(), kClients, kInserts, kRounds, median(perInsert[1]),
              median(perInsert[0]), spread, failed ? "  (failed requests!)" : "");
  // The storage writer's own share (the busiest thread), to tell what the
  // summary costs the commits from what a slower writer costs the loops
  // (more of them idle and woken per insert).
  std::printf("of which the storage writer thread: %.1f us per insert with the runs, %.1f without "
              "(medians)\n",
              median(writer[1]), median(writer[0]));
  // What the commits cost the disk, and so the writer: each page a
  // transaction changes is written to the log at its commit, and copied
  // into the database at the next checkpoint, whatever the rows.
  std::printf("database pages written per commit: %.1f with the runs, %.1f without; inserts per "
              "commit %.1f and %.1f (medians)\n",
              median(pagesPerCommit[1]), median(pagesPerCommit[0]), median(insertsPerCommit[1]),
              median(insertsPerCommit[0]));
  std::printf("goal: the runs' summary costs <= 5 us of telod CPU per stored insert: %.2f us over "
              "the %.1f us floor (%s)\n",
              cost, median(perInsert[0]), verdict(cost <= 5 && failed == 0));
  std::fflush(stdout);
  return cost <= 5 && failed == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 2.0;
  const long batch = argc > 2 ? std::max(10L, std::atol(argv[2])) : 300;
  const char* cpus = std::getenv("TELOD_BENCH_CPUS");
  if (cpus != nullptr && !benchsupport::pinToCpus(cpus)) {
    std::fprintf(stderr, "telod_bench: cannot run on CPUs %s\n", cpus);
    return 2;
  }
  const char* roundsText = std::getenv("TELOD_BENCH_ROUNDS");
  const int rounds = std::max(1, roundsText ? std::atoi(roundsText) : 3);
  const char* base = std::getenv("TELOD_BENCH_BASE");
  const bool isolated = ownNetworkNamespace();
  ::signal(SIGPIPE, SIG_IGN);

  std::string pattern = (std::filesystem::temp_directory_path() / "telod-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string directory = pattern;
  int status = 0;
  Server telod, floor, baseTelod;
  try {
    // TELOD_BENCH_PHASE=summary: the runs' summary's cost alone.
    const char* phase = std::getenv("TELOD_BENCH_PHASE");
    if (phase != nullptr && std::string(phase) == "summary") {
      summaryCost(directory);
      std::filesystem::remove_all(directory);
      return 0;
    }
    telod = startTelod(directory);
    std::vector<std::string> requests =
        instanceRequests(telod.port, kSweep[sizeof kSweep / sizeof kSweep[0] - 1]);
    // The earlier telod, idle beside this one until it is measured.
    const std::string baseDirectory = directory + "/base";
    std::vector<std::string> baseRequests;
    if (base != nullptr) {
      std::filesystem::create_directory(baseDirectory);
      baseTelod = startTelod(baseDirectory, base);
      baseRequests = instanceRequests(baseTelod.port, 16);
    }
    const std::string answer = exchange(telod.port, requests[0]);
    if (answer.find("<resultSet/>") == std::string::npos) throw std::runtime_error("insert failed");
    floor = startFloor(answer);

    std::ofstream(directory + "/telo.props")
        << "StreamProducer = http://127.0.0.1:" << telod.port << "/telo/StreamProducer\n"
        << "XMLConverter = " << TARNMIN_SOURCE_DIR << "/client/response/telo-response.xsd\n";
    ::setenv("TELO_PROPS", directory.c_str(), 1);

    std::printf("telod_bench: %.1f s sustained phases, batches of %ld inserts per client, "
                "%d server threads, WAL database, log at info%s, on CPUs %s of %ld, %s\n",
                seconds, batch, kThreads,
                isolated ? ", own network namespace" : " (not root: shared listen counters)",
                affinity().c_str(), static_cast<long>(std::thread::hardware_concurrency()),
                telodBinary());
    std::printf("%9s | %12s %12s %6s | %10s %10s %6s | %12s %12s %7s | %9s\n", "producers",
                "floor req/s", "telod ins/s", "ratio", "floor us", "telod us", "ratio",
                "floor batch", "telod batch", "b/sust", "overflows");
    Result floor16, telod16, telodBatch16;
    for (int clients : kSweep) {
      const std::vector<std::string> mine(requests.begin(), requests.begin() + clients);
      // The floor replays telod's bytes too; it only counts the answer.
      const Result f = drive(floor, mine, seconds, 0);
      const Result t = drive(telod, mine, seconds, 0);
      const Result fb = drive(floor, mine, 0, batch);
      const Result tb = drive(telod, mine, 0, batch);
      std::printf("%9d | %12.0f %12.0f %5.0f%% | %10.1f %10.1f %6.2f | %12.0f %12.0f %6.0f%% | %9ld%s\n",
                  clients, f.perSecond(), t.perSecond(), 100 * t.perSecond() / std::max(1.0, f.perSecond()),
                  f.cpuMicros(), t.cpuMicros(), t.cpuMicros() / std::max(0.1, f.cpuMicros()),
                  fb.perSecond(), tb.perSecond(), 100 * tb.perSecond() / std::max(1.0, t.perSecond()),
                  f.overflows + t.overflows + fb.overflows + tb.overflows,
                  (f.failures + t.failures + fb.failures + tb.failures) ? "  (failed requests!)" : "");
      std::fflush(stdout);
      if (clients == 16) {
        floor16 = f;
        telod16 = t;
        telodBatch16 = tb;
      }
    }
    // The goals: the sweep's 16-producer round and rounds-1 more, each a
    // floor phase beside telod's, medians of the ratios.
    std::vector<double> shares, cpus16, batchShares, floorUs, telodUs, floorSwitches, telodSwitches;
    std::vector<double> perCommit, baseUs, baseRates, baseSwitches, telodRates;
    const std::vector<std::string> all16(requests.begin(), requests.begin() + 16);
    for (int round = 0; round < rounds; ++round) {
      if (round > 0) {
        floor16 = drive(floor, all16, seconds, 0);
        const Commits before = commitsOf(telod.port);
        telod16 = drive(telod, all16, seconds, 0);
        const Commits after = commitsOf(telod.port);
        if (after.commits > before.commits) {
          perCommit.push_back((after.commands - before.commands) / (after.commits - before.commits));
        }
        telodBatch16 = drive(telod, all16, 0, batch);
        std::printf("%9s | %12.0f %12.0f %5.0f%% | %10.1f %10.1f %6.2f | %12s %12.0f %6.0f%% |\n",
                    "16 again", floor16.perSecond(), telod16.perSecond(),
                    100 * telod16.perSecond() / std::max(1.0, floor16.perSecond()),
                    floor16.cpuMicros(), telod16.cpuMicros(),
                    telod16.cpuMicros() / std::max(0.1, floor16.cpuMicros()), "",
                    telodBatch16.perSecond(),
                    100 * telodBatch16.perSecond() / std::max(1.0, telod16.perSecond()));
        std::fflush(stdout);
      }
      if (base != nullptr) {
        const Result b = drive(baseTelod, baseRequests, seconds, 0);
        baseUs.push_back(b.cpuMicros());
        baseRates.push_back(b.perSecond());
        baseSwitches.push_back(b.switchesPerRequest());
        std::printf("%9s | %12s %12.0f %5.0f%% | %10s %10.1f %6.2f | (the earlier telod)\n", "16 base", "",
                    b.perSecond(), 100 * b.perSecond() / std::max(1.0, floor16.perSecond()), "",
                    b.cpuMicros(), b.cpuMicros() / std::max(0.1, floor16.cpuMicros()));
        std::fflush(stdout);
      }
      telodRates.push_back(telod16.perSecond());
      shares.push_back(telod16.perSecond() / std::max(1.0, floor16.perSecond()));
      cpus16.push_back(telod16.cpuMicros() / std::max(0.1, floor16.cpuMicros()));
      batchShares.push_back(telodBatch16.perSecond() / std::max(1.0, telod16.perSecond()));
      floorUs.push_back(floor16.cpuMicros());
      telodUs.push_back(telod16.cpuMicros());
      floorSwitches.push_back(floor16.switchesPerRequest());
      telodSwitches.push_back(telod16.switchesPerRequest());
    }
    const double share = median(shares);
    const double cpu = median(cpus16);
    const double batchShare = median(batchShares);
    std::printf("goals at 16 producers, medians of %d interleaved rounds:\n", rounds);
    std::printf("goal at 16 producers: stored inserts/s >= 50%% of the floor's requests/s: %.0f%% (%s)\n",
                100 * share, verdict(share >= 0.5));
    std::printf("goal at 16 producers: CPU per stored insert <= 1.5 x the floor's per request: "
                "%.2f x (%.1f us against %.1f us) (%s)\n",
                cpu, median(telodUs), median(floorUs), verdict(cpu <= 1.5));
    std::printf("goal at 16 producers: batch rate >= 2/3 of the sustained rate: %.0f%% (%s)\n",
                100 * batchShare, verdict(batchShare >= 2.0 / 3));
    std::printf("at 16 producers, server thread switches per request: floor %.2f, telod %.2f\n",
                median(floorSwitches), median(telodSwitches));
    if (!perCommit.empty()) {
      std::printf("at 16 producers, insert commands per commit: %.2f (median of %zu rounds)\n",
                  median(perCommit), perCommit.size());
    }
    if (base != nullptr) {
      std::printf("at 16 producers, the earlier telod: %.0f inserts/s at %.1f us, %.2f switches "
                  "per insert; this telod %.0f inserts/s at %.1f us (medians)\n",
                  median(baseRates), median(baseUs), median(baseSwitches), median(telodRates),
                  median(telodUs));
    }

    for (int producers : {1, 16}) {
      const Result library = libraryProducers(telod, producers, seconds);
      std::printf("library producers %2d: %8.0f inserts/s stored, telod CPU %.1f us per insert "
                  "(StreamProducer::insert, one process each, sharing the machine)\n",
                  producers, library.perSecond(), library.cpuMicros());
    }

    if (base != nullptr) {
      // One producer against this telod and the earlier one, in turns.
      std::ofstream(baseDirectory + "/telo.props")
          << "StreamProducer = http://127.0.0.1:" << baseTelod.port << "/telo/StreamProducer\n"
          << "XMLConverter = " << TARNMIN_SOURCE_DIR << "/client/response/telo-response.xsd\n";
      std::vector<double> ours, theirs, ratios;
      for (int round = 0; round < std::max(3, rounds); ++round) {
        ::setenv("TELO_PROPS", directory.c_str(), 1);
        ours.push_back(libraryProducers(telod, 1, seconds).perSecond());
        ::setenv("TELO_PROPS", baseDirectory.c_str(), 1);
        theirs.push_back(libraryProducers(baseTelod, 1, seconds).perSecond());
        ratios.push_back(ours.back() / std::max(1.0, theirs.back()));
      }
      ::setenv("TELO_PROPS", directory.c_str(), 1);
      const double ratio = median(ratios);
      std::printf("goal: one library producer not slower than the earlier telod (%s): "
                  "%.0f against %.0f inserts/s, %.2f x, medians of %zu interleaved rounds (%s)\n",
                  base, median(ours), median(theirs), ratio, ratios.size(),
                  verdict(ratio >= 1.0));
    }
    summaryCost(directory);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "telod_bench: %s\n", e.what());
    status = 1;
  }
  floor.stop();
  telod.stop();
  baseTelod.stop();
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  return status;
}
