#include "tarnrun/RecordPublisher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>

#include <zaminfo/common/TELOException.h>
#include <zaminfo/producer/StreamProducer.h>
#include <zaminfo/producer/TimeInterval.h>

#include "jobrecord/JobRecordSite.h"
#include "tarnrun/OwnedDir.h"

namespace tarnrun {

using jobrecord::JobRecord;
using jobrecord::jobPredicate;
using jobrecord::jobRecordInsert;
using jobrecord::kTable;
using jobrecord::sqlLiteral;
using zam::info::StreamProducer;
using zam::info::TELOException;
using zam::info::TimeInterval;

namespace {

// An exception's text on one line: a chained cause's line breaks and
// indentation become one blank.
std::string oneLine(const std::string& text) {
  std::string line;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank) {
      if (c == ' ' || c == '\t') continue;
      line += ' ';
      blank = false;
    }
    line += c;
  }
  return line;
}

// What the library escapes in a parameter value: every byte but ".",
// digits and ASCII letters becomes "%XX".
size_t escapedLength(const std::string& text) {
  size_t length = 0;
  for (const unsigned char c : text) {
    const bool kept = c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                      (c >= 'A' && c <= 'Z');
    length += kept ? 1 : 3;
  }
  return length;
}

std::string insertOf(const JobRecord& record) {
  return jobRecordInsert(record.site, std::to_string(record.jobId), sqlLiteral(record.group),
                         sqlLiteral(record.name), sqlLiteral(record.value),
                         std::to_string(record.timeStamp));
}

}  // namespace

size_t RecordPublisher::insertBatch(const std::vector<const JobRecord*>& records) {
  if (records.empty()) return 0;
  size_t count = 0, length = 0;
  for (const JobRecord* record : records) {
    // One instance per job and site: a record of another starts the next
    // command.
    if (record->jobId != records[0]->jobId || record->site != records[0]->site) break;
    // "&insert=" and the escaped statement.
    const size_t more = 8 + escapedLength(insertOf(*record));
    if (count > 0 && length + more > kInsertBytes) break;
    length += more;
    ++count;
  }
  return count;
}

// The producer instance of one job id on the servlet: created, declared
// and configured when first needed, again after the servlet closed it.
class RecordPublisher::JobProducer {
 public:
  // inForce, when given, gets the termination interval the servlet keeps,
  // read back unless ending says the job's watch no longer needs it.
  JobProducer(double terminationSeconds, Report report, std::atomic<double>* inForce = nullptr,
              const std::atomic<bool>* ending = nullptr)
      : terminationSeconds_(terminationSeconds), report_(std::move(report)), inForce_(inForce),
        ending_(ending) {}

  // Makes the instance ready for the records of record's job and site:
  // created, declared and configured, unless it is already. Raises
  // TELOException.
  void prepare(const JobRecord& record) {
    const std::string jobId = std::to_string(record.jobId);
    // One instance per job: its declaration fixes the site and the job id.
    if (producer_ && (jobId_ != record.jobId || site_ != record.site)) producer_.reset();
    if (producer_) {
      // A producer that the servlet closed (an instance ended for
      // idleness, a restarted service) is replaced.
      try {
        producer_->checkIfConnected();
      } catch (const TELOException&) {
        producer_.reset();
      }
    }
    if (!producer_) {
      producer_ = std::make_unique<StreamProducer>();
      jobId_ = record.jobId;
      site_ = record.site;
      declared_ = false;
      configured_ = false;
    }
    if (!declared_) {
      producer_->declareTable(kTable, jobPredicate(record.site, jobId));
      declared_ = true;
    }
    if (!configured_) {
      // As tarnmin does: a servlet that refuses a setting still gets the
      // records.
      configured_ = true;
      try {
        producer_->setMinRetentionPeriod(TimeInterval(2.0));
        // The interval only keeps an idle instance alive between records:
        // one made once the job has ended is closed after its insert, and
        // the exchange is spared.
        if (!(ending_ != nullptr && ending_->load())) {
          producer_->setTerminationInterval(TimeInterval(terminationSeconds_));
        }
      } catch (const TELOException& failure) {
        report_("cannot configure the producer: " + oneLine(failure.what()));
      }
      // The interval in force paces the job's samples: read back after
      // the first insert, so that the records wait for one exchange less,
      // and not at all for a job that has ended by then.
      readBack_ = inForce_ != nullptr;
    }
  }

  // Inserts the records, all of one job and site, in one command: the
  // servlet stores all of them or none. Raises TELOException.
  void insert(const std::vector<const JobRecord*>& records) {
    prepare(*records.front());
    std::vector<std::string> statements;
    statements.reserve(records.size());
    for (const JobRecord* each : records) statements.push_back(insertOf(*each));
    producer_->insert(std::move(statements));
    if (readBack_ && !(ending_ != nullptr && ending_->load())) {
      readBack_ = false;
      try {
        inForce_->store(producer_->getTerminationInterval().getBySeconds());
      } catch (const TELOException& failure) {
        report_("cannot configure the producer: " + oneLine(failure.what()));
      }
    }
  }

 private:
  const double terminationSeconds_;
  const Report report_;
  std::atomic<double>* const inForce_;
  const std::atomic<bool>* const ending_;
  std::unique_ptr<StreamProducer> producer_;
  int64_t jobId_ = 0;
  jobrecord::Site site_;
  bool declared_ = false;
  bool configured_ = false;
  bool readBack_ = false;  // the interval in force is still to be read
};

RecordPublisher::RecordPublisher(Settings settings, Report report)
    : settings_(std::move(settings)), report_(std::move(report)) {
  flushPending_ = !settings_.spoolDirectory.empty();
}

RecordPublisher::~RecordPublisher() {
  // finish() joined the syncer with the delivery thread.
  if (thread_.joinable()) thread_.join();
}

void RecordPublisher::start() {
  thread_ = std::thread(&RecordPublisher::run, this);
  if (settings_.spool != nullptr) syncer_ = std::thread(&RecordPublisher::runSyncer, this);
}

void RecordPublisher::syncSpool() {
  RecordSpool* const spool = settings_.spool;
  if (spool == nullptr || spool->unacknowledged() == 0 || !spool->unsynced()) return;
  try {
    spool->sync();
  } catch (const SpoolError& failure) {
    reportOnce(&syncReported_,
               std::string(failure.what()) + "; records not delivered may be lost with the machine");
  }
}

void RecordPublisher::reportOnce(bool* reported, const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (*reported) return;
    *reported = true;
  }
  report_(line);
}

void RecordPublisher::runSyncer() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (syncerStop_) return;
    if (syncDue_ == std::chrono::steady_clock::time_point::max()) {
      syncerWake_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < syncDue_) {
      syncerWake_.wait_until(lock, syncDue_);
      continue;
    }
    // Records published from now on are due a sync of their own.
    syncDue_ = std::chrono::steady_clock::time_point::max();
    lock.unlock();
    syncSpool();
    lock.lock();
  }
}

void RecordPublisher::publish(const JobRecord& record) { publish(std::vector<JobRecord>{record}); }

void RecordPublisher::publish(const std::vector<JobRecord>& records) {
  uint64_t first = 0;
  if (settings_.spool != nullptr && !records.empty()) {
    try {
      first = settings_.spool->append(records);
    } catch (const SpoolError& failure) {
      reportOnce(&spoolReported_,
                 std::string(failure.what()) + "; records not delivered will be lost");
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < records.size(); ++i) {
    queue_.push_back({first == 0 ? 0 : first + i, records[i]});
  }
  changed_.notify_all();
  if (first != 0 && syncDue_ == std::chrono::steady_clock::time_point::max()) {
    syncDue_ = std::chrono::steady_clock::now() + kSyncGrace;
    syncerWake_.notify_all();
  }
}

bool RecordPublisher::finish(std::chrono::steady_clock::time_point deadline,
                             const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  ending_ = true;
  endingFlag_ = true;
  // One more try for what failed before: the servlet may be back.
  stalled_ = false;
  changed_.notify_all();
  for (;;) {
    const auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    if (changed_.wait_until(lock, std::min(deadline, slice), [this] { return done_; })) break;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (stop) {
      lock.unlock();
      const bool stopping = stop();
      lock.lock();
      if (stopping && !done_) return false;
    }
  }
  syncerStop_ = true;
  lock.unlock();
  syncerWake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (syncer_.joinable()) syncer_.join();
  return true;
}

size_t RecordPublisher::undelivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

bool RecordPublisher::flushedAll() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !flushPending_ && !flushFailed_;
}

bool RecordPublisher::attempt(const std::string& name, const std::string& where,
                              const std::function<void()>& exchange) {
  try {
    exchange();
    return true;
  } catch (const TELOException& failure) {
    report_("cannot publish " + name + where + ": " + oneLine(failure.what()));
  } catch (const std::exception& failure) {
    report_("cannot publish " + name + where + ": " + failure.what());
  }
  return false;
}

bool RecordPublisher::deliver(JobProducer& producer, const std::vector<const JobRecord*>& records,
                              const std::string& where) {
  // Those after the first wait behind it, as one record behind a failed
  // one always did: the first names the failure.
  return attempt(records.front()->name, where, [&] { producer.insert(records); });
}

void RecordPublisher::stall() {
  stalled_ = true;
  retryAt_ = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(settings_.retrySeconds));
}

void RecordPublisher::run() {
  jobProducer_ =
      std::make_unique<JobProducer>(settings_.terminationSeconds, report_, &inForce_, &endingFlag_);
  flushProducer_ = std::make_unique<JobProducer>(120.0, report_);
  for (;;) {
    enum { kJob, kFlush, kStop } step;
    Queued first{0, {}};
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (ending_) break;
        if (stalled_) {
          // After a failure the service gets a rest before the next try.
          if (std::chrono::steady_clock::now() < retryAt_) {
            changed_.wait_until(lock, retryAt_);
            continue;
          }
          stalled_ = false;
        }
        if (!queue_.empty() || flushPending_) break;
        changed_.wait(lock);
      }
      if (stalled_) {
        // Only an ending run gets here stalled: its last try failed.
        step = kStop;
      } else if (!queue_.empty()) {
        step = kJob;
        first = queue_.front();
      } else if (flushPending_) {
        step = kFlush;
      } else {
        step = kStop;
      }
    }
    if (step == kStop) break;
    if (step == kFlush) {
      flushStep();
      continue;
    }
    // The instance is made ready first: what the job queues meanwhile (its
    // end, for a short one) goes in the same command.
    bool delivered =
        attempt(first.record.name, "", [&] { jobProducer_->prepare(first.record); });
    // Whatever is queued then goes together, as far as one command takes
    // it: the records made together, and more when the thread fell behind.
    // A copy: publish() may add to the queue meanwhile.
    std::vector<Queued> front;
    if (delivered) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < queue_.size() && i < kMaxBatchRecords; ++i) {
        front.push_back(queue_[i]);
      }
    }
    std::vector<const JobRecord*> records;
    for (const Queued& queued : front) records.push_back(&queued.record);
    records.resize(insertBatch(records));
    if (delivered) delivered = deliver(*jobProducer_, records, "");
    if (delivered && settings_.spool != nullptr) {
      try {
        for (size_t i = 0; i < records.size(); ++i) {
          if (front[i].sequence != 0) settings_.spool->acknowledge(front[i].sequence);
        }
      } catch (const SpoolError& failure) {
        // Delivered all the same; a later flush may send them once more.
        report_(failure.what());
      }
    }
    // The service is away: what waits for it must survive the machine.
    if (!delivered) syncSpool();
    std::lock_guard<std::mutex> lock(mutex_);
    if (delivered) {
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(records.size()));
    } else {
      stall();
    }
  }
  // Closing the instances is part of the bounded end.
  jobProducer_.reset();
  flushing_.reset();
  flushProducer_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  changed_.notify_all();
}

void RecordPublisher::listSpoolFiles() {
  listed_ = true;
  OwnedDir dir(::opendir(settings_.spoolDirectory.c_str()));
  if (!dir) return;  // nothing spooled yet
  struct Found {
    struct timespec modified;
    std::string path;
  };
  std::vector<Found> found;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!RecordSpool::isSpoolFileName(entry->d_name)) continue;
    const std::string path = settings_.spoolDirectory + "/" + entry->d_name;
    if (settings_.spool != nullptr && path == settings_.spool->path()) continue;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) continue;
    found.push_back({info.st_mtim, path});
  }
  dir.reset();
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
    return a.path < b.path;
  });
  for (Found& f : found) spoolFiles_.push_back(std::move(f.path));
}

void RecordPublisher::failFlush(const std::string& line) {
  report_(line);
  std::lock_guard<std::mutex> lock(mutex_);
  flushFailed_ = true;
}

void RecordPublisher::flushStep() {
  if (!listed_) listSpoolFiles();
  if (!flushing_) {
    if (nextFile_ == spoolFiles_.size()) {
      flushProducer_ = std::make_unique<JobProducer>(120.0, report_);
      std::lock_guard<std::mutex> lock(mutex_);
      flushPending_ = false;
      return;
    }
    const std::string& path = spoolFiles_[nextFile_++];
    try {
      flushing_ = RecordSpool::open(path);
      if (!flushing_) return;  // another run holds it
      RecordSpool::Contents contents = flushing_->read();
      if (contents.verdict != RecordSpool::Verdict::kReadable) {
        const char* what = contents.verdict == RecordSpool::Verdict::kNewer
                               ? " is from a newer format ("
                               : " is damaged (";
        flushing_.reset();
        failFlush("spool file " + path + what + contents.reason + "); left alone");
        return;
      }
      flushRecords_ = std::move(contents.pending);
      nextFlushRecord_ = 0;
    } catch (const SpoolError& failure) {
      flushing_.reset();
      failFlush(std::string(failure.what()) + "; left alone");
      return;
    }
  }
  if (nextFlushRecord_ < flushRecords_.size()) {
    std::vector<const JobRecord*> records;
    for (size_t i = nextFlushRecord_; i < flushRecords_.size() && records.size() < kMaxBatchRecords;
         ++i) {
      records.push_back(&flushRecords_[i].record);
    }
    records.resize(insertBatch(records));
    if (!deliver(*flushProducer_, records, " from " + flushing_->path())) {
      std::lock_guard<std::mutex> lock(mutex_);
      stall();
      flushFailed_ = true;
      return;
    }
    const size_t first = nextFlushRecord_;
    nextFlushRecord_ += records.size();
    try {
      for (size_t i = first; i < nextFlushRecord_; ++i) {
        flushing_->acknowledge(flushRecords_[i].sequence);
      }
    } catch (const SpoolError& failure) {
      flushing_.reset();
      failFlush(failure.what());
      return;
    }
  }
  if (nextFlushRecord_ == flushRecords_.size()) {
    try {
      flushing_->remove();
    } catch (const SpoolError& failure) {
      failFlush(failure.what());
    }
    flushing_.reset();
  }
}

}  // namespace tarnrun
