#include "views/JobsPage.h"

#include <cctype>

#include <zaminfo/common/TextUtil.h>

#include "commands/QueryString.h"
#include "commands/ResponseWriter.h"
#include "common/ServiceText.h"

namespace telod {

namespace {

std::string html(const std::string& text) { return ResponseWriter::escape(text); }

// A link to a job's page: its id escaped for the path, then for HTML.
std::string jobLink(const std::string& jobId) {
  std::string path = "/jobs/";
  for (unsigned char c : jobId) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      path += static_cast<char>(c);
    } else {
      zam::info::TextUtil::appendPercentEscape(path, c);
    }
  }
  return "<a href=\"" + html(path) + "\">" + html(jobId) + "</a>";
}

std::string document(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"refresh\" content=\"5\">"
         "<title>" + html(title) + "</title>"
         "<style>body{font-family:sans-serif}table{border-collapse:collapse}"
         "td,th{border:1px solid #999;padding:2px 6px;text-align:left}"
         "td.n{text-align:right}</style></head>\n<body><h1>" + html(title) + "</h1>\n" + body +
         "</body></html>\n";
}

std::string cell(const std::string& text, bool number = false) {
  return std::string(number ? "<td class=\"n\">" : "<td>") + html(text) + "</td>";
}

}  // namespace

JobsPage::Page JobsPage::render(const std::string& path) const noexcept {
  Page page;
  try {
    if (path == "/jobs") {
      std::string rows;
      for (const JobsView::Job& job : view_.jobs()) {
        rows += "<tr>" + cell(job.host) + cell(job.database) + "<td>" + jobLink(job.jobId) +
                "</td>" + cell(job.user) + cell(ServiceText::utc(job.first)) +
                cell(ServiceText::utc(job.last)) +
                cell(std::to_string(job.last - job.first) + " s", true) +
                cell(std::to_string(job.counters), true) + cell(job.returnCode) +
                cell(job.status) + "</tr>\n";
      }
      page.html = document(
          "Jobs",
          "<table id=\"jobs\"><thead><tr><th>Host</th><th>Database</th><th>Job</th><th>User</th>"
          "<th>First record (UTC)</th><th>Last record (UTC)</th><th>Duration</th>"
          "<th>Counters</th><th>Return code</th><th>Status</th></tr></thead>\n<tbody>\n" +
              rows + "</tbody></table>\n");
      return page;
    }
    std::string jobId;
    if (!QueryString::decode(path.substr(6), jobId)) {
      page.found = false;
      page.error = "malformed job id";
      page.html = document("No such job", "<p><a href=\"/jobs\">All jobs</a></p>\n");
      return page;
    }
    const std::vector<JobsView::Record> records = view_.records(jobId);
    std::string rows;
    for (const JobsView::Record& record : records) {
      rows += "<tr>" + cell(record.host) + cell(record.database) + cell(record.group) +
              cell(record.name) + cell(record.value) + cell(ServiceText::utc(record.time)) +
              cell(std::to_string(record.time), true) + "</tr>\n";
    }
    if (records.empty()) {
      page.found = false;
      page.error = "no such job";
    }
    page.html = document(
        "Job " + jobId,
        "<p><a href=\"/jobs\">All jobs</a></p>\n<table id=\"records\"><thead><tr><th>Host</th>"
        "<th>Database</th><th>Group</th><th>Name</th><th>Value</th><th>Time (UTC)</th>"
        "<th>Epoch seconds</th></tr></thead>\n<tbody>\n" +
            rows + "</tbody></table>\n");
  } catch (const std::exception& e) {
    page = Page();
    page.found = false;
    page.unavailable = true;
    page.error = e.what();
    page.html = document("Jobs", "<p>The database cannot be read now.</p>\n");
  }
  return page;
}

}  // namespace telod
