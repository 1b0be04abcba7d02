// Who may read /metrics: the one place that decides, following the job
// pages' rule (JobsAccess), so that the two never differ. The metrics are
// the whole service's, as the list of every run is: whoever sees every run
// may read them. Without client checking that is everyone (the pages are
// for the site's own network, behind its authentication); with it, the
// identities given with --jobs-admin.
#pragma once

#include "registry/ClientKey.h"
#include "views/JobsAccess.h"

namespace telod {

struct PageAccess {
  // Whether client may read /metrics under access. Cheap; thread-safe.
  static bool allowsMetrics(const JobsAccess& access, const Client& client) {
    return access.scope(client.identity).everyone;
  }
};

}  // namespace telod
