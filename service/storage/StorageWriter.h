// The one thread that stores the rows of insert commands, so that no event
// loop ever waits for a commit.
//
// Commands queued while a transaction is being written are stored together
// in the next one: one Storage::insert of all their rows. Should that fail,
// each command is stored again on its own, so a command that cannot be
// stored takes back only its own rows (all or none of each command, as
// before). Each command's completion runs on the writer thread once its
// rows are stored (error null) or refused (the storage's TELOException).
//
// Thread-safe. The destructor stores what is queued, then stops.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/Storage.h"

namespace telod {

class StorageWriter {
 public:
  using Done = std::function<void(std::exception_ptr error)>;

  explicit StorageWriter(Storage& storage);
  ~StorageWriter();
  StorageWriter(const StorageWriter&) = delete;
  StorageWriter& operator=(const StorageWriter&) = delete;

  void submit(std::vector<Storage::Row> rows, Done done);

  // Returns once every job submitted before it has completed.
  void flush();

  // For tests only: run on the writer thread inside each commit, with the
  // commit in flight and no lock held, before the rows are stored, so that
  // a test can submit beside a running commit. Set before the first
  // submit; null: none.
  void setCommitHook(std::function<void()> hook) { commitHook_ = std::move(hook); }

 private:
  struct Job {
    std::vector<Storage::Row> rows;
    Done done;
  };

  void run();
  void write(std::vector<Job>& batch);

  Storage& storage_;
  std::function<void()> commitHook_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::vector<Job> queue_;  // guarded by mutex_
  bool waiting_ = false;    // the writer sleeps on queued_; guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  bool writing_ = false;    // a batch is being written; guarded by mutex_
  std::condition_variable idle_;
  std::thread thread_;
};

}  // namespace telod
