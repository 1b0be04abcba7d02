// telod's front end in the test's own process, over an in-memory database,
// with limits of the test's choosing (short time-outs, few loops) that the
// command line does not offer. Serves on 127.0.0.1 from construction; the
// destructor stops it and waits for its loops.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "commands/CommandHandler.h"
#include "front/HttpFrontEnd.h"
#include "front/Router.h"
#include "engines/Engine.h"
#include "common/ServiceLog.h"
#include "storage/StorageWriter.h"

namespace telod {
class ServerTlsContext;
}

namespace servicetest {

class InProcessTelod {
 public:
  // tls null: plain HTTP. Throws what HttpFrontEnd::listen throws.
  explicit InProcessTelod(const telod::HttpFrontEnd::Limits& limits,
                          telod::ServerTlsContext* tls = nullptr);
  ~InProcessTelod();
  InProcessTelod(const InProcessTelod&) = delete;
  InProcessTelod& operator=(const InProcessTelod&) = delete;

  uint16_t port() const { return port_; }
  // Stops serving and waits for the loops; the destructor then does nothing.
  void stop();

 private:
  telod::Engine::Served served_;
  std::unique_ptr<telod::CommandHandler> handler_;
  telod::ServiceLog log_{telod::ServiceLog::Level::Quiet};
  std::unique_ptr<telod::StorageWriter> writer_;
  std::unique_ptr<telod::Router> router_;
  std::unique_ptr<telod::HttpFrontEnd> server_;
  std::thread serving_;
  uint16_t port_ = 0;
};

}  // namespace servicetest
