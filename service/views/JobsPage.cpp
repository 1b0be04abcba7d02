/*
 * Turns a request target into the answer about job runs: an HTML page, or JSON when the target
 * starts with /api/. render splits the target, reads the clock once and hands over to list for
 * many runs or to run for a single one; both read through view_ and let access_ decide what the
 * client's identity may see. For the HTML page of one run, lifeCycle adds the start, allocation
 * and end parts and usage the charts or counters. Bad requests, absent runs and failed reads come
 * back as a Page with its flags set.
 */
#include "views/JobsPage.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <map>
#include <vector>

#include "commands/ResponseWriter.h"
#include "common/ServiceText.h"
#include "views/SvgChart.h"

namespace telod {

namespace {

std::string html(const std::string& text) { return ResponseWriter::escape(text); }

const char* const kJson = "application/json; charset=UTF-8";

// The title is escaped here but the body goes in as it is, so callers must escape every text they
// put into it. With refresh the browser loads the page again every 30 seconds.
std::string document(const std::string& title, const std::string& body, bool refresh = false) {
  return std::string("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">") +
         (refresh ? "<meta http-equiv=\"refresh\" content=\"30\">" : "") +
         "<title>" + html(title) + "</title>"
         "<style>body{font-family:sans-serif}table{border-collapse:collapse}"
         "td,th{border:1px solid #999;padding:2px 6px;text-align:left}"
         "td.n{text-align:right}h2{font-size:1.15em;margin:.8em 0 .3em}"
         ".parts{display:flex;flex-wrap:wrap;gap:0 2em;align-items:flex-start}svg{margin:0 1em 1em 0}"
         ".running{color:#070}.lost{color:#a60}.failed,.signaled{color:#b00}"
         "</style></head>\n<body><h1>" + html(title) + "</h1>\n" + body + "</body></html>\n";
}

// Escapes its text, so callers pass it raw; text escaped before would show its entities.
std::string cell(const std::string& text, bool number = false) {
  return std::string(number ? "<td class=\"n\">" : "<td>") + html(text) + "</td>";
}

// The rest after the prefix must be one non-empty segment: with "/jobs/", the path "/jobs/k1"
// fits, while "/jobs/" and "/jobs/k1/x" do not.
bool prefixed(const std::string& path, const std::string& prefix) {
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         path.find('/', prefix.size()) == std::string::npos;
}

// The "previous" and "next" links of a page.
std::string pager(const std::string& base, const QueryString::Params& kept,
                  const JobTable::Cursor& previous, const JobTable::Cursor& next) {
  std::string out = "<p class=\"pages\">";
  if (previous.set) {
    // The whole address is escaped once more as an attribute value, since the parameters in it are
    // joined for a URL and not for HTML.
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
  // The result is a complete JSON value, a quoted string or null, so callers add no quotes of
  // their own.
  return next.set ? JobsView::jsonString(base + JobsView::link(kept, "after", next)) : "null";
}

}  // namespace

bool JobsPage::serves(const std::string& path) {
  return path == "/jobs" || path == "/api/jobs" || prefixed(path, "/jobs/") ||
         prefixed(path, "/api/jobs/");
}

JobsPage::Page JobsPage::render(const std::string& target, const std::string& identity) const noexcept {
  Page page;
  std::string path;
  QueryString::Params params;
  std::string bad;
  // Taken from the raw target before the split, so that a target with a malformed escape still
  // gets its error in the right format.
  const bool api = target.compare(0, 5, "/api/") == 0;
  try {
    // One reading serves the whole request: a run cannot be running in one part of the page and
    // lost in another.
    const long long now = static_cast<long long>(std::time(nullptr));
    if (!QueryString::split(target, path, params, bad)) {
      page.bad = true;
      page.error = "malformed escape: " + bad;
    } else if (path == "/jobs" || path == "/api/jobs") {
      return list(params, api, now, access_.scope(identity));
    } else {
      // 10 and 6 are the lengths of "/api/jobs/" and "/jobs/", so "/api/jobs/k1" gives the key
      // "k1". This counts on a path that serves accepts.
      return run(path.substr(api ? 10 : 6), params, api, now, identity);
    }
  } catch (const std::exception& e) {
    // Starts from a fresh Page so that nothing set before the exception remains. The HTML text for
    // this case is a fixed sentence; the exception's own text stays in page.error, which the JSON
    // form carries.
    page = Page();
    page.found = false;
    page.unavailable = true;
    page.error = e.what();
  }
  // Only a malformed target or an exception gets here, because list and run return their pages
  // directly, their own error pages included.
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

JobsPage::Page JobsPage::list(const QueryString::Params& params, bool api, long long now,
                              const JobTable::Scope& scope) const {
  Page page;
  JobsView::Request request;
  // A parameter that does not parse ends the request here, before any read of the database.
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
  // Set after parse, so whatever the parameters say, the scope that render got from access_ is the
  // one in force.
  request.query.filter.scope = scope;
  const JobsView::Page runs = view_.list(request.query);
  if (api) {
    page.contentType = kJson;
    page.html = "{\"jobs\":[";
    for (size_t i = 0; i < runs.runs.size(); ++i) {
      // The separator goes before each entry but the first, which leaves no trailing comma; an
      // empty list gives "[]" around nothing.
      page.html += (i ? ",\n" : "\n") + JobsView::json(runs.runs[i], now);
    }
    page.html += "],\"next\":" + nextUrl("/api/jobs", request.kept, runs.next) + "}\n";
    return page;
  }
  // The counts follow the client's scope but not the filters: a list narrowed to one user still
  // shows the totals of all runs the client may see. JSON has returned by now and does not pay for
  // this query.
  const JobTable::Counts c = view_.counts(now, scope);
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
    // The value is escaped here because it goes straight into an attribute; a parameter that was
    // not given leaves its field empty.
    for (const auto& p : request.kept) {
      if (p.first == name) return html(p.second);
    }
    return std::string();
  };
  body += "<form method=\"get\" action=\"/jobs\">";
  // These names must be ones that JobsView::parse knows. The cursors are not among them, so
  // sending the form starts again from the first page.
  for (const char* name : {"user", "host", "batch", "state", "since", "until", "sort"}) {
    body += std::string("<label>") + name + " <input name=\"" + name + "\" value=\"" + kept(name) +
            "\" size=\"12\"></label> ";
  }
  body += "<button>show</button></form>\n";

  std::string rows;
  for (const JobTable::Run& r : runs.runs) {
    const std::vector<std::string> cells = JobsView::cells(r, now);
    // Cell 8 is the state, and its word doubles as the row's class, which the style sheet in
    // document colours.
    rows += "<tr class=\"" + html(cells[8]) + "\"><td><a href=\"/jobs/" + html(r.key) + "\">" +
            html(r.key) + "</a></td>";
    // Cell 0 is skipped, as the link with the key has taken its column. The right-aligned ones are
    // 7 elapsed, 10 CPU time, 11 peak memory, 12 CPU efficiency and 13 memory of request.
    for (size_t i = 1; i < cells.size(); ++i) {
      rows += cell(cells[i], i == 7 || i == 10 || i == 11 || i == 12 || i == 13);
    }
    rows += "</tr>\n";
  }
  std::string head = "<tr>";
  // The order must be that of JobsView::cells, and run has a list of its own with the same heads:
  // a new column has to be added in all three places.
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
                             long long now, const std::string& identity) const {
  Page page;
  if (api) page.contentType = kJson;
  JobTable::Cursor cursor;
  // Without a limit parameter the page of records is as long as is allowed.
  size_t limit = JobsView::kMaxPage;
  QueryString::Params kept;
  for (const auto& p : params) {
    // Each parameter is parsed alone in a fresh request, which reuses the list's checks for limit
    // and cursors without letting the list's filters through. If several cursors are given, the
    // last one counts.
    JobsView::Request request;
    std::string error;
    // The record pages take limit, after and before.
    if ((p.first != "limit" && p.first != "after" && p.first != "before") ||
        !JobsView::parse({p}, now, request, error)) {
      page.found = false;
      page.bad = true;
      // The name test comes first and skips parse for a foreign name, so error is still empty then
      // and the parameter is named instead.
      page.error = error.empty() ? "unknown parameter: " + p.first : error;
      page.html = api ? "{\"error\":" + JobsView::jsonString(page.error) + "}\n"
                      : document("Jobs", "<p>" + html(page.error) + "</p>\n");
      return page;
    }
    if (p.first == "limit") {
      limit = request.query.limit;
      // Only the limit is kept for the links; the cursor is left out because each link brings its
      // own.
      kept.push_back(p);
    } else {
      cursor = request.query.cursor;
    }
  }
  JobTable::Run r;
  // Another identity's run is no run at all to this client: the same 404,
  // never a refusal that would tell it exists.
  if (!view_.run(key, r) || !access_.sees(identity, r)) {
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
    // The samples do not follow the record cursor: every page of records carries the same ones.
    const std::vector<JobsView::Sample> samples = view_.samples(r);
    for (size_t i = 0; i < samples.size(); ++i) {
      const JobsView::Sample& s = samples[i];
      // A negative value means not recorded and becomes null, while a real 0 stays 0.
      auto known = [](long long v) { return v >= 0 ? std::to_string(v) : std::string("null"); };
      page.html += std::string(i ? ",\n" : "\n") + "{\"time\":" + std::to_string(s.time) +
                   ",\"cpuSeconds\":" + (s.cpuSeconds >= 0 ? JobsView::number(s.cpuSeconds) : "null") +
                   ",\"rssKb\":" + known(s.rssKb) + ",\"ioReadKb\":" + known(s.ioReadKb) +
                   ",\"ioWriteKb\":" + known(s.ioWriteKb) +
                   ",\"elapsed\":" + JobsView::number(s.elapsed) + "}";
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
  // kHeads is indexed by the cell's number, so cells must never return more entries than there are
  // heads.
  for (size_t i = 0; i < cells.size(); ++i) {
    summary += std::string("<tr><th>") + kHeads[i] + "</th>" + cell(cells[i]) + "</tr>";
  }
  summary += "</table>\n";
  std::string rows;
  for (const JobTable::Record& record : records.records) {
    rows += "<tr>" + cell(record.group) + cell(record.name) + cell(record.value) +
            cell(ServiceText::utc(record.time)) + cell(std::to_string(record.time), true) + "</tr>\n";
  }
  // The last argument makes only a running job's page reload itself; once the run has ended or
  // counts as lost, the page stays still. lifeCycle and usage do their own reads, so their parts
  // are the same on every page of records.
  page.html = document(
      "Job " + r.jobId + " (" + state + ")",
      "<p><a href=\"/jobs\">All jobs</a></p>\n<div class=\"parts\">\n<div><h2>Run</h2>\n" +
          summary + "</div>\n" + lifeCycle(r) + "</div>\n" + usage(r) +
          "<h2>Records</h2>\n<table id=\"records\"><thead><tr><th>Group</th><th>Name</th><th>Value</th>"
          "<th>Time (UTC)</th><th>Epoch seconds</th></tr></thead>\n<tbody>\n" +
          rows + "</tbody></table>\n" + pager("/jobs/" + r.key, kept, records.previous, records.next),
      state == "running");
  return page;
}

namespace {

// Where a job's own records (group JOB) go on its page: the start records,
// the allocation; every other one is an end record.
enum class Part { Start, Allocation, End };
// Built on the first call and only read afterwards, so requests on several threads can share it. A
// new kind of start record must be listed here, or it will appear under End.
const std::map<std::string, Part>& parts() {
  static const std::map<std::string, Part> kParts{
      {"E_HOST", Part::Start},         {"E_USR", Part::Start},        {"E_PATH", Part::Start},
      {"E_ARGS", Part::Start},         {"E_BATCH_ID", Part::Start},   {"T_START", Part::Start},
      {"INTERVAL", Part::Start},       {"BOOT_ID", Part::Start},      {"TARNRUN_PID", Part::Start},
      {"ACCOUNTING", Part::Start},     {"ALLOC_CPUS", Part::Allocation},
      {"ALLOC_MEM_KB", Part::Allocation}};
  return kParts;
}

// The id goes into the markup unescaped and must be a fixed word; names and values are escaped by
// cell. Callers handle the empty list themselves.
std::string recordTable(const char* id, const std::vector<JobTable::Record>& records) {
  std::string out = std::string("<table id=\"") + id + "\"><tr><th>Name</th><th>Value</th><th>Time (UTC)</th></tr>\n";
  for (const JobTable::Record& r : records) {
    out += "<tr>" + cell(r.name) + cell(r.value) + cell(ServiceText::utc(r.time)) + "</tr>\n";
  }
  return out + "</table>\n";
}

// kB as the largest binary unit it spans once, one decimal.
std::string kilobytes(long long kb) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(kb);
  size_t u = 0;
  // 1536 is divided once and gives 1.5 MiB. The second condition stops at the last unit, so larger
  // values stay in TiB with a number above 1024.
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return SvgChart::fixed(v, 1) + " " + kUnits[u];
}

// Each unit comes with its size in the unit of the data, here seconds. The memory and I/O axes do
// the same from KiB, where 1048576 makes one GiB.
const std::vector<SvgChart::Unit> kTime{{1, "s"}, {60, "min"}, {3600, "h"}};

// The rate of a counter between consecutive samples that both hold it, at
// the later one; a fall (a process reaped between two readings of the
// tree) reads as 0.
template <typename Value>
std::vector<SvgChart::Point> rate(const std::vector<JobsView::Sample>& samples, const Value& value) {
  // CPU times of 10 s at elapsed 60 and 70 s at elapsed 90 give (70 - 10) / 30 = 2 at 90. Fewer
  // than two samples give no points.
  std::vector<SvgChart::Point> out;
  for (size_t i = 1; i < samples.size(); ++i) {
    const double before = value(samples[i - 1]), after = value(samples[i]);
    const double dt = samples[i].elapsed - samples[i - 1].elapsed;
    // Negative means not recorded, so a sample without the value drops both pairs it belongs to.
    // Writing !(dt > 0) leaves out equal times, which would divide by zero, as well as a NaN.
    if (before < 0 || after < 0 || !(dt > 0)) continue;
    out.push_back({samples[i].elapsed, std::max(0.0, (after - before) / dt)});
  }
  return out;
}

}  // namespace

std::string JobsPage::lifeCycle(const JobTable::Run& r) const {
  std::vector<JobTable::Record> start, allocation, end;
  // Reads the JOB group from its beginning, whatever page of records is being shown, and takes at
  // most kMaxPage of them.
  for (const JobTable::Record& record : view_.records(r, JobTable::Cursor(), JobsView::kMaxPage, "JOB").records) {
    // A name that is not in the map counts as an end record; that test comes first below, since
    // part may not be dereferenced then.
    const auto part = parts().find(record.name);
    (part == parts().end() ? end : part->second == Part::Start ? start : allocation).push_back(record);
  }
  std::string out = "<div><h2>Start</h2>\n" + (start.empty() ? std::string("<p>No start record.</p>\n")
                                                              : recordTable("start", start));
  out += "<h2>Allocation</h2>\n";
  // This part is made from the run's summary fields. Sorting the allocation records out above
  // keeps them from being listed under End. Each row needs its own figure: efficiency the CPUs,
  // the share of the request the memory.
  if (r.allocCpus <= 0 && r.allocMemKb <= 0) {
    out += "<p>Not recorded.</p>\n";
  } else {
    out += "<table id=\"allocation\">";
    if (r.allocCpus > 0) {
      out += "<tr><th>CPUs</th>" + cell(std::to_string(r.allocCpus), true) + "</tr><tr><th>CPU efficiency</th>" +
             cell(JobsView::cpuEfficiency(r), true) + "</tr>";
    }
    if (r.allocMemKb > 0) {
      out += "<tr><th>Memory</th>" + cell(kilobytes(r.allocMemKb), true) +
             "</tr><tr><th>Peak memory of request</th>" + cell(JobsView::memoryShare(r), true) + "</tr>";
    }
    out += "</table>\n";
  }
  return out + "</div>\n<div><h2>End</h2>\n" +
         (end.empty() ? std::string("<p>No end record yet.</p>\n") : recordTable("end", end)) + "</div>\n";
}

std::string JobsPage::usage(const JobTable::Run& r) const {
  const std::vector<JobsView::Sample> samples = view_.samples(r);
  // No samples at all means there is nothing to chart, so the section falls back to counters, and
  // to a plain sentence when there are none of those either.
  if (samples.empty()) {
    // A run that counts rather than samples (tarnmin): its counters.
    std::vector<JobTable::Record> counters;
    const JobsView::RecordPage page = view_.records(r, JobTable::Cursor(), JobsView::kMaxPage, "test");
    for (const JobTable::Record& record : page.records) {
      if (record.name == "counter") counters.push_back(record);
    }
    if (counters.empty()) return "<h2>Usage</h2>\n<p>No progress samples recorded.</p>\n";
    std::string out = "<h2>Counters</h2>\n<table id=\"counters\"><tr><th>Value</th><th>Time (UTC)</th></tr>\n";
    for (const JobTable::Record& c : counters) out += "<tr>" + cell(c.value, true) + cell(ServiceText::utc(c.time)) + "</tr>\n";
    out += "</table>\n";
    // A next page means that the group holds more records than the one page read here, so the
    // table may be incomplete.
    if (page.next.set) out += "<p>The first counters only: the records below hold them all.</p>\n";
    return out;
  }
  SvgChart::Chart cpu{"chart-cpu", "CPU in use", {"Elapsed time", kTime}, {"CPU", {{1, "cores"}}}, {}};
  // CPU seconds gained per second elapsed is the number of cores in use, so the rate needs no
  // scaling for its axis.
  cpu.series.push_back({"cpu", "#1f6fb4", rate(samples, [](const JobsView::Sample& s) { return s.cpuSeconds; })});
  SvgChart::Chart memory{"chart-memory", "Resident memory", {"Elapsed time", kTime},
                         {"Memory", {{1, "KiB"}, {1024, "MiB"}, {1048576, "GiB"}}}, {}};
  SvgChart::Series rss{"rss", "#2a8a3a", {}};
  bool io = false;
  for (const JobsView::Sample& s : samples) {
    // Memory is a level and not a counter, so it is plotted as read, without rate; samples that
    // lack it are left out.
    if (s.rssKb >= 0) rss.points.push_back({s.elapsed, static_cast<double>(s.rssKb)});
    // One sample with either figure is enough to draw the I/O chart; a run that recorded neither
    // gets no empty chart.
    io = io || s.ioReadKb >= 0 || s.ioWriteKb >= 0;
  }
  memory.series.push_back(std::move(rss));
  std::string out = "<h2>Usage over time</h2>\n<div id=\"charts\">\n" + SvgChart::svg(cpu) + SvgChart::svg(memory);
  if (io) {
    SvgChart::Chart rates{"chart-io", "I/O rate", {"Elapsed time", kTime},
                          {"I/O", {{1, "KiB/s"}, {1024, "MiB/s"}, {1048576, "GiB/s"}}}, {}};
    // Counters in KiB over seconds give KiB/s, the base unit of this axis. The cast keeps a
    // missing value negative, which rate needs to recognise it.
    rates.series.push_back({"read", "#b45f1f", rate(samples, [](const JobsView::Sample& s) {
                              return static_cast<double>(s.ioReadKb);
                            })});
    rates.series.push_back({"write", "#7a3fb4", rate(samples, [](const JobsView::Sample& s) {
                              return static_cast<double>(s.ioWriteKb);
                            })});
    out += SvgChart::svg(rates);
  }
  // The number is that of the samples read, not of the points drawn: a single sample is counted
  // here though the rate charts have no point for it.
  out += "</div>\n<p class=\"note\">" + std::to_string(samples.size()) +
         (samples.size() == 1 ? " sample" : " samples") +
         (samples.size() == JobsView::kMaxSamples ? " (the first ones only)" : "") +
         "; CPU in use is the CPU time between two samples over the time between them.</p>\n";
  return out;
}

}  // namespace telod
