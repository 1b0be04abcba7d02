/*
 * Gathers insert jobs from many threads and writes them on one thread, joining those that queued
 * up meanwhile into a single insert. Each job's callback runs on that thread with null or the
 * job's own error. The mutex guards the queue and flags but is not held while writing.
 */
#include "StorageWriter.h"

namespace telod {

// The thread may enter run() at once, so the members it uses must be constructed before thread_.
StorageWriter::StorageWriter(Storage& storage) : storage_(storage), thread_([this] { run(); }) {}

StorageWriter::~StorageWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  // Returns only after the jobs still queued have been written.
  thread_.join();
}

void StorageWriter::submit(std::vector<Storage::Row> rows, Done done) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Job{std::move(rows), std::move(done)});
    // A busy writer finds the job when its transaction ends: no signal.
    wake = waiting_;
  }
  if (wake) queued_.notify_one();
}

void StorageWriter::run() {
  std::vector<Job> batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      waiting_ = true;
      queued_.wait(lock);
      waiting_ = false;
    }
    if (queue_.empty()) return;  // stopping, and all is written
    batch.swap(queue_);
    // Set before unlocking, or flush() would take the emptied queue for finished work.
    writing_ = true;
    lock.unlock();
    write(batch);
    batch.clear();
    lock.lock();
    writing_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

// Must not be called from a callback: writing_ stays true until the callback returns, so it would
// wait forever.
void StorageWriter::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void StorageWriter::write(std::vector<Job>& batch) {
  std::exception_ptr together;
  if (batch.size() > 1) {
    std::vector<Storage::Row> all;
    // Rows are copied, not moved, because a failed batch needs them again: jobs of 2, 1 and 4 rows
    // go as 7, then singly if that throws.
    for (const Job& job : batch) all.insert(all.end(), job.rows.begin(), job.rows.end());
    try {
      storage_.insert(all);
    } catch (...) {
      together = std::current_exception();
    }
    if (!together) {
      for (Job& job : batch) job.done(nullptr);
      return;
    }
  }
  // One command alone, or the batch failed as a whole: each on its own.
  for (Job& job : batch) {
    std::exception_ptr error;
    try {
      storage_.insert(job.rows);
    } catch (...) {
      error = std::current_exception();
    }
    job.done(error);
  }
}

}  // namespace telod
