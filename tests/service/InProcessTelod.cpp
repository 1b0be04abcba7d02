/*
 * Builds telod's parts in an order in which each gets the ones it needs, then runs the front end
 * on a thread of its own until stop() joins it.
 */
#include "InProcessTelod.h"

#include <string>

namespace servicetest {

InProcessTelod::InProcessTelod(const telod::HttpFrontEnd::Limits& limits,
                               telod::ServerTlsContext* tls)
    : storage_(telod::Storage::open(":memory:", std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql")),
      registry_(storage_->newRegistry()),
      handler_(new telod::CommandHandler(*storage_, *registry_)),
      writer_(new telod::StorageWriter(*storage_)),
      server_(new telod::HttpFrontEnd(*handler_, *storage_, *writer_, nullptr, tls, log_, limits)) {
  // Port 0 lets the system choose; port_ is set before the thread starts, so port() is valid from
  // construction.
  port_ = static_cast<uint16_t>(server_->listen("127.0.0.1", 0));
  serving_ = std::thread([this] { server_->run(); });
}

InProcessTelod::~InProcessTelod() { stop(); }

void InProcessTelod::stop() {
  if (!serving_.joinable()) return;
  server_->stop();
  serving_.join();
}

}  // namespace servicetest
