// The read-only pages at /jobs (the list of runs, with a count per state,
// filters, sorting and pages) and /jobs/<key> (one run: its summary and its
// records in pages), and their JSON at /api/jobs and /api/jobs/<key>, all
// taking the parameters JobsView reads. Every stored value is HTML-escaped
// (JSON-escaped in the API); NUL and bytes that are not UTF-8 show as
// U+FFFD. The pages need no script and load nothing (the front end sends a
// Content-Security-Policy that forbids both); the page of a running job
// refreshes itself every 30 s, the list does not (a list being read page by
// page should stay where it is).
//
// Thread-safe: each render reads the database afresh (see JobTable).
#pragma once

#include <string>
#include <utility>

#include "views/JobsAccess.h"
#include "views/JobsView.h"

namespace telod {

class JobsPage {
 public:
  struct Page {
    bool found = true;         // false: no such run, or the database failed
    bool bad = false;          // a parameter could not be read
    bool unavailable = false;  // the database could not be read
    std::string html;          // the body, HTML or JSON
    const char* contentType = "text/html; charset=UTF-8";  // static text
    std::string error;         // why, for the log; empty when found
  };

  // table must outlive the page.
  explicit JobsPage(const JobTable& table, JobsAccess access = JobsAccess())
      : view_(table), access_(std::move(access)) {}

  // Whether the front end routes path (without its query) here.
  static bool serves(const std::string& path);

  // target: the request's path and query ("/jobs?state=lost", "/api/jobs/<key>");
  // identity: the client's verified identity, "" for none. Never throws.
  Page render(const std::string& target, const std::string& identity = "") const noexcept;

 private:
  Page list(const QueryString::Params& params, bool api, long long now,
            const JobTable::Scope& scope) const;
  Page run(const std::string& key, const QueryString::Params& params, bool api, long long now,
           const std::string& identity) const;
  // The run page's parts between its summary and its records.
  std::string lifeCycle(const JobTable::Run& run) const;
  std::string usage(const JobTable::Run& run) const;

  JobsView view_;
  JobsAccess access_;
};

}  // namespace telod
