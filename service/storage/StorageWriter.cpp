#include "storage/StorageWriter.h"

#include "common/Metrics.h"

namespace telod {

StorageWriter::StorageWriter(Storage& storage) : storage_(storage), thread_([this] { run(); }) {}

StorageWriter::~StorageWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

void StorageWriter::submit(std::vector<Storage::Row> rows, Done done) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Job{std::move(rows), std::move(done)});
    Metrics::process().writerQueued.add(1);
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
    Metrics::process().writerBatch(batch.size());
    writing_ = true;
    lock.unlock();
    if (commitHook_) commitHook_();
    write(batch);
    batch.clear();
    lock.lock();
    writing_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

void StorageWriter::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void StorageWriter::write(std::vector<Job>& batch) {
  std::exception_ptr together;
  if (batch.size() > 1) {
    // The rows move into one list and back should the batch fail: a
    // failed insert leaves them as they were.
    std::vector<Storage::Row> all;
    std::vector<size_t> ends;
    for (Job& job : batch) {
      all.insert(all.end(), std::make_move_iterator(job.rows.begin()),
                 std::make_move_iterator(job.rows.end()));
      ends.push_back(all.size());
    }
    try {
      storage_.insert(all);
    } catch (...) {
      together = std::current_exception();
    }
    if (!together) {
      for (Job& job : batch) job.done(nullptr);
      return;
    }
    size_t begin = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      std::move(all.begin() + begin, all.begin() + ends[i], batch[i].rows.begin());
      begin = ends[i];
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
