#include "front/MetricsPage.h"

#include <vector>

#include <zaminfo/common/TELOException.h>

namespace telod {

std::string MetricsPage::render() const {
  std::vector<Metrics::Reading> readings;
  try {
    readings.push_back({"telod_instances_live",
                        "Producer instances live now (all replicas' with a shared database).",
                        static_cast<double>(registry_.liveCount())});
  } catch (const zam::info::TELOException&) {
    // The database did not answer: counted among its errors already, and
    // the series is missing from this scrape rather than wrong.
  }
  return metrics_.page(readings);
}

}  // namespace telod
