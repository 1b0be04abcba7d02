/*
 * Runs Prometheus as a child process and talks to it over plain HTTP on loopback, first to learn
 * when it is ready and later to run queries. start() writes the configuration, spawns the binary
 * and polls it, handing out an object only after a 200 from the ready endpoint. Every request
 * opens a connection of its own and reads until the server closes it. Answers are picked apart by
 * text search instead of a JSON parser, which is enough for the single value query() returns.
 */
#include "support/PrometheusServer.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "support/Loopback.h"

namespace testsupport {

namespace {

// One GET to 127.0.0.1:port, read to the end: the status and the body.
struct Answer {
  int status = 0;
  std::string body;
};

// Status 0 with an empty body stands for no answer at all: nothing listening, or a request not
// written whole. Callers therefore only compare the status with 200.
Answer get(uint16_t port, const std::string& target) {
  Answer answer;
  int fd = -1;
  try {
    fd = connectTo(port);
  } catch (const std::runtime_error&) {
    return answer;  // not listening (yet)
  }
  // "Connection: close" makes the server end the stream after its answer. The read loop below
  // stops only at that end, so a connection kept alive would hold it up.
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  std::string raw;
  if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) raw.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // The prefix takes 9 characters and the status the next 3, hence the minimum of 12: "HTTP/1.1
  // 200 OK" gives 200.
  if (raw.compare(0, 9, "HTTP/1.1 ") == 0 && raw.size() >= 12)
    answer.status = std::stoi(raw.substr(9, 3));
  const size_t body = raw.find("\r\n\r\n");
  if (body != std::string::npos) answer.body = raw.substr(body + 4);
  // The API answers with chunks when it does not know the length first.
  if (raw.find("Transfer-Encoding: chunked") != std::string::npos) {
    // Each chunk is a hexadecimal size line, the data and a line end; size 0 closes the list. For
    // "5\r\nhello\r\n0\r\n", line is 1, the data starts at 3, and at moves to 1+2+5+2 = 10, the
    // "0".
    std::string joined;
    size_t at = 0;
    while (at < answer.body.size()) {
      const size_t line = answer.body.find("\r\n", at);
      if (line == std::string::npos) break;
      const size_t size = std::stoul(answer.body.substr(at, line - at), nullptr, 16);
      if (size == 0) break;
      joined += answer.body.substr(line + 2, size);
      at = line + 2 + size + 2;
    }
    answer.body = joined;
  }
  return answer;
}

// Percent-escapes everything but letters and digits.
std::string escaped(const std::string& text) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for the negative values a plain char can hold.
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the terminating null: "{" becomes "%7B".
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<PrometheusServer> PrometheusServer::start(uint16_t targetPort,
                                                          std::string& whyNot) {
  if (::access(kBinary, X_OK) != 0) {
    whyNot = std::string(kBinary) + " is not installed (Debian's prometheus package)";
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot be used. From here on a return of null
  // also destroys the server object, which stops a started child and removes the directory.
  std::unique_ptr<PrometheusServer> server(new PrometheusServer);
  server->port_ = freeLoopbackPort();
  if (server->port_ == 0) {
    whyNot = "no free loopback port";
    return nullptr;
  }
  const std::string config = server->dir_.write("prometheus.yml",
                                                "global:\n"
                                                "  scrape_interval: 1s\n"
                                                "  scrape_timeout: 1s\n"
                                                "scrape_configs:\n"
                                                "  - job_name: telod\n"
                                                "    static_configs:\n"
                                                "      - targets: ['127.0.0.1:" +
                                                    std::to_string(targetPort) + "']\n");
  ChildSpec spec;
  spec.argv = {
      kBinary, "--config.file=" + config, "--storage.tsdb.path=" + server->dir_.path() + "/data",
      "--web.listen-address=127.0.0.1:" + std::to_string(server->port_), "--log.level=warn"};
  spec.environment = baseEnvironment();
  spec.output = ChildSpec::Stream::File;
  spec.outputPath = server->dir_.path() + "/prometheus.out";
  spec.errors = ChildSpec::Stream::File;
  spec.errorPath = server->dir_.path() + "/prometheus.err";
  spec.nullInput = true;
  spec.workingDir = server->dir_.path();
  server->process_.reset(new ChildProcess(spec));
  // Ready once its database is open and its scrapes have begun.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    // A child that has ended can no longer become ready, so its log is reported at once instead of
    // after the full 30 seconds.
    if (!server->process_->running()) break;
    if (get(server->port_, "/-/ready").status == 200) return server;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The log has to be read here: it lies in the scratch directory, which goes with the server
  // object on return.
  whyNot = "prometheus did not become ready on port " + std::to_string(server->port_) + ": " +
           server->log();
  return nullptr;
}

PrometheusServer::~PrometheusServer() {
  // Runs before the members are destroyed, so the server is told to stop while its directory still
  // exists. process_ is null when start() gave up before spawning.
  if (process_) process_->stop(SIGTERM, 20);
}

std::string PrometheusServer::log() const {
  std::ifstream in(dir_.path() + "/prometheus.err");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string PrometheusServer::query(const std::string& expression) const {
  const Answer answer = get(port_, "/api/v1/query?query=" + escaped(expression));
  if (answer.status != 200 || answer.body.find("\"status\":\"success\"") == std::string::npos) {
    throw std::runtime_error("query " + expression + " failed (" + std::to_string(answer.status) +
                             "): " + answer.body);
  }
  // {"status":"success","data":{"resultType":"vector","result":[{"metric":
  // {...},"value":[<time>,"<value>"]}]}}
  const size_t value = answer.body.find("\"value\":[");
  if (value == std::string::npos) return "";
  // From "value":[1.5,"3"] this takes the text between the quotes, 3. A missing opening quote is
  // passed on as npos, so one check covers both ends.
  const size_t open = answer.body.find(",\"", value);
  const size_t close = open == std::string::npos ? open : answer.body.find('"', open + 2);
  if (close == std::string::npos) throw std::runtime_error("unexpected answer: " + answer.body);
  return answer.body.substr(open + 2, close - open - 2);
}

}  // namespace testsupport
