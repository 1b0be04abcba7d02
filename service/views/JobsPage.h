// The read-only HTML pages at /jobs (every job) and /jobs/<job id> (one
// job's records), refreshed by the browser every five seconds. Every stored
// value is HTML-escaped; NUL and bytes that are not UTF-8 show as U+FFFD.
// The pages need no script and load nothing (the front end sends a
// Content-Security-Policy that forbids both).
//
// Thread-safe: each render reads the database afresh (see JobTable).
#pragma once

#include <string>

#include "views/JobsView.h"

namespace telod {

class JobsPage {
 public:
  struct Page {
    bool found = true;    // false: no such job, or the database failed
    bool unavailable = false;  // the database could not be read
    std::string html;
    std::string error;    // why, for the log; empty when found
  };

  // table must outlive the page.
  explicit JobsPage(const JobTable& table) : view_(table) {}

  // path: "/jobs" or "/jobs/<job id>" (the id percent-decoded). Never throws.
  Page render(const std::string& path) const noexcept;

 private:
  JobsView view_;
};

}  // namespace telod
