/*
 * Launches telod on a port the system picks and reads that port from the first line the program
 * prints. The constructor returns only once that line has come, so port() and url() hold from then
 * on. Standard error goes to a file, which is quoted when the start fails and checked when the
 * object goes.
 */
#include "support/TelodProcess.h"

#include <signal.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "support/CleanExit.h"

namespace servicetest {

namespace {

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string TelodProcess::binary() { return std::string(TARNMIN_BINARY_DIR) + "/service/telod"; }
std::string TelodProcess::tarnmin() { return std::string(TARNMIN_BINARY_DIR) + "/app/tarnmin"; }

TelodProcess::TelodProcess(const std::vector<std::string>& options, const std::string& errorPath)
    : errorPath_(errorPath) {
  if (errorPath_.empty()) {
    scratch_.reset(new testsupport::TempDir);
    errorPath_ = scratch_->path() + "/telod.err";
  }
  std::vector<std::string> argv{binary(), "--listen", "127.0.0.1", "--port", "0"};
  argv.insert(argv.end(), options.begin(), options.end());
  process_.reset(new ChildProcess(argv, {}, errorPath_));
  std::string line;
  const std::string prefix = "telod listening on 127.0.0.1:";
  if (!process_->readLine(line, 30) || line.compare(0, prefix.size(), prefix) != 0) {
    process_.reset();
    throw std::runtime_error("telod did not start: " + line + "\n" + readWhole(errorPath_));
  }
  // std::stoi stops at the first character that is no digit, so a trailing "(https)" does not
  // disturb the port.
  port_ = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
  https_ = line.find("(https)") != std::string::npos;
}

TelodProcess::~TelodProcess() {
  stop(SIGTERM);  // nothing when it has ended already
  const std::string errors = readWhole(errorPath_);
  if (scratch_) std::cerr << errors;
  // The status given is a fixed 0, because stop() judges the real one; this call is about the log.
  testsupport::expectCleanExit("telod", 0, errors, false);
}

std::string TelodProcess::url(const std::string& path) const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

int TelodProcess::stop(int sig) {
  // Must be taken before the stop, after which the child has ended. It keeps a second stop(), such
  // as the destructor's, from judging the exit again.
  const bool running = process_->pid() > 0 && !process_->ended();
  const int status = process_->stop(sig, 20);
  if (running && (sig == SIGTERM || sig == SIGINT)) {
    testsupport::expectCleanExit(std::string("telod stopped on ") +
                                     (sig == SIGTERM ? "SIGTERM" : "SIGINT"),
                                 status, "");
  }
  return status;
}

}  // namespace servicetest
