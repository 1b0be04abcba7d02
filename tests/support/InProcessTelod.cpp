/*
 * Stacks the engine's storage, handler, writer, router and front end on one another, then binds
 * the port and serves it on a background thread until stop() joins that thread.
 */
#include "support/InProcessTelod.h"

#include <string>

namespace servicetest {

InProcessTelod::InProcessTelod(const telod::HttpFrontEnd::Limits& limits,
                               telod::ServerTlsContext* tls)
    : served_(telod::Engine::forDatabase(":memory:")
                  ->serve(std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql")),
      handler_(new telod::CommandHandler(*served_.storage, *served_.registry)),
      writer_(new telod::StorageWriter(*served_.storage)),
      router_(new telod::Router(*handler_, *served_.storage, *writer_, nullptr)),
      server_(new telod::HttpFrontEnd(*router_, tls, log_, limits)) {
  port_ = static_cast<uint16_t>(server_->listen("127.0.0.1", 0));
  // Started only after listen(), so that a throw there leaves no joinable thread for the members'
  // destruction to trip over.
  serving_ = std::thread([this] { server_->run(); });
}

InProcessTelod::~InProcessTelod() { stop(); }

void InProcessTelod::stop() {
  if (!serving_.joinable()) return;
  server_->stop();
  serving_.join();
}

}  // namespace servicetest
