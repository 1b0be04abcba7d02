// HAProxy in front of telod replicas for one test: TCP mode, round robin,
// each replica checked through GET /healthz, a refused connection retried
// on another replica, each connection to a replica made from kSource and
// begun with a PROXY protocol v2 header naming the client (the replicas
// trust kSource). Runs in the foreground as a child, in a scratch
// directory, on a free loopback port; stopped with the object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace servicetest {

class Balancer {
 public:
  // The balancer's own address towards the replicas: their --trusted-proxy.
  static constexpr const char* kSource = "127.0.0.2";

  // Null, with whyNot set, when HAProxy is not installed or does not start.
  static std::unique_ptr<Balancer> start(const std::vector<uint16_t>& replicas,
                                         std::string& whyNot);

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  Balancer() = default;

  testsupport::TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace servicetest
