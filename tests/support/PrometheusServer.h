// Debian's Prometheus server for one test: started from its binary in a
// scratch directory (its configuration and its database there), listening
// on a free loopback port, scraping one target's /metrics every second;
// stopped and removed with the object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace testsupport {

class PrometheusServer {
 public:
  // The binary the tests run.
  static constexpr const char* kBinary = "/usr/bin/prometheus";

  // Starts a server scraping http://127.0.0.1:targetPort/metrics, and
  // returns once it answers as ready; or returns null with whyNot set when
  // none can be started here (no binary, or it did not become ready).
  static std::unique_ptr<PrometheusServer> start(uint16_t targetPort, std::string& whyNot);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  uint16_t port() const { return port_; }

  // The value of the first sample an instant query through the HTTP API
  // (/api/v1/query) answers, as Prometheus writes it ("3"); empty when it
  // answers no sample. Throws std::runtime_error when the query fails.
  std::string query(const std::string& expression) const;

  // What the server wrote to its standard error so far.
  std::string log() const;

 private:
  PrometheusServer() = default;

  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
};

// The samples of a page in the Prometheus text format, by the text before
// the value ("name{labels}"); comment lines left out.
inline std::map<std::string, std::string> samples(const std::string& page) {
  std::map<std::string, std::string> out;
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

}  // namespace testsupport
