#include "tarnrun/Allocation.h"

#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>

#include <zaminfo/common/TextUtil.h>

namespace tarnrun {

namespace {

using zam::info::TextUtil;

// The leading decimal digits of a variable; 0 when unset or not a number.
long long number(const BatchJobs::Lookup& lookup, const char* name) {
  const char* value = lookup(name);
  if (value == nullptr) return 0;
  int64_t n = 0;
  TextUtil::leadingDigits(value, n);
  return n;
}

// "Cpus = 4" of a ClassAd file; 0 when absent. Values may be expressions
// (RequestMemory = ifthenelse(...)): only a plain leading number counts.
long long adNumber(const std::string& path, const std::string& attribute) {
  int64_t n = 0;
  TextUtil::leadingDigits(BatchJobs::classAdValue(path, attribute), n);
  return n;
}

Allocation slurm(const BatchJobs::Lookup& lookup) {
  Allocation a;
  // SLURM_CPUS_ON_NODE: the CPUs allocated on this node. Older setups give
  // only SLURM_JOB_CPUS_PER_NODE, as "4(x2),2" (node counts in
  // parentheses): its first figure is the first node's.
  a.cpus = number(lookup, "SLURM_CPUS_ON_NODE");
  if (a.cpus == 0) a.cpus = number(lookup, "SLURM_JOB_CPUS_PER_NODE");
  // --mem sets SLURM_MEM_PER_NODE, --mem-per-cpu SLURM_MEM_PER_CPU, both in
  // megabytes.
  if (const long long perNode = number(lookup, "SLURM_MEM_PER_NODE")) {
    a.memKb = perNode * 1024;
  } else if (const long long perCpu = number(lookup, "SLURM_MEM_PER_CPU")) {
    a.memKb = perCpu * 1024 * (a.cpus > 0 ? a.cpus : 1);
  }
  return a;
}

Allocation pbs(const BatchJobs::Lookup& lookup) {
  // PBS Professional sets NCPUS (the chunk's ncpus on this host); Torque
  // sets PBS_NP (slots of the job) and PBS_NUM_PPN (per node). Neither
  // exports the memory request.
  Allocation a;
  a.cpus = number(lookup, "NCPUS");
  if (a.cpus == 0) a.cpus = number(lookup, "PBS_NUM_PPN");
  if (a.cpus == 0) a.cpus = number(lookup, "PBS_NP");
  return a;
}

Allocation lsf(const BatchJobs::Lookup& lookup) {
  // LSB_DJOB_NUMPROC: the slots allocated to the job; LSB_MAX_NUM_PROCESSORS
  // where it is not set. No memory variable.
  Allocation a;
  a.cpus = number(lookup, "LSB_DJOB_NUMPROC");
  if (a.cpus == 0) a.cpus = number(lookup, "LSB_MAX_NUM_PROCESSORS");
  return a;
}

Allocation htcondor(const BatchJobs::Lookup& lookup) {
  // The slot's machine ad (Cpus, Memory in MiB) is what the job got; the
  // job ad (RequestCpus, RequestMemory) what it asked for.
  Allocation a;
  if (const char* machine = lookup("_CONDOR_MACHINE_AD")) {
    a.cpus = adNumber(machine, "Cpus");
    a.memKb = adNumber(machine, "Memory") * 1024;
  }
  if (const char* job = lookup("_CONDOR_JOB_AD")) {
    if (a.cpus == 0) a.cpus = adNumber(job, "RequestCpus");
    if (a.memKb == 0) a.memKb = adNumber(job, "RequestMemory") * 1024;
  }
  return a;
}

Allocation gridEngine(const BatchJobs::Lookup& lookup) {
  // NSLOTS: the slots granted on this host. No memory variable.
  Allocation a;
  a.cpus = number(lookup, "NSLOTS");
  return a;
}

}  // namespace

long long Allocation::affinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? online : 1;
  }
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

Allocation Allocation::detect(const BatchJob& batch, const BatchJobs::Lookup& lookup) {
  struct Reader {
    const char* system;
    Allocation (*read)(const BatchJobs::Lookup&);
  };
  static const Reader kReaders[] = {{"Slurm", slurm},
                                    {"PBS", pbs},
                                    {"LSF", lsf},
                                    {"HTCondor", htcondor},
                                    {"Grid Engine", gridEngine}};
  Allocation a;
  for (const Reader& reader : kReaders) {
    if (batch.system == reader.system) a = reader.read(lookup);
  }
  if (a.cpus <= 0) a.cpus = affinityCpus();
  return a;
}

int64_t newJobId() {
  uint64_t bits = 0;
  for (;;) {
    ssize_t n = ::getrandom(&bits, sizeof bits, 0);
    if (n == static_cast<ssize_t>(sizeof bits)) {
      bits &= (uint64_t(1) << 53) - 1;
      if (bits != 0) return static_cast<int64_t>(bits);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // No random source (a kernel before 3.17 in a sandbox): the time in
  // nanoseconds and the process id, which no two runs on one host share.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t mixed = (static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                          static_cast<uint64_t>(now.tv_nsec)) * 0x9E3779B97F4A7C15ull ^
                         static_cast<uint64_t>(::getpid());
  const uint64_t id = mixed & ((uint64_t(1) << 53) - 1);
  return static_cast<int64_t>(id == 0 ? 1 : id);
}

}  // namespace tarnrun
