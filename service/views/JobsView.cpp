/*
 * Turns request parameters into a JobTable query, reads runs and records through the table one
 * page at a time, and formats them as text cells, links or JSON. A request passes through parse,
 * then list or records, and then the formatters, which take the current time as an argument so
 * that one answer tells its states at one moment. Paging depends on the table handing back up to
 * one row more than the limit: turn drops that row and makes cursors from the rows at the page's
 * ends. The view holds no state of its own beyond the reference to the table.
 */
#include "views/JobsView.h"

#include <zaminfo/common/TextUtil.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>

#include "common/ServiceText.h"
#include "storage/JobRuns.h"
#include "views/TableDump.h"

namespace telod {

namespace {

using Sort = JobTable::Sort;

// The names the sort parameter accepts, without the leading "-". A new sort needs an entry here, a
// case in sortValue and one in RunSql::column, or its pages continue from the wrong place.
const std::map<std::string, Sort>& sorts() {
  static const std::map<std::string, Sort> kSorts{{"start", Sort::Start},
                                                  {"last", Sort::Last},
                                                  {"elapsed", Sort::Elapsed},
                                                  {"cpu", Sort::Cpu},
                                                  {"memory", Sort::Memory}};
  return kSorts;
}

// Reads "VALUE,ID", splitting at the last comma. For "12.5,42" the value is "12.5" and the id 42.
// The cursor is written to after both halves have been read, so a refused text leaves it as it
// was.
bool readCursor(const std::string& text, bool before, JobTable::Cursor& cursor) {
  const size_t comma = text.rfind(',');
  if (comma == std::string::npos) return false;
  double value = 0;
  long long id = 0;
  const std::string number = text.substr(0, comma);
  char* end = nullptr;
  value = std::strtod(number.c_str(), &end);
  // The number must be used up to its last character. strtod also reads "inf" and "nan", which
  // have no usable place in a sort order, so they are refused.
  if (number.empty() || end != number.c_str() + number.size() || !std::isfinite(value)) return false;
  if (!ServiceText::parseInteger(text.substr(comma + 1), id)) return false;
  cursor.set = true;
  cursor.before = before;
  // The text is kept rather than the parsed double, so the query compares with the digits the link
  // carried.
  cursor.value = number;
  cursor.id = id;
  return true;
}

// The value must come from the same column RunSql::column sorts by, Start meaning begin_t.
// Otherwise the next page would skip or repeat runs.
std::string sortValue(const JobTable::Run& r, Sort sort) {
  switch (sort) {
    case Sort::Last: return std::to_string(r.last);
    case Sort::Elapsed: return JobsView::number(r.elapsed);
    case Sort::Cpu: return JobsView::number(r.cpuSeconds);
    case Sort::Memory: return std::to_string(r.maxRssKb);
    case Sort::Start: break;
  }
  return std::to_string(r.start);
}

// Turns a page read backwards round and sets its cursors. rows: up to
// limit + 1 in reading order.
template <typename Row, typename Cursor>
void turn(std::vector<Row>& rows, size_t limit, const JobTable::Cursor& from, const Cursor& cursorOf,
          JobTable::Cursor& next, JobTable::Cursor& previous) {
  // The surplus row is the one farthest from the cursor, so it must go before the page is
  // reversed. With limit 2, a page before 6 may arrive as 5, 4, 3: 3 is dropped, the page becomes
  // 4, 5, and 3 proves that a previous page exists.
  const bool more = rows.size() > limit;
  if (more) rows.resize(limit);
  if (from.set && from.before) std::reverse(rows.begin(), rows.end());
  // An empty page has no row to make a cursor from, so both cursors stay unset and no links
  // follow.
  if (rows.empty()) return;
  // A page reached backwards was linked from the one after it, so a next page is taken to exist.
  // Reading forwards, the surplus row tells that, and having come by a cursor tells that there is
  // a previous page.
  const bool hasNext = from.set && from.before ? true : more;
  const bool hasPrevious = from.set && from.before ? more : from.set;
  if (hasNext) {
    next = cursorOf(rows.back());
    next.before = false;
  }
  if (hasPrevious) {
    previous = cursorOf(rows.front());
    previous.before = true;
  }
}

}  // namespace

// On failure the request may be partly filled, so callers must not use it after false. A repeated
// name overwrites the earlier value. An empty user, host or batch leaves that filter off, while an
// empty state is refused.
bool JobsView::parse(const QueryString::Params& params, long long now, Request& request,
                     std::string& error) {
  JobTable::Query& q = request.query;
  q.now = now;
  q.limit = kMaxPage;
  for (const auto& p : params) {
    const std::string& name = p.first;
    const std::string& value = p.second;
    bool cursor = false;
    if (name == "user") {
      q.filter.user = value;
    } else if (name == "host") {
      q.filter.host = value;
    } else if (name == "batch") {
      q.filter.batch = value;
    } else if (name == "state") {
      static const char* const kStates[] = {"running", "lost", "done", "failed", "signaled"};
      if (std::find(std::begin(kStates), std::end(kStates), value) == std::end(kStates)) {
        error = "state must be running, lost, done, failed or signaled: " + value;
        return false;
      }
      q.filter.state = value;
    } else if (name == "since" || name == "until") {
      long long t = 0;
      if (!ServiceText::parseTime(value, t)) {
        error = name + " must be epoch seconds or an ISO 8601 UTC time: " + value;
        return false;
      }
      (name == "since" ? q.filter.hasSince : q.filter.hasUntil) = true;
      (name == "since" ? q.filter.since : q.filter.until) = t;
    } else if (name == "sort") {
      // "-cpu" gives the name "cpu" and descending order; "-" alone leaves an empty name, which is
      // refused.
      const bool down = !value.empty() && value[0] == '-';
      auto found = sorts().find(down ? value.substr(1) : value);
      if (found == sorts().end()) {
        error = "sort must be start, last, elapsed, cpu or memory (- first: descending): " + value;
        return false;
      }
      q.sort = found->second;
      q.descending = down;
    } else if (name == "limit") {
      long long n = 0;
      // The range is checked while the number is still signed, as a negative one would turn into a
      // huge size_t.
      if (!ServiceText::parseInteger(value, n) || n < 1 || n > static_cast<long long>(kMaxPage)) {
        error = "limit must be 1 to " + std::to_string(kMaxPage) + ": " + value;
        return false;
      }
      q.limit = static_cast<size_t>(n);
    } else if (name == "after" || name == "before") {
      if (!readCursor(value, name == "before", q.cursor)) {
        error = name + " must be a page's cursor (VALUE,ID): " + value;
        return false;
      }
      cursor = true;
    } else {
      error = "unknown parameter: " + name;
      return false;
    }
    // Cursors are left out because link adds the one for its own direction. Everything else is
    // carried on, so the next page has the same filters, sort and limit.
    if (!cursor) request.kept.push_back(p);
  }
  return true;
}

JobsView::Page JobsView::list(const JobTable::Query& query) const {
  Page page;
  page.runs = table_.runs(query);
  turn(page.runs, query.limit, query.cursor,
       [&](const Run& r) {
         JobTable::Cursor c;
         c.set = true;
         c.value = sortValue(r, query.sort);
         c.id = r.id;
         return c;
       },
       page.next, page.previous);
  return page;
}

JobsView::RecordPage JobsView::records(const Run& run, const JobTable::Cursor& cursor,
                                       size_t limit, const std::string& group) const {
  RecordPage page;
  page.records = table_.records(run.id, cursor, limit, group);
  // The cursor is the pair (time, id) by which RunSql::records orders. The id separates records
  // that share a second.
  turn(page.records, limit, cursor,
       [](const Record& r) {
         JobTable::Cursor c;
         c.set = true;
         c.value = std::to_string(r.time);
         c.id = r.id;
         return c;
       },
       page.next, page.previous);
  return page;
}

std::vector<JobsView::Sample> JobsView::samples(const Run& run) const {
  // A sample's records share no name; their time stamps are whole seconds,
  // so two samples may share one (an interval under a second) and one may
  // straddle two: a repeated name, not the time, begins the next sample.
  // Each is read page by page, a bounded number of records in all.
  struct Values {
    bool user = false, sys = false, rss = false, elapsed = false, read = false, write = false;
    double cpuUser = 0, cpuSys = 0;
  };
  static const std::map<std::string, bool Values::*> kNames{
      {"CPU_USER", &Values::user},   {"CPU_SYS", &Values::sys},        {"RSS_KB", &Values::rss},
      {"ELAPSED", &Values::elapsed}, {"IO_READ_KB", &Values::read},    {"IO_WRITE_KB", &Values::write}};
  std::vector<Sample> out;
  Values seen;
  std::set<std::string> names;
  // Completes the newest sample once its records are in. Without ELAPSED it takes time minus
  // start; CPU time is the sum of what was seen, a missing half counting as 0, and stays -1 when
  // neither half was.
  auto finish = [&] {
    if (out.empty()) return;
    Sample& s = out.back();
    if (!seen.elapsed) s.elapsed = static_cast<double>(s.time - run.start);
    if (seen.user || seen.sys) s.cpuSeconds = seen.cpuUser + seen.cpuSys;
  };
  JobTable::Cursor cursor;
  const size_t page = 1000;
  // At most 2000 * 12 = 24000 records are read, which is 24 full pages.
  for (size_t read = 0; read < kMaxSamples * 12;) {
    std::vector<Record> records = table_.records(run.id, cursor, page, "PROGRESS");
    const bool more = records.size() > page;
    if (more) records.resize(page);
    for (const Record& r : records) {
      // The insert is also the test: it fails for a name already in the sample. CPU_USER, RSS_KB,
      // CPU_USER gives two samples, the second beginning at the third record. Names not in kNames
      // count here too.
      if (out.empty() || !names.insert(r.name).second) {
        // This must come before the size check, so that the last sample is complete when the limit
        // ends the read.
        finish();
        if (out.size() == kMaxSamples) return out;
        out.push_back(Sample());
        out.back().time = r.time;
        seen = Values();
        names = {r.name};
      }
      double v = 0;
      const auto found = kNames.find(r.name);
      // A value that cannot be read leaves its field as not recorded, though its name still counts
      // towards finding the next sample.
      if (found == kNames.end() || !JobRuns::number(r.value, v)) continue;
      seen.*(found->second) = true;
      Sample& s = out.back();
      if (r.name == "CPU_USER") seen.cpuUser = v;
      if (r.name == "CPU_SYS") seen.cpuSys = v;
      if (r.name == "ELAPSED") s.elapsed = v;
      if (r.name == "RSS_KB") s.rssKb = static_cast<long long>(v);
      if (r.name == "IO_READ_KB") s.ioReadKb = static_cast<long long>(v);
      if (r.name == "IO_WRITE_KB") s.ioWriteKb = static_cast<long long>(v);
    }
    read += records.size();
    if (!more) break;
    cursor.set = true;
    // The next page starts after the last record kept, not after the surplus one, which would
    // otherwise be lost.
    cursor.value = std::to_string(records.back().time);
    cursor.id = records.back().id;
  }
  finish();
  return out;
}

std::string JobsView::cursorText(const JobTable::Cursor& cursor) {
  return cursor.value + "," + std::to_string(cursor.id);
}

std::string JobsView::link(const QueryString::Params& kept, const char* cursorName,
                           const JobTable::Cursor& cursor) {
  std::string out;
  for (const auto& p : kept) out += (out.empty() ? "?" : "&") + zam::info::TextUtil::percentEncoded(p.first) + "=" + zam::info::TextUtil::percentEncoded(p.second);
  if (cursor.set) out += std::string(out.empty() ? "?" : "&") + cursorName + "=" + zam::info::TextUtil::percentEncoded(cursorText(cursor));
  return out;
}

// Whole numbers below 1e15 are exact in a double and print without a point: 12.0 gives "12".
// Others get 17 significant digits, enough to read back the same double, which a cursor needs to
// find its place again.
std::string JobsView::number(double value) {
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string JobsView::cpuEfficiency(const Run& r) {
  // Guards the division and tells unknown from zero: a negative CPU time means not recorded. 200
  // CPU seconds over 100 s on 4 CPUs give "50.0%".
  if (r.allocCpus <= 0 || r.elapsed <= 0 || r.cpuSeconds < 0) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * r.cpuSeconds / (r.elapsed * static_cast<double>(r.allocCpus)));
  return text;
}

std::string JobsView::memoryShare(const Run& r) {
  // A peak of 0 is a known value and gives "0.0%"; a negative one is not. 512 kB of 2048 kB
  // requested give "25.0%".
  if (r.allocMemKb <= 0 || r.maxRssKb < 0) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(r.maxRssKb) / static_cast<double>(r.allocMemKb));
  return text;
}

// Matched to cells by position, so a column added or moved here must be added or moved there too.
const std::vector<std::string>& JobsView::columns() {
  static const std::vector<std::string> kColumns{
      "KEY",     "JOB",     "USER",    "HOST",   "BATCH",  "START (UTC)", "LAST (UTC)", "ELAPSED",
      "STATE",   "RETURN",  "CPU",     "MAX RSS", "CPU EFF", "MEM/REQ"};
  return kColumns;
}

// Values are returned as stored, without escaping; print cleans them for a terminal or a
// tab-separated file. Unknown CPU time and memory become empty cells.
std::vector<std::string> JobsView::cells(const Run& r, long long now) {
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.0fs", r.elapsed);
  char cpu[32] = "";
  if (r.cpuSeconds >= 0) std::snprintf(cpu, sizeof cpu, "%.2fs", r.cpuSeconds);
  return {r.key,
          r.jobId,
          r.user,
          r.host,
          r.batch,
          ServiceText::utc(r.start),
          ServiceText::utc(r.last),
          elapsed,
          r.state(now),
          r.returnCode,
          cpu,
          r.maxRssKb >= 0 ? std::to_string(r.maxRssKb) + " kB" : std::string(),
          cpuEfficiency(r),
          memoryShare(r)};
}

std::string JobsView::jsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned long code = 0;
    const size_t length = ServiceText::utf8Sequence(text, i, code);
    if (length == 0 || code == 0) {
      out += "\\ufffd";
      // A bad byte is stepped over singly, so the loop moves on and valid text right after it is
      // kept.
      i += length == 0 ? 1 : length;
      continue;
    }
    if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code < 0x20 || code == 0x2028 || code == 0x2029) {
      const unsigned char units[] = {static_cast<unsigned char>(code >> 8),
                                     static_cast<unsigned char>(code & 0xFF)};
      out += "\\u";
      zam::info::TextUtil::appendHex(out, units, 2);
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out + "\"";
}

std::string JobsView::json(const Run& r, long long now) {
  // Both arguments are worked out before the choice, so the value must be printable even when
  // unknown. Zero CPU time is written as 0, but a zero interval or allocation as null.
  auto optional = [](bool known, const std::string& value) { return known ? value : std::string("null"); };
  auto time = [](long long t) { return jsonString(ServiceText::utc(t)); };
  return "{\"key\":" + jsonString(r.key) + ",\"site\":" + jsonString(r.site) +
         ",\"database\":" + jsonString(r.database) + ",\"jobId\":" + jsonString(r.jobId) +
         ",\"host\":" + jsonString(r.host) + ",\"user\":" + jsonString(r.user) +
         ",\"batchId\":" + jsonString(r.batch) + ",\"state\":" + jsonString(r.state(now)) +
         ",\"start\":" + time(r.start) + ",\"startEpoch\":" + std::to_string(r.start) +
         ",\"last\":" + time(r.last) + ",\"lastEpoch\":" + std::to_string(r.last) +
         ",\"elapsed\":" + number(r.elapsed) +
         ",\"returnCode\":" + optional(!r.returnCode.empty(), jsonString(r.returnCode)) +
         ",\"status\":" + optional(!r.status.empty(), jsonString(r.status)) +
         ",\"cpuSeconds\":" + optional(r.cpuSeconds >= 0, number(r.cpuSeconds)) +
         ",\"maxRssKb\":" + optional(r.maxRssKb >= 0, std::to_string(r.maxRssKb)) +
         ",\"intervalSeconds\":" + optional(r.intervalSeconds > 0, std::to_string(r.intervalSeconds)) +
         ",\"allocCpus\":" + optional(r.allocCpus > 0, std::to_string(r.allocCpus)) +
         ",\"allocMemKb\":" + optional(r.allocMemKb > 0, std::to_string(r.allocMemKb)) +
         ",\"records\":" + std::to_string(r.records) + "}";
}

// A missing group or value is null, which keeps it distinct from an empty string.
std::string JobsView::json(const Record& r) {
  return "{\"time\":" + jsonString(ServiceText::utc(r.time)) + ",\"epoch\":" + std::to_string(r.time) +
         ",\"group\":" + (r.hasGroup ? jsonString(r.group) : "null") + ",\"name\":" + jsonString(r.name) +
         ",\"value\":" + (r.hasValue ? jsonString(r.value) : "null") + "}";
}

void JobsView::print(const std::vector<Run>& runs, Format format, long long now, std::ostream& out) {
  if (format == Format::Json) {
    out << "{\"jobs\":[";
    for (size_t i = 0; i < runs.size(); ++i) out << (i ? ",\n" : "\n") << json(runs[i], now);
    // The next cursor is null because this output has no further page: it holds the runs it was
    // given. With no runs the array is empty.
    out << "],\"next\":null}\n";
    return;
  }
  std::vector<std::vector<std::string>> lines;
  lines.push_back(columns());
  for (const Run& r : runs) lines.push_back(cells(r, now));
  // Done before the formats part, since a tab or line end inside a value would break the columns
  // of a tab-separated line.
  for (auto& line : lines) {
    for (std::string& cell : line) cell = TableDump::printable(cell);
  }
  if (format == Format::Tsv) {
    for (const auto& line : lines) {
      for (size_t c = 0; c < line.size(); ++c) out << (c ? "\t" : "") << line[c];
      out << '\n';
    }
    return;
  }
  TableDump::aligned(lines, out);
}

}  // namespace telod
