// Sends a job's records to the monitoring service from a thread of its own,
// so that a slow, silent or refusing servlet never holds up the job.
//
// publish() spools records (written, in the caller's thread) and queues
// them; the thread delivers queued records in order through one
// stream producer per job id, as many as one request carries in one insert
// command (a list of statements, which the servlet stores all or none), and
// acknowledges each in the spool once the servlet took the command. After a
// failed delivery the thread syncs the spool and waits for the next retry
// time (or the end) before it tries again; what stays unacknowledged stays in
// the spool. A second thread syncs the spool once a record has waited
// kSyncGrace for its acknowledgement, however long an exchange blocks: a
// crash of the machine can only lose records younger than that which the
// service had not taken yet, and records acknowledged sooner are never
// synced. Between the job's own records it delivers the spool files that
// earlier runs left in the spool directory, least recently changed first.
//
// finish() bounds the end: it waits for the rest to be delivered (the job's
// records first, then what earlier runs left), at most until a deadline,
// and stops at the first failure after it was called. A thread still blocked then is abandoned: the caller
// must end the process with _exit and never destroy the publisher.
//
// Every failure is passed to the report function as one line, from either
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobrecord/JobRecord.h"
#include "tarnrun/RecordSpool.h"

namespace tarnrun {

class RecordPublisher {
 public:
  using Report = std::function<void(const std::string& line)>;

  struct Settings {
    // The job's own spool, or nullptr when none could be made (records are
    // then only sent). Not owned; must outlive the publisher.
    RecordSpool* spool = nullptr;
    // Where the spool files of earlier runs are; empty: none are delivered.
    std::string spoolDirectory;
    // The termination interval asked for the job's producer instance.
    double terminationSeconds = 120;
    // The rest after a failed delivery before the next try.
    double retrySeconds = 60;
  };

  RecordPublisher(Settings settings, Report report);
  // REQUIRES: finish() returned true, or the thread was never started.
  ~RecordPublisher();
  RecordPublisher(const RecordPublisher&) = delete;
  RecordPublisher& operator=(const RecordPublisher&) = delete;

  // How long a spooled record may wait for its acknowledgement unsynced.
  static constexpr std::chrono::milliseconds kSyncGrace{250};

  // Starts the delivery thread (and the spool's syncing thread). Call once,
  // with the signals that the threads must not take blocked.
  void start();

  // Spools the record and queues it for delivery. Never blocks on the
  // servlet.
  void publish(const jobrecord::JobRecord& record);
  // The same for records made together (a run's start, a sample, its end):
  // spooled with one write.
  void publish(const std::vector<jobrecord::JobRecord>& records);

  // Waits until the job's records and the earlier spool files are
  // delivered (or a delivery has failed once more) and the producers are
  // closed, at most until deadline. True when the
  // thread has ended and is joined; false when it is abandoned.
  // stop is asked every few milliseconds; true gives up the wait early.
  bool finish(std::chrono::steady_clock::time_point deadline,
              const std::function<bool()>& stop = nullptr);

  // The termination interval in force for the job's producer instance,
  // in seconds, as the servlet last answered it (it may keep less than
  // asked); 0 until it has answered. Any thread.
  double terminationInForce() const { return inForce_.load(); }

  // The job's records not delivered yet.
  size_t undelivered() const;
  // Whether every earlier spool file found was delivered whole and removed.
  bool flushedAll() const;

 private:
  class JobProducer;
  struct Queued {
    uint64_t sequence;  // in the job's spool; 0 when it is not spooled
    jobrecord::JobRecord record;
  };

  void run();
  // The escaped statements of one insert command stay within this many
  // bytes, so that its request line (with the servlet's path, the
  // connection id and the method) stays well inside the 8 KiB that servers
  // commonly take. A record alone is sent however long: its value is cut
  // to 1000 bytes, at most 3000 escaped.
  static constexpr size_t kInsertBytes = 6000;
  // The records looked at for one command.
  static constexpr size_t kMaxBatchRecords = 64;

  // How many of records, from the first, go in one insert command: those
  // of the first's job and site, within kInsertBytes; at least one.
  static size_t insertBatch(const std::vector<const jobrecord::JobRecord*>& records);
  // Runs exchange; false, with the failure reported as that of the
  // record name (where says from which file), when it raises.
  bool attempt(const std::string& name, const std::string& where,
               const std::function<void()>& exchange);
  // Delivery of the records (one job's, one site's) in one insert command
  // through producer; false (reported) on failure, and then none of them
  // is stored.
  bool deliver(JobProducer& producer, const std::vector<const jobrecord::JobRecord*>& records,
               const std::string& where);
  // One step of delivering earlier spool files.
  void flushStep();
  // Syncs the job's spool when it holds unsynced records not acknowledged;
  // a failure is reported once. Any thread.
  void syncSpool();
  // The syncing thread: syncs the spool kSyncGrace after a publish unless
  // everything was acknowledged by then.
  void runSyncer();
  // Reports line unless *reported (a flag below) says it was: a spool's
  // failure is told once, however often it repeats. Takes mutex_.
  void reportOnce(bool* reported, const std::string& line);
  void listSpoolFiles();
  void failFlush(const std::string& line);
  // REQUIRES: mutex_.
  void stall();

  const Settings settings_;
  const Report report_;
  std::unique_ptr<JobProducer> jobProducer_;
  std::atomic<double> inForce_{0};
  // ending_, for the producer to read without the lock.
  std::atomic<bool> endingFlag_{false};
  std::unique_ptr<JobProducer> flushProducer_;

  // The earlier spool files; used by the thread only.
  bool listed_ = false;
  std::vector<std::string> spoolFiles_;
  size_t nextFile_ = 0;
  std::unique_ptr<RecordSpool> flushing_;
  std::vector<SpooledRecord> flushRecords_;
  size_t nextFlushRecord_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // REQUIRES: mutex_ for every field below.
  std::deque<Queued> queue_;
  bool stalled_ = false;       // the last delivery failed
  std::chrono::steady_clock::time_point retryAt_;
  bool ending_ = false;        // finish() was called
  bool done_ = false;          // the thread has closed its producers
  bool flushPending_ = false;  // earlier spool files may remain
  bool flushFailed_ = false;
  bool spoolReported_ = false;
  bool syncReported_ = false;
  // The syncer's: when the oldest unsynced publish is due a sync (none:
  // max()), and whether finish() ended its work.
  std::chrono::steady_clock::time_point syncDue_ = std::chrono::steady_clock::time_point::max();
  bool syncerStop_ = false;
  std::condition_variable syncerWake_;

  std::thread thread_;
  std::thread syncer_;
};

}  // namespace tarnrun
