/*
 * Writes an HAProxy configuration for the given replicas, runs HAProxy on it as a child and
 * returns once its port accepts connections. The object owns both the scratch directory and the
 * process; the process is declared later, so it ends before the directory goes.
 */
#include "support/Balancer.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/Loopback.h"

namespace servicetest {

namespace {

const char* const kHaproxy = "/usr/sbin/haproxy";

}  // namespace

std::unique_ptr<Balancer> Balancer::start(const std::vector<uint16_t>& replicas,
                                          std::string& whyNot) {
  if (::access(kHaproxy, X_OK) != 0) {
    whyNot = "HAProxy is not installed";
    return nullptr;
  }
  std::unique_ptr<Balancer> balancer(new Balancer);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The port is picked before HAProxy binds it, so another program may take it in between; each
    // attempt therefore picks a new one.
    balancer->port_ = testsupport::freeLoopbackPort();
    std::string config =
        "global\n"
        "  maxconn 4096\n"
        "defaults\n"
        "  mode tcp\n"
        "  timeout connect 2s\n"
        "  timeout client 30s\n"
        "  timeout server 30s\n"
        "  retries 2\n"
        "  option redispatch\n"
        "frontend f\n"
        "  bind 127.0.0.1:" + std::to_string(balancer->port_) + "\n"
        "  default_backend b\n"
        "backend b\n"
        "  balance roundrobin\n"
        "  option httpchk GET /healthz\n"
        "  http-check expect status 200\n";
    for (size_t i = 0; i < replicas.size(); ++i) {
      // One failed check takes a replica out; two good ones in a row, 300 ms apart, bring it back.
      config += "  server r" + std::to_string(i) + " 127.0.0.1:" + std::to_string(replicas[i]) +
                " check inter 300ms fall 1 rise 2 send-proxy-v2 source " + kSource + "\n";
    }
    const std::string file = balancer->dir_.write("haproxy.cfg", config);
    balancer->process_.reset(new ChildProcess({kHaproxy, "-f", file, "-db", "-q"}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // This proves only that the frontend listens, not that a replica has passed its check.
      if (testsupport::acceptsConnections(balancer->port_)) return balancer;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    balancer->process_.reset();
  }
  whyNot = "HAProxy did not start listening";
  return nullptr;
}

}  // namespace servicetest
