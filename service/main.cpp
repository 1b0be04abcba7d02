// telod: the reference monitoring service for the producer client library.
//
// Serves the producer commands over HTTP or HTTPS and stores inserted tuples
// in SQLite or PostgreSQL; `telod show` prints a table of a service
// database and `telod jobs` its jobs. SIGHUP is ignored; SIGTERM or SIGINT
// drain: the listener closes, requests in progress get five seconds to
// finish, the database is closed and the status is 0.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <thread>

#include "commands/CommandHandler.h"
#include "common/DataFiles.h"
#include "common/ServiceLog.h"
#include "common/ServiceOptions.h"
#include "common/SystemdNotify.h"
#include "engines/Engine.h"
#include "front/HttpFrontEnd.h"
#include "front/MetricsPage.h"
#include "front/Router.h"
#include "front/ServerTlsContext.h"
#include "storage/Retention.h"
#include "storage/StorageWriter.h"
#include "views/JobsPage.h"
#include "views/JobsView.h"
#include "views/TableDump.h"
#include <zaminfo/Version.h>
#include <zaminfo/common/TELOException.h>

namespace {

// Each connection is a descriptor: allow as many as the system lets this
// process have.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Whether a listening address reaches this host only: 127.0.0.0/8, ::1
// (an IPv4-mapped loopback too) or "localhost". A wildcard is not.
bool loopback(const std::string& address) {
  if (address == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// The CPUs this process may run on: those of its affinity mask (a unit's
// CPUAffinity=, taskset), else all the machine's. More event loops than
// CPUs only take turns on them.
int usableCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return CPU_COUNT(&allowed);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
}

int serve(const telod::ServiceOptions& options) {
  // Signals are taken by one thread with sigwait; every other thread
  // inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that goes away mid-answer must not end the process, nor a
  // terminal that hangs up.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  raiseOpenFileLimit();

  telod::ServiceLog log(options.logLevel);
  const std::unique_ptr<telod::Engine> engine = telod::Engine::forDatabase(options.database);
  telod::Engine::Served served = engine->serve(
      options.schema.empty() ? telod::DataFiles::defaultSchema() : options.schema, &log);
  telod::Storage* storage = served.storage.get();
  telod::CommandHandler::Limits commandLimits;
  commandLimits.maxInstancesPerClient = static_cast<size_t>(options.maxInstancesPerClient);
  commandLimits.maxTerminationIntervalMs = 1000LL * options.maxTerminationSeconds;
  telod::CommandHandler handler(*storage, *served.registry, commandLimits, &log);
  std::unique_ptr<telod::ServerTlsContext> tls;
  if (!options.tlsChain.empty()) {
    tls.reset(new telod::ServerTlsContext(options.tlsChain, options.tlsKey,
                                          options.tlsClientCaDir, options.tlsTicketKey,
                                          options.tlsGroups));
  }
  // Who sees which runs on the job pages, and who may read /metrics.
  const telod::JobsAccess access = options.tlsClientCaDir.empty()
                                       ? telod::JobsAccess()
                                       : telod::JobsAccess(options.jobsAdmins);
  std::unique_ptr<telod::JobTable> jobTable;
  std::unique_ptr<telod::JobsPage> jobs;
  if (options.jobsPage) {
    jobTable = engine->jobTable();
    jobs.reset(new telod::JobsPage(*jobTable, access));
  }

  telod::HttpFrontEnd::Limits limits;
  limits.threads = options.threads > 0 ? options.threads : usableCpus();
  limits.maxConnections = options.maxConnections;
  limits.trustedProxies = options.trustedProxies;
  // Declared after the storage and before the front end: it outlives the
  // loops that feed it and stores what they queued before the storage goes.
  telod::StorageWriter writer(*storage);
  // Beside the writer, on the same storage: removes runs past --retention.
  std::unique_ptr<telod::Retention> retention;
  if (options.retentionDays > 0) {
    retention.reset(new telod::Retention(*storage, options.retentionDays, &log));
  }
  const int databaseWorkers = storage->sessions() > 0 ? static_cast<int>(storage->sessions())
                                                      : telod::Router::kDatabaseWorkers;
  telod::Router router(handler, *storage, writer, jobs.get(), databaseWorkers);
  std::unique_ptr<telod::MetricsPage> metricsPage;
  if (options.metrics) metricsPage.reset(new telod::MetricsPage(*served.registry));
  const bool metricsApart = metricsPage && !options.metricsAddress.empty();
  if (metricsPage && !metricsApart) router.serveMetrics(metricsPage.get(), false, access);
  telod::HttpFrontEnd server(router, tls.get(), log, limits);
  // A listener of /metrics alone: one loop, few connections (scrapers), the
  // service's TLS when it has any.
  std::unique_ptr<telod::Router> metricsRouter;
  std::unique_ptr<telod::HttpFrontEnd> metricsServer;
  if (metricsApart) {
    metricsRouter.reset(new telod::Router(handler, *storage, writer, nullptr, 1));
    metricsRouter->serveMetrics(metricsPage.get(), true, access);
    telod::HttpFrontEnd::Limits metricsLimits;
    metricsLimits.maxConnections = 64;
    metricsLimits.connectionBound = "the metrics listener's fixed bound";
    metricsServer.reset(new telod::HttpFrontEnd(*metricsRouter, tls.get(), log, metricsLimits));
  }

  const bool v6 = options.address.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + options.address + "]" : options.address;
  uint16_t port = 0;
  try {
    port = server.listen(options.address, static_cast<uint16_t>(options.port));
  } catch (const telod::HttpFrontEnd::ListenError& e) {
    std::fprintf(stderr, "telod: cannot listen on %s:%d: %s\n", host.c_str(), options.port,
                 e.reason.c_str());
    return 1;
  }
  std::string metricsAt = metricsPage ? " at /metrics" : "";
  if (metricsServer) {
    const bool metricsV6 = options.metricsAddress.find(':') != std::string::npos;
    const std::string metricsHost =
        metricsV6 ? "[" + options.metricsAddress + "]" : options.metricsAddress;
    try {
      const uint16_t metricsPort =
          metricsServer->listen(options.metricsAddress, static_cast<uint16_t>(options.metricsPort));
      metricsAt = " on " + metricsHost + ":" + std::to_string(metricsPort);
    } catch (const telod::HttpFrontEnd::ListenError& e) {
      std::fprintf(stderr, "telod: cannot listen on %s:%d for metrics: %s\n", metricsHost.c_str(),
                   options.metricsPort, e.reason.c_str());
      return 1;
    }
  }
  std::printf("telod listening on %s:%u%s\n", host.c_str(), port, tls ? " (https)" : "");
  if (metricsServer) std::printf("telod metrics%s\n", metricsAt.c_str());
  std::fflush(stdout);
  if (log.info()) {
    log.line("start " ZAMINFO_VERSION " on " + host + ":" + std::to_string(port) +
             (tls ? " https" : " http") + (options.tlsClientCaDir.empty() ? "" : " client-ca") +
             ", " + std::to_string(limits.threads) + " event loops, at most " +
             std::to_string(limits.maxConnections) + " connections, database " +
             engine->describe() + (metricsPage ? ", metrics" + metricsAt : ""));
  }

  // Without client checking the job pages know nobody and show every run
  // to whoever reaches them: for a loopback listener, or one behind the
  // site's own authentication.
  if (options.jobsPage && options.tlsClientCaDir.empty() && !loopback(options.address)) {
    log.line("warning: the job pages on " + host + ":" + std::to_string(port) +
                 " show every job to anyone who reaches them: without --tls-client-ca, "
                 "put them behind the site's authentication",
             telod::ServiceLog::Priority::Warning);
  }

  // Under systemd (Type=notify): ready once the listener accepts, then
  // keep-alive notices while serving, and stopping when draining starts.
  telod::SystemdNotify::ready("listening on " + host + ":" + std::to_string(port));
  telod::SystemdNotify::Watchdog watchdog;

  std::thread stopper([&server, &metricsServer, &stopSignals, &log] {
    int received = 0;
    sigwait(&stopSignals, &received);
    telod::SystemdNotify::stopping();
    if (received != 0 && log.info()) {
      log.line(std::string("stop on ") + (received == SIGINT ? "SIGINT" : "SIGTERM") +
               ": draining");
    }
    server.stop();
    if (metricsServer) metricsServer->stop();
  });
  // The metrics listener serves beside the service, and stops with it.
  std::thread metricsThread;
  if (metricsServer) {
    metricsThread = std::thread([&metricsServer, &log] {
      try {
        metricsServer->run();
      } catch (const std::exception& e) {
        if (log.info()) {
          log.line(std::string("metrics listener stopped: ") + e.what(),
                   telod::ServiceLog::Priority::Error);
        }
      }
    });
  }
  // Once the start is logged, whatever ends the service is logged too.
  std::string failure;
  try {
    server.run();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // When serving ended by itself, wake the stopper with a signal of our
  // own; it is blocked everywhere, so only sigwait sees it.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  if (metricsThread.joinable()) metricsThread.join();
  if (log.info()) {
    if (failure.empty()) {
      log.line("stopped");
    } else {
      log.line("stopped: " + failure, telod::ServiceLog::Priority::Error);
    }
  }
  return failure.empty() ? 0 : 1;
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
    switch (options.mode) {
      case telod::ServiceOptions::Mode::Help:
        std::fputs(telod::ServiceOptions::usage(), stdout);
        return 0;
      case telod::ServiceOptions::Mode::Version:
        std::printf("telod %s\n", ZAMINFO_VERSION);
        return 0;
      case telod::ServiceOptions::Mode::Show: {
        telod::TableDump::Filter filter;
        filter.job = options.job;
        filter.hasSince = options.hasSince;
        filter.since = options.since;
        telod::TableDump::print(
            telod::Engine::forDatabase(options.readDatabase)->readTable(options.showTable, filter),
            std::cout);
        return 0;
      }
      case telod::ServiceOptions::Mode::Jobs: {
        telod::JobsView::Request request;
        const long long now = static_cast<long long>(std::time(nullptr));
        if (!telod::JobsView::parse(options.jobFilters, now, request, error)) {
          std::fprintf(stderr, "telod: %s\n", error.c_str());
          return 2;
        }
        const auto table = telod::Engine::forDatabase(options.readDatabase)->jobTable();
        const telod::JobsView view(*table);
        std::vector<telod::JobTable::Run> runs;
        const size_t limit = options.jobLimit > 0 ? static_cast<size_t>(options.jobLimit) : SIZE_MAX;
        view.each(request.query, [&](const telod::JobTable::Run& run) {
          if (runs.size() == limit) return false;
          runs.push_back(run);
          return true;
        });
        telod::JobsView::print(runs,
                               options.json ? telod::JobsView::Format::Json
                               : options.tsv ? telod::JobsView::Format::Tsv
                                             : telod::JobsView::Format::Aligned,
                               now, std::cout);
        return 0;
      }
      case telod::ServiceOptions::Mode::Vacuum:
        telod::Engine::forDatabase(options.readDatabase)->vacuum();
        return 0;
      case telod::ServiceOptions::Mode::Serve:
        return serve(options);
    }
  } catch (const zam::info::TELOException& e) {
    std::fprintf(stderr, "telod: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "telod: %s\n", e.what());
  }
  return 1;
}
