// The batch system's id of the job tarnrun runs in, read from the
// environment the batch system gave it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tarnrun {

struct BatchJob {
  // The numeric job id (the table's tarnJobId); 0 when no batch system's id
  // was found.
  int64_t jobId = 0;
  // The batch system's full id, with server suffix or array index, e.g.
  // "1234[5].server"; empty when none was found.
  std::string fullId;
  // "Slurm", "PBS", "LSF", "HTCondor" or "Grid Engine".
  std::string system;
};

class BatchJobs {
 public:
  BatchJobs() = delete;

  // Looks up a variable; nullptr when it is not set.
  using Lookup = std::function<const char*(const std::string& name)>;

  // The first batch system (Slurm, PBS/Torque, LSF, HTCondor, Grid Engine,
  // in this order) whose job id is set and numeric. HTCondor's ids are read
  // from the job ad file that _CONDOR_JOB_AD names.
  static BatchJob detect(const Lookup& lookup);

  // The leading decimal digits of text as a positive id; 0 when there are
  // none or they do not fit.
  static int64_t leadingId(const std::string& text);

  // The value of attribute in an HTCondor ClassAd file ("ClusterId = 1234"
  // gives "1234"), as written (an expression stays one); empty when the file
  // or the attribute is absent.
  static std::string classAdValue(const std::string& path, const std::string& attribute);
};

}  // namespace tarnrun
