// Who sees which job runs: the one decision every view of the runs takes
// (the pages, their JSON, and any later view), so that they never differ.
//
// Without client checking nobody is known: every client sees every run, and
// the pages are for the site's own network (behind its authentication).
// With client checking, a verified client sees the runs its identity wrote
// (telod_run.ident) and no other; the identities named as admins see all.
// A run another identity wrote is, to a client, a run that does not exist.
//
// Immutable once made: thread-safe.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "views/JobTable.h"

namespace telod {

class JobsAccess {
 public:
  // No client checking: everyone sees everything.
  JobsAccess() = default;
  // Client checking: each identity its own runs, admins (verified
  // subjects, as the log's client="..." shows them) every run.
  explicit JobsAccess(const std::vector<std::string>& admins)
      : checking_(true), admins_(admins.begin(), admins.end()) {}

  // The runs a client with this verified identity ("" for none) sees, as
  // the readers' filter.
  JobTable::Scope scope(const std::string& identity) const {
    JobTable::Scope scope;
    if (checking_ && admins_.count(identity) == 0) {
      scope.everyone = false;
      scope.identity = identity;
    }
    return scope;
  }
  bool sees(const std::string& identity, const JobTable::Run& run) const {
    return scope(identity).admits(run.identity);
  }

 private:
  bool checking_ = false;
  std::set<std::string> admins_;
};

}  // namespace telod
