/*
 * Launches the service binary as a child and learns its port and scheme from the first line it
 * prints. The constructor returns only after that line has arrived, so url() can be used at once.
 */
#include "TelodProcess.h"

#include <stdexcept>

namespace servicetest {

std::string TelodProcess::binary() { return std::string(TARNMIN_BINARY_DIR) + "/service/telod"; }
std::string TelodProcess::tarnmin() { return std::string(TARNMIN_BINARY_DIR) + "/app/tarnmin"; }

TelodProcess::TelodProcess(const std::vector<std::string>& options, const std::string& errorPath) {
  std::vector<std::string> argv{binary(), "--listen", "127.0.0.1", "--port", "0"};
  argv.insert(argv.end(), options.begin(), options.end());
  process_.reset(new ChildProcess(argv, {}, errorPath));
  std::string line;
  const std::string prefix = "telod listening on 127.0.0.1:";
  if (!process_->readLine(line, 30) || line.compare(0, prefix.size(), prefix) != 0) {
    throw std::runtime_error("telod did not start: " + line);
  }
  port_ = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
  https_ = line.find("(https)") != std::string::npos;
}

std::string TelodProcess::url(const std::string& path) const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

int TelodProcess::stop(int sig) { return process_->stop(sig, 20); }

}  // namespace servicetest
