// Records per second that telod stores for several concurrent producers
// using the client library (StreamProducer::insert, one record per
// command), beside two floors measured in the same run:
//   storage floor   - the same rows written by the service's own storage
//                     (SQLite prepared statements, one transaction per row)
//                     in this process, without any network;
//   transport floor - bare HTTP GETs with "Connection: close" to the same
//                     telod, as many clients, a trivial command each;
// and, to tell the service's share from the client library's, the same
// insert commands sent as bare GETs.
// Each phase is bounded by a row count and a time limit; all traffic stays
// on 127.0.0.1.
//
//   telod_bench [producers] [seconds per phase] [memory]
// ("memory": telod keeps its data in memory instead of a WAL database file)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Storage.h"
#include <zaminfo/common/TELOException.h>
#include <zaminfo/producer/StreamProducer.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRowsPerWorker = 20000;

struct Rate {
  long count = 0;
  double seconds = 0;
  double perSecond() const { return seconds > 0 ? count / seconds : 0; }
};

std::string record(int job, long i) {
  return "INSERT into tarnJobExOutMessage VALUES ('tarndb.example.org','tarnDummyProducer','" +
         std::to_string(job) + "','test','counter','" + std::to_string(i) + "','1797600000');";
}

// telod on a free port, stopped by the destructor.
class Service {
 public:
  // An empty database path keeps telod's data in memory.
  explicit Service(const std::string& database) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], STDOUT_FILENO);
      if (database.empty()) {
        ::execl(TELOD_BINARY, TELOD_BINARY, "--port", "0", static_cast<char*>(nullptr));
      } else {
        ::execl(TELOD_BINARY, TELOD_BINARY, "--port", "0", "--db", database.c_str(),
                static_cast<char*>(nullptr));
      }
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
    port_ = std::atoi(line.c_str() + colon + 1);
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string httpGet(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[8192];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
    }
  }
  ::close(fd);
  return answer;
}

Rate storageFloor(const std::string& directory, double seconds) {
  std::unique_ptr<telod::Storage> opened =
      telod::Storage::open(directory + "/floor.db", TARNMIN_SOURCE_DIR "/service/tables.sql");
  telod::Storage& storage = *opened;
  const telod::TableSchema::Table* table = storage.schema().find("tarnJobExOutMessage");
  Rate rate;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end && rate.count < kMaxRowsPerWorker) {
    using V = telod::SqlValue;
    const V::Kind s = V::Kind::String;
    storage.insert({{table,
                     {V{s, "tarndb.example.org"}, V{s, "tarnDummyProducer"}, V{s, "1"},
                      V{s, "test"}, V{s, "counter"}, V{s, std::to_string(rate.count)},
                      V{s, "1797600000"}}}});
    ++rate.count;
  }
  rate.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return rate;
}

// The client's escaping: only "." and ASCII letters and digits pass.
std::string escape(const std::string& value) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (c == '.' || (c < 0x80 && std::isalnum(c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c / 16];
      out += kHex[c % 16];
    }
  }
  return out;
}

// Bare GETs from several threads. With inserts, each client has its own
// instance and table declaration and sends one record per request, as a
// producer would; otherwise each sends showSignOfLife, which the service
// answers without any storage.
Rate bareRequests(int port, int clients, double seconds, bool inserts) {
  std::vector<std::string> ids(clients);
  for (int c = 0; c < clients; ++c) {
    const std::string created = httpGet(
        port, "/telo/StreamProducer/createInstance?connectionId=0&terminationInterval=600000");
    const size_t at = created.find("<value>");
    if (at == std::string::npos) throw std::runtime_error("createInstance failed");
    ids[c] = "connectionId=" + created.substr(at + 7, created.find('<', at + 7) - at - 7);
    httpGet(port, "/telo/StreamProducer/declareTable?" + ids[c] +
                      "&tableName=tarnJobExOutMessage&predicate=");
  }
  std::vector<Rate> rates(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const auto start = Clock::now();
      const auto end = start + std::chrono::duration<double>(seconds);
      while (Clock::now() < end && rates[c].count < kMaxRowsPerWorker) {
        const std::string target =
            inserts ? "/telo/StreamProducer/insert?" + ids[c] + "&insert=" +
                          escape(record(200 + c, rates[c].count))
                    : "/telo/StreamProducer/showSignOfLife?" + ids[c];
        if (httpGet(port, target).find("<resultSet/>") == std::string::npos) break;
        ++rates[c].count;
      }
      rates[c].seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  for (auto& t : threads) t.join();
  Rate total;
  for (const Rate& r : rates) {
    total.count += r.count;
    total.seconds = std::max(total.seconds, r.seconds);
  }
  return total;
}

// The library is used by one thread at a time in a process, so every
// producer runs in a process of its own. Each reports its row count and
// the length of its insert loop.
Rate clientInserts(int producers, double seconds) {
  std::vector<pid_t> children;
  std::vector<int> pipes;
  for (int p = 0; p < producers; ++p) {
    int fds[2];
    if (::pipe(fds) != 0) break;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      Rate rate;
      try {
        zam::info::StreamProducer producer;
        producer.declareTable("tarnJobExOutMessage", "WHERE (tarnJobId=" + std::to_string(100 + p) + ")");
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        while (Clock::now() < end && rate.count < kMaxRowsPerWorker) {
          producer.insert(record(100 + p, rate.count));
          ++rate.count;
        }
        rate.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      } catch (const zam::info::TELOException& e) {
        std::fprintf(stderr, "producer %d: %s\n", p, e.what());
      }
      const double report[2] = {static_cast<double>(rate.count), rate.seconds};
      if (::write(fds[1], report, sizeof report) != sizeof report) ::_exit(1);
      ::_exit(0);
    }
    ::close(fds[1]);
    children.push_back(pid);
    pipes.push_back(fds[0]);
  }
  Rate total;
  for (size_t i = 0; i < children.size(); ++i) {
    double report[2] = {0, 0};
    if (::read(pipes[i], report, sizeof report) == sizeof report) {
      total.count += static_cast<long>(report[0]);
      total.seconds = std::max(total.seconds, report[1]);
    }
    ::close(pipes[i]);
    ::waitpid(children[i], nullptr, 0);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int producers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const double seconds = argc > 2 ? std::max(1.5, std::atof(argv[2])) : 3.0;

  std::string pattern = (std::filesystem::temp_directory_path() / "telod-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string directory = pattern;
  int status = 0;
  try {
    const Rate storage = storageFloor(directory, seconds);
    const bool memory = argc > 3 && std::string(argv[3]) == "memory";
    Service telod(memory ? std::string() : directory + "/telo.db");
    std::ofstream(directory + "/telo.props")
        << "StreamProducer = http://127.0.0.1:" << telod.port() << "/telo/StreamProducer\n"
        << "XMLConverter = " << TARNMIN_SOURCE_DIR << "/client/response/telo-response.xsd\n";
    ::setenv("TELO_PROPS", directory.c_str(), 1);

    // The phases alternate in short rounds, so that a change in the
    // machine's load during the run weighs on all of them alike.
    const int kRounds = 3;
    Rate transport, rawInserts, client;
    auto add = [](Rate& total, const Rate& part) {
      total.count += part.count;
      total.seconds += part.seconds;
    };
    for (int round = 0; round < kRounds; ++round) {
      add(transport, bareRequests(telod.port(), producers, seconds / kRounds, false));
      add(rawInserts, bareRequests(telod.port(), producers, seconds / kRounds, true));
      add(client, clientInserts(producers, seconds / kRounds));
    }

    std::printf("telod_bench: %d concurrent producers, %.1f s per phase in 3 rounds, telod database %s\n",
                producers, seconds, memory ? "in memory" : "in a WAL file");
    std::printf("  storage floor    %9.0f rows/s      (%ld rows, SQLite prepared statements, one transaction each)\n",
                storage.perSecond(), storage.count);
    std::printf("  transport floor  %9.0f requests/s  (%ld bare GETs, Connection: close)\n",
                transport.perSecond(), transport.count);
    std::printf("  bare inserts     %9.0f rows/s      (%ld insert commands as bare GETs)\n",
                rawInserts.perSecond(), rawInserts.count);
    std::printf("  client inserts   %9.0f rows/s      (%ld rows, StreamProducer::insert)\n",
                client.perSecond(), client.count);
    std::printf("  client / transport floor  %5.1f %%\n",
                100.0 * client.perSecond() / std::max(1.0, transport.perSecond()));
    std::printf("  client / storage floor    %5.1f %%\n",
                100.0 * client.perSecond() / std::max(1.0, storage.perSecond()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "telod_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  return status;
}
