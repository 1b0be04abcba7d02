// The /metrics page: the process's Metrics in the Prometheus text format,
// with what is read at each scrape (the live instances, from the
// registry). Text only, never HTML; it holds counts and levels, never a
// stored value, an instance id or a client.
#pragma once

#include <string>

#include "common/Metrics.h"
#include "registry/ProducerRegistry.h"

namespace telod {

class MetricsPage {
 public:
  // Nothing is owned; both must outlive the page.
  explicit MetricsPage(ProducerRegistry& registry, const Metrics& metrics = Metrics::process())
      : registry_(registry), metrics_(metrics) {}

  // The page. A shared registry's count is a round trip to its database;
  // when that fails the count is left out and the rest is answered. Never
  // throws but for want of memory.
  std::string render() const;

  static constexpr const char* kContentType = Metrics::kContentType;

 private:
  ProducerRegistry& registry_;
  const Metrics& metrics_;
};

}  // namespace telod
