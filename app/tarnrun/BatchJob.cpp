#include "tarnrun/BatchJob.h"

#include <fstream>

#include <zaminfo/common/TextUtil.h>

namespace tarnrun {

int64_t BatchJobs::leadingId(const std::string& text) {
  int64_t value = 0;
  zam::info::TextUtil::leadingDigits(text, value);
  return value;
}

namespace {

std::string valueOf(const BatchJobs::Lookup& lookup, const char* name) {
  const char* value = lookup(name);
  return value == nullptr ? std::string() : std::string(value);
}


BatchJob slurm(const BatchJobs::Lookup& lookup) {
  BatchJob job{BatchJobs::leadingId(valueOf(lookup, "SLURM_JOB_ID")), "", "Slurm"};
  const std::string arrayJob = valueOf(lookup, "SLURM_ARRAY_JOB_ID");
  const std::string task = valueOf(lookup, "SLURM_ARRAY_TASK_ID");
  job.fullId = !arrayJob.empty() && !task.empty() ? arrayJob + "_" + task
                                                  : valueOf(lookup, "SLURM_JOB_ID");
  return job;
}

BatchJob pbs(const BatchJobs::Lookup& lookup) {
  const std::string id = valueOf(lookup, "PBS_JOBID");
  return {BatchJobs::leadingId(id), id, "PBS"};
}

BatchJob lsf(const BatchJobs::Lookup& lookup) {
  const std::string id = valueOf(lookup, "LSB_JOBID");
  const std::string index = valueOf(lookup, "LSB_JOBINDEX");
  return {BatchJobs::leadingId(id), index.empty() || index == "0" ? id : id + "[" + index + "]",
          "LSF"};
}

BatchJob htcondor(const BatchJobs::Lookup& lookup) {
  const std::string ad = valueOf(lookup, "_CONDOR_JOB_AD");
  if (ad.empty()) return {};
  const std::string cluster = BatchJobs::classAdValue(ad, "ClusterId");
  const std::string proc = BatchJobs::classAdValue(ad, "ProcId");
  return {BatchJobs::leadingId(cluster), proc.empty() ? cluster : cluster + "." + proc,
          "HTCondor"};
}

BatchJob gridEngine(const BatchJobs::Lookup& lookup) {
  const std::string id = valueOf(lookup, "JOB_ID");
  const std::string task = valueOf(lookup, "SGE_TASK_ID");
  return {BatchJobs::leadingId(id), task.empty() || task == "undefined" ? id : id + "." + task,
          "Grid Engine"};
}

}  // namespace

BatchJob BatchJobs::detect(const Lookup& lookup) {
  using Reader = BatchJob (*)(const Lookup&);
  for (Reader reader : {slurm, pbs, lsf, htcondor, gridEngine}) {
    BatchJob job = reader(lookup);
    if (job.jobId > 0) return job;
  }
  return {};
}

std::string BatchJobs::classAdValue(const std::string& path, const std::string& attribute) {
  std::ifstream ad(path);
  std::string line;
  while (std::getline(ad, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string name = line.substr(0, equals);
    name.erase(name.find_last_not_of(" \t") + 1);
    if (name != attribute) continue;
    const size_t start = line.find_first_not_of(" \t", equals + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return std::string();
}

}  // namespace tarnrun
