// What the batch system allocated to the job on this host, as its
// environment says, so that a reader can set CPU time against the cores and
// peak memory against the request (as seff does).
#pragma once

#include <cstdint>
#include <string>

#include "tarnrun/BatchJob.h"

namespace tarnrun {

struct Allocation {
  long long cpus = 0;   // ALLOC_CPUS; 0: not known
  long long memKb = 0;  // ALLOC_MEM_KB; 0: not known (no record)

  // The allocation of the batch system that batch names (BatchJobs::detect),
  // from its variables; without one, or where it gives no CPU count, the
  // CPUs of the calling thread's affinity mask, and no memory.
  static Allocation detect(const BatchJob& batch, const BatchJobs::Lookup& lookup);

  // The number of CPUs in the calling thread's affinity mask (at least 1).
  static long long affinityCpus();
};

// A job id of the run's own, for a run without a batch system or --job-id:
// 53 random bits (at most 2^53 - 1, so that every client and browser reads
// it exactly), never 0. Two runs anywhere share one with a chance of about
// n^2 / 2^54 among n runs.
int64_t newJobId();

}  // namespace tarnrun
