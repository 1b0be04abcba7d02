#include "views/JobsView.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <tuple>

#include "common/ServiceText.h"
#include "views/TableDump.h"

namespace telod {

namespace {

// A job's id in order: as a number where both are whole numbers (the
// column is an integer), else as text.
bool jobIdBefore(const std::string& a, const std::string& b) {
  long long x = 0;
  long long y = 0;
  if (ServiceText::parseInteger(a, x) && ServiceText::parseInteger(b, y)) return x < y;
  return a < b;
}

// The greatest of the texts seen, as SQL's MAX over them (bytes compared).
void keepGreatest(std::string& kept, bool& seen, const std::string& value) {
  if (!seen || value > kept) kept = value;
  seen = true;
}

}  // namespace

std::vector<JobsView::Job> JobsView::jobs() const {
  struct Group {
    Job job;
    bool timed = false;
    bool hasUser = false;
    bool hasReturn = false;
    bool hasStatus = false;
  };
  std::map<std::tuple<std::string, std::string, std::string>, Group> groups;
  for (const Record& r : table_.read()) {
    auto placed = groups.emplace(std::make_tuple(r.host, r.database, r.jobId), Group());
    Group& g = placed.first->second;
    if (placed.second) {
      g.job.host = r.host;
      g.job.database = r.database;
      g.job.jobId = r.jobId;
    }
    if (r.timed) {
      g.job.first = g.timed ? std::min(g.job.first, r.time) : r.time;
      g.job.last = g.timed ? std::max(g.job.last, r.time) : r.time;
      g.timed = true;
    }
    if (r.name == "counter") ++g.job.counters;
    if (r.name == "E_USR") keepGreatest(g.job.user, g.hasUser, r.value);
    if (r.name == "RET_CODE") keepGreatest(g.job.returnCode, g.hasReturn, r.value);
    if (r.name == "T_STAT") keepGreatest(g.job.status, g.hasStatus, r.value);
  }
  std::vector<Job> out;
  out.reserve(groups.size());
  for (auto& entry : groups) out.push_back(std::move(entry.second.job));
  std::stable_sort(out.begin(), out.end(), [](const Job& a, const Job& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.host != b.host) return a.host < b.host;
    if (a.database != b.database) return a.database < b.database;
    return jobIdBefore(a.jobId, b.jobId);
  });
  return out;
}

void JobsView::print(const std::vector<Job>& jobs, bool tsv, std::ostream& out) {
  std::vector<std::vector<std::string>> lines;
  lines.push_back({"HOST", "DATABASE", "JOB", "USER", "FIRST (UTC)", "LAST (UTC)", "DURATION",
                   "COUNTERS", "RETURN", "STATUS"});
  for (const Job& job : jobs) {
    lines.push_back({job.host, job.database, job.jobId, job.user, ServiceText::utc(job.first),
                     ServiceText::utc(job.last), std::to_string(job.last - job.first) + "s",
                     std::to_string(job.counters), job.returnCode, job.status});
  }
  for (auto& line : lines) {
    for (std::string& cell : line) cell = TableDump::printable(cell);
  }
  if (tsv) {
    for (const auto& line : lines) {
      for (size_t c = 0; c < line.size(); ++c) out << (c ? "\t" : "") << line[c];
      out << '\n';
    }
    return;
  }
  TableDump::aligned(lines, out);
}

}  // namespace telod
