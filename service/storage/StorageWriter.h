// Group commit of the insert commands' rows, led by the threads that submit
// them, so that no event loop ever waits for a commit another thread runs.
//
// A submitter that finds no commit in flight leads: it takes every command
// queued so far, its own included, stores them in one transaction (one
// Storage::insert of all their rows) and completes them, its own at once on
// its own thread. A submitter that finds a commit in flight queues its
// command and returns at once. When a commit ends with commands queued, its
// leader hands the next commit to the thread of the oldest of them (the
// Post given with it, which must wake that thread anyway to answer): that
// thread leads when it runs the task, or finds that a newer submitter has
// led already. So each command costs its thread at most one wake, and no
// leader commits twice in a row while its own clients wait. A command given
// without a Post is committed by the leader that finds it oldest, which
// then goes again.
//
// Should a batch fail, each command is stored again on its own, so a
// command that cannot be stored takes back only its own rows (all or none
// of each command). A command's completion runs on the thread that led its
// commit, once its rows are stored (error null) or refused (the storage's
// TELOException).
//
// At most one commit runs at a time: the storage (and its one SQLite
// connection) is used by one leader at a time.
//
// Thread-safe. The destructor stores what is queued (flush()).
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "storage/Storage.h"

namespace telod {

class StorageWriter {
 public:
  using Done = std::function<void(std::exception_ptr error)>;
  // Runs task later on the submitter's own thread, never before returning;
  // may throw (want of memory), and must then not run it. A task posted
  // while its command is queued must run unless flush() runs instead (a
  // stopped event loop).
  using Post = std::function<void(std::function<void()> task)>;

  explicit StorageWriter(Storage& storage);
  ~StorageWriter();
  StorageWriter(const StorageWriter&) = delete;
  StorageWriter& operator=(const StorageWriter&) = delete;

  // Queues a command's rows; leads their commit (done called before this
  // returns) when none is in flight. post: how to hand this thread a later
  // commit (null: none; see above).
  void submit(std::vector<Storage::Row> rows, Done done, Post post = nullptr);

  // Returns once every command submitted before it has completed; commits
  // on this thread what no other thread is committing (so a hand-off to a
  // thread that no longer runs its tasks still ends).
  void flush();

  // For tests only: run on the leader's thread inside each commit, with
  // the commit in flight and no lock held, before the rows are stored, so
  // that a test can submit beside a running commit. Set before the first
  // submit; null: none.
  void setCommitHook(std::function<void()> hook) { commitHook_ = std::move(hook); }

 private:
  struct Job {
    std::vector<Storage::Row> rows;
    Done done;
    Post post;
  };

  // Commits the queue as its leader until it is empty, or has been handed
  // to the thread of its oldest command.
  // REQUIRES: lock holds mutex_; !writing_; queue_ not empty.
  void lead(std::unique_lock<std::mutex>& lock);
  // A handed-over commit, on the thread it was handed to.
  void takeOver();
  void write(std::vector<Job>& batch);

  Storage& storage_;
  std::function<void()> commitHook_;
  std::mutex mutex_;
  std::vector<Job> queue_;  // guarded by mutex_
  bool writing_ = false;    // a commit is in flight; guarded by mutex_
  std::condition_variable idle_;
};

}  // namespace telod
