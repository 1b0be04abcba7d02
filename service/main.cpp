// telod: the reference monitoring service for the producer client library.
//
// Serves the producer commands over HTTP or HTTPS and stores inserted tuples
// in SQLite or PostgreSQL; `telod show` prints a table of a service database. It stops
// cleanly on SIGTERM or SIGINT: the listener closes, requests in progress
// are finished, the database is closed.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "CommandHandler.h"
#include "DataFiles.h"
#include "HttpFrontEnd.h"
#include "ProducerRegistry.h"
#include "ServerTlsContext.h"
#include "ServiceOptions.h"
#include "Storage.h"
#include "TableDump.h"
#include <zaminfo/common/TELOException.h>

namespace {

int serve(const telod::ServiceOptions& options) {
  // Signals are taken by one thread with sigwait; every other thread,
  // including the pool the front end starts, inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<telod::Storage> storage = telod::Storage::open(
      options.database, options.schema.empty() ? telod::DataFiles::defaultSchema() : options.schema);
  std::unique_ptr<telod::ProducerRegistry> registry = storage->newRegistry();
  telod::CommandHandler handler(*storage, *registry);
  std::unique_ptr<telod::ServerTlsContext> tls;
  if (!options.tlsChain.empty()) {
    tls.reset(new telod::ServerTlsContext(options.tlsChain, options.tlsKey,
                                          options.tlsClientCaDir));
  }
  telod::HttpFrontEnd::Limits limits;
  limits.threads = static_cast<size_t>(options.threads);
  telod::HttpFrontEnd server(handler, tls ? tls->get() : nullptr, limits);
  server.setHealthCheck([&storage] { return storage->healthy(); });

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.address);
  } else if (!server.bind_to_port(options.address, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "telod: cannot listen on %s:%d\n", options.address.c_str(), options.port);
    return 1;
  }
  std::printf("telod listening on %s:%d%s\n", options.address.c_str(), port,
              tls ? " (https)" : "");
  std::fflush(stdout);

  std::atomic<bool> ended{false};
  std::thread stopper([&server, &stopSignals, &ended] {
    int received = 0;
    sigwait(&stopSignals, &received);
    // stop() does nothing until the listen loop has begun, so a signal that
    // comes right after the line above would be lost and the service would
    // never end: wait for the loop (or for its end) first.
    while (!server.is_running() && !ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server.stop();
  });
  const bool listened = server.listen_after_bind();
  ended = true;
  // When listening ended by itself, wake the stopper with a signal of our
  // own; it is blocked everywhere, so only sigwait sees it.
  if (server.is_running() || !listened) kill(getpid(), SIGTERM);
  stopper.join();
  return listened ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  telod::ServiceOptions options;
  std::string error;
  if (!telod::ServiceOptions::parse(argc, argv, options, error)) {
    std::fprintf(stderr, "telod: %s\n%s", error.c_str(), telod::ServiceOptions::usage());
    return 2;
  }
  try {
    if (options.show) {
      telod::TableDump::print(options.showDatabase, options.showTable, std::cout);
      return 0;
    }
    return serve(options);
  } catch (const zam::info::TELOException& e) {
    std::fprintf(stderr, "telod: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "telod: %s\n", e.what());
  }
  return 1;
}
