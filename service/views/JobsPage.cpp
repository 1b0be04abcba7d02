#include "views/JobsPage.h"

#include <ctime>

#include "commands/ResponseWriter.h"
#include "common/ServiceText.h"

namespace telod {

namespace {

std::string html(const std::string& text) { return ResponseWriter::escape(text); }

const char* const kJson = "application/json; charset=UTF-8";

std::string document(const std::string& title, const std::string& body, bool refresh = false) {
  return std::string("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">") +
         (refresh ? "<meta http-equiv=\"refresh\" content=\"30\">" : "") +
         "<title>" + html(title) + "</title>"
         "<style>body{font-family:sans-serif}table{border-collapse:collapse}"
         "td,th{border:1px solid #999;padding:2px 6px;text-align:left}"
         "td.n{text-align:right}.running{color:#070}.lost{color:#a60}.failed,.signaled{color:#b00}"
         "</style></head>\n<body><h1>" + html(title) + "</h1>\n" + body + "</body></html>\n";
}

std::string cell(const std::string& text, bool number = false) {
  return std::string(number ? "<td class=\"n\">" : "<td>") + html(text) + "</td>";
}

bool prefixed(const std::string& path, const std::string& prefix) {
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         path.find('/', prefix.size()) == std::string::npos;
}

// The "previous" and "next" links of a page.
std::string pager(const std::string& base, const QueryString::Params& kept,
                  const JobTable::Cursor& previous, const JobTable::Cursor& next) {
  std::string out = "<p class=\"pages\">";
  if (previous.set) {
    out += "<a rel=\"prev\" href=\"" + html(base + JobsView::link(kept, "before", previous)) +
           "\">previous</a> ";
  }
  if (next.set) {
    out += "<a rel=\"next\" href=\"" + html(base + JobsView::link(kept, "after", next)) +
           "\">next</a>";
  }
  return out + "</p>\n";
}

std::string nextUrl(const std::string& base, const QueryString::Params& kept,
                    const JobTable::Cursor& next) {
  return next.set ? JobsView::jsonString(base + JobsView::link(kept, "after", next)) : "null";
}

}  // namespace

bool JobsPage::serves(const std::string& path) {
  return path == "/jobs" || path == "/api/jobs" || prefixed(path, "/jobs/") ||
         prefixed(path, "/api/jobs/");
}

JobsPage::Page JobsPage::render(const std::string& target) const noexcept {
  Page page;
  std::string path;
  QueryString::Params params;
  std::string bad;
  const bool api = target.compare(0, 5, "/api/") == 0;
  try {
    const long long now = static_cast<long long>(std::time(nullptr));
    if (!QueryString::split(target, path, params, bad)) {
      page.bad = true;
      page.error = "malformed escape: " + bad;
    } else if (path == "/jobs" || path == "/api/jobs") {
      return list(params, api, now);
    } else {
      return run(path.substr(api ? 10 : 6), params, api, now);
    }
  } catch (const std::exception& e) {
    page = Page();
    page.found = false;
    page.unavailable = true;
    page.error = e.what();
  }
  page.found = false;
  if (api) {
    page.contentType = kJson;
    page.html = "{\"error\":" + JobsView::jsonString(page.error) + "}\n";
  } else {
    page.html = document("Jobs", page.unavailable ? "<p>The database cannot be read now.</p>\n"
                                                  : "<p>" + html(page.error) + "</p>\n");
  }
  return page;
}

JobsPage::Page JobsPage::list(const QueryString::Params& params, bool api, long long now) const {
  Page page;
  JobsView::Request request;
  if (!JobsView::parse(params, now, request, page.error)) {
    page.found = false;
    page.bad = true;
    if (api) {
      page.contentType = kJson;
      page.html = "{\"error\":" + JobsView::jsonString(page.error) + "}\n";
    } else {
      page.html = document("Jobs", "<p>" + html(page.error) + "</p>\n");
    }
    return page;
  }
  const JobsView::Page runs = view_.list(request.query);
  if (api) {
    page.contentType = kJson;
    page.html = "{\"jobs\":[";
    for (size_t i = 0; i < runs.runs.size(); ++i) {
      page.html += (i ? ",\n" : "\n") + JobsView::json(runs.runs[i], now);
    }
    page.html += "],\"next\":" + nextUrl("/api/jobs", request.kept, runs.next) + "}\n";
    return page;
  }
  const JobTable::Counts c = view_.counts(now);
  std::string body = "<p id=\"counts\">";
  const std::pair<const char*, long long> counts[] = {
      {"running", c.running}, {"lost", c.lost}, {"done", c.done}, {"failed", c.failed},
      {"signaled", c.signaled}};
  for (const auto& n : counts) {
    body += std::string("<a class=\"") + n.first + "\" href=\"/jobs?state=" + n.first + "\">" +
            n.first + " <span id=\"count-" + n.first + "\">" + std::to_string(n.second) +
            "</span></a> ";
  }
  body += "<a href=\"/jobs\">all</a></p>\n";
  // A plain form: the filters as the same parameters, sent by the browser.
  auto kept = [&](const char* name) {
    for (const auto& p : request.kept) {
      if (p.first == name) return html(p.second);
    }
    return std::string();
  };
  body += "<form method=\"get\" action=\"/jobs\">";
  for (const char* name : {"user", "host", "batch", "state", "since", "until", "sort"}) {
    body += std::string("<label>") + name + " <input name=\"" + name + "\" value=\"" + kept(name) +
            "\" size=\"12\"></label> ";
  }
  body += "<button>show</button></form>\n";

  std::string rows;
  for (const JobTable::Run& r : runs.runs) {
    const std::vector<std::string> cells = JobsView::cells(r, now);
    rows += "<tr class=\"" + html(cells[8]) + "\"><td><a href=\"/jobs/" + html(r.key) + "\">" +
            html(r.key) + "</a></td>";
    for (size_t i = 1; i < cells.size(); ++i) {
      rows += cell(cells[i], i == 7 || i == 10 || i == 11 || i == 12 || i == 13);
    }
    rows += "</tr>\n";
  }
  std::string head = "<tr>";
  static const char* const kHeads[] = {"Run", "Job", "User", "Host", "Batch id", "Start (UTC)",
                                       "Last record (UTC)", "Elapsed", "State", "Return code",
                                       "CPU time", "Peak memory", "CPU efficiency",
                                       "Memory of request"};
  for (const char* h : kHeads) head += std::string("<th>") + h + "</th>";
  head += "</tr>";
  body += "<table id=\"jobs\"><thead>" + head + "</thead>\n<tbody>\n" + rows + "</tbody></table>\n" +
          pager("/jobs", request.kept, runs.previous, runs.next);
  page.html = document("Jobs", body);
  return page;
}

JobsPage::Page JobsPage::run(const std::string& key, const QueryString::Params& params, bool api,
                             long long now) const {
  Page page;
  if (api) page.contentType = kJson;
  JobTable::Cursor cursor;
  size_t limit = JobsView::kMaxPage;
  QueryString::Params kept;
  for (const auto& p : params) {
    JobsView::Request request;
    std::string error;
    // The record pages take limit, after and before.
    if ((p.first != "limit" && p.first != "after" && p.first != "before") ||
        !JobsView::parse({p}, now, request, error)) {
      page.found = false;
      page.bad = true;
      page.error = error.empty() ? "unknown parameter: " + p.first : error;
      page.html = api ? "{\"error\":" + JobsView::jsonString(page.error) + "}\n"
                      : document("Jobs", "<p>" + html(page.error) + "</p>\n");
      return page;
    }
    if (p.first == "limit") {
      limit = request.query.limit;
      kept.push_back(p);
    } else {
      cursor = request.query.cursor;
    }
  }
  JobTable::Run r;
  if (!view_.run(key, r)) {
    page.found = false;
    page.error = "no such job";
    page.html = api ? "{\"error\":\"no such job\"}\n"
                    : document("No such job", "<p><a href=\"/jobs\">All jobs</a></p>\n");
    return page;
  }
  const JobsView::RecordPage records = view_.records(r, cursor, limit);
  const std::string state = r.state(now);
  if (api) {
    page.html = "{\"job\":" + JobsView::json(r, now) + ",\"records\":[";
    for (size_t i = 0; i < records.records.size(); ++i) {
      page.html += (i ? ",\n" : "\n") + JobsView::json(records.records[i]);
    }
    page.html += "],\"next\":" + nextUrl("/api/jobs/" + r.key, kept, records.next) +
                 ",\"samples\":[";
    const std::vector<JobsView::Sample> samples = view_.samples(r);
    for (size_t i = 0; i < samples.size(); ++i) {
      const JobsView::Sample& s = samples[i];
      auto known = [](long long v) { return v >= 0 ? std::to_string(v) : std::string("null"); };
      page.html += std::string(i ? ",\n" : "\n") + "{\"time\":" + std::to_string(s.time) +
                   ",\"cpuSeconds\":" + (s.cpuSeconds >= 0 ? JobsView::number(s.cpuSeconds) : "null") +
                   ",\"rssKb\":" + known(s.rssKb) + ",\"ioReadKb\":" + known(s.ioReadKb) +
                   ",\"ioWriteKb\":" + known(s.ioWriteKb) + "}";
    }
    page.html += "]}\n";
    return page;
  }
  const std::vector<std::string> cells = JobsView::cells(r, now);
  static const char* const kHeads[] = {"Run", "Job", "User", "Host", "Batch id", "Start (UTC)",
                                       "Last record (UTC)", "Elapsed", "State", "Return code",
                                       "CPU time", "Peak memory", "CPU efficiency",
                                       "Memory of request"};
  std::string summary = "<table id=\"run\">";
  summary += "<tr><th>Site</th>" + cell(r.site) + "</tr><tr><th>Database</th>" + cell(r.database) + "</tr>";
  for (size_t i = 0; i < cells.size(); ++i) {
    summary += std::string("<tr><th>") + kHeads[i] + "</th>" + cell(cells[i]) + "</tr>";
  }
  summary += "</table>\n";
  std::string rows;
  for (const JobTable::Record& record : records.records) {
    rows += "<tr>" + cell(record.group) + cell(record.name) + cell(record.value) +
            cell(ServiceText::utc(record.time)) + cell(std::to_string(record.time), true) + "</tr>\n";
  }
  page.html = document(
      "Job " + r.jobId + " (" + state + ")",
      "<p><a href=\"/jobs\">All jobs</a></p>\n" + summary +
          "<table id=\"records\"><thead><tr><th>Group</th><th>Name</th><th>Value</th>"
          "<th>Time (UTC)</th><th>Epoch seconds</th></tr></thead>\n<tbody>\n" +
          rows + "</tbody></table>\n" + pager("/jobs/" + r.key, kept, records.previous, records.next),
      state == "running");
  return page;
}

}  // namespace telod
