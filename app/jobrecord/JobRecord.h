// One record of a monitored job, as tarnrun publishes and spools it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "jobrecord/JobRecordSite.h"

namespace jobrecord {

struct JobRecord {
  JobRecord() = default;
  // The site defaults as tarnmin's: what records spooled before site lines
  // existed had.
  JobRecord(int64_t jobId, std::string group, std::string name, std::string value,
            int64_t timeStamp, Site site = Site())
      : jobId(jobId), group(std::move(group)), name(std::move(name)), value(std::move(value)),
        timeStamp(timeStamp), site(std::move(site)) {}

  int64_t jobId = 0;
  std::string group;
  std::string name;
  // The value as it is, not in SQL literal form.
  std::string value;
  // Seconds since the epoch at which the record was made.
  int64_t timeStamp = 0;
  // The first two columns of its row: the site database host and the
  // producing database's name.
  Site site;

  bool operator==(const JobRecord& other) const {
    return jobId == other.jobId && group == other.group && name == other.name &&
           value == other.value && timeStamp == other.timeStamp && site == other.site;
  }
};

}  // namespace jobrecord
