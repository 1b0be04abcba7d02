#include "storage/StorageWriter.h"

#include "common/Metrics.h"

namespace telod {

StorageWriter::StorageWriter(Storage& storage) : storage_(storage) {}

StorageWriter::~StorageWriter() { flush(); }

void StorageWriter::submit(std::vector<Storage::Row> rows, Done done, Post post) {
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(Job{std::move(rows), std::move(done), std::move(post)});
  Metrics::process().writerQueued.add(1);
  // A commit in flight: its leader hands the queue on when it ends.
  if (writing_) return;
  lead(lock);
}

void StorageWriter::lead(std::unique_lock<std::mutex>& lock) {
  std::vector<Job> batch;
  for (;;) {
    batch.swap(queue_);
    Metrics::process().writerBatch(batch.size());
    writing_ = true;
    lock.unlock();
    try {
      if (commitHook_) commitHook_();
      write(batch);
    } catch (...) {
      // A completion that threw (want of memory): the commit is over all
      // the same, and what is queued is flush()'s.
      lock.lock();
      writing_ = false;
      idle_.notify_all();
      throw;
    }
    batch.clear();
    lock.lock();
    writing_ = false;
    // Wakes a flush() waiting for this commit: it leads what is left if
    // the thread it is handed to never runs the task.
    idle_.notify_all();
    if (queue_.empty()) return;
    // The commands queued meanwhile are the oldest thread's to commit: it
    // is woken for its answer anyway, and its own command is then answered
    // at once. The task may find that a newer submitter led meanwhile.
    Post& next = queue_.front().post;
    if (next) {
      try {
        next([this] { takeOver(); });
        return;
      } catch (...) {
        // Not handed over (no memory): this thread goes again.
      }
    }
  }
}

void StorageWriter::takeOver() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (writing_ || queue_.empty()) return;
  lead(lock);
}

void StorageWriter::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!writing_ && !queue_.empty()) lead(lock);
    if (!writing_ && queue_.empty()) return;
    // Another thread's commit: what it leaves queued, it hands over, or
    // this loop commits.
    idle_.wait(lock);
  }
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
