/*
 * Gathers log lines in one string under a mutex and lets a background thread carry them to
 * standard error. line() appends; run() and flush() swap the string out and write it after
 * releasing the lock, so a slow terminal holds up no caller of line(). The destructor stops and
 * joins the thread, then flushes what is left.
 */
#include "common/ServiceLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "common/ServiceText.h"

namespace telod {

namespace {

constexpr size_t kWriteAtOnce = 64 * 1024;

void writeAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to log to: the service goes on
    done += static_cast<size_t>(n);
  }
}

// Whether standard error is the stream systemd connected to the journal:
// JOURNAL_STREAM holds its "DEVICE:INODE". A redirected standard error
// (a file, a pipe) keeps the variable but not the identity.
bool standardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  uintmax_t device = 0;
  uintmax_t inode = 0;
  char extra = 0;
  // The trailing %c catches leftovers: "8:1234" converts two items, "8:1234x" three and is
  // refused.
  if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &extra) != 2) {
    return false;
  }
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return false;
  return static_cast<uintmax_t>(status.st_dev) == device &&
         static_cast<uintmax_t>(status.st_ino) == inode;
}

}  // namespace

// writer_ is declared last, so the mutex and stopping_ exist before run() starts using them.
ServiceLog::ServiceLog(Level level)
    : level_(level), journal_(standardErrorIsJournal()), writer_([this] { run(); }) {}

ServiceLog::~ServiceLog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  // Lines added during run()'s last write are still in pending_ here.
  flush();
}

void ServiceLog::line(const std::string& text, Priority priority) {
  std::string entry;
  if (journal_) {
    entry += '<';
    entry += static_cast<char>('0' + static_cast<int>(priority));
    entry += '>';
  }
  entry += ServiceText::nowForLog();
  entry += ' ';
  entry += text;
  entry += '\n';
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ += entry;
    wake = pending_.size() >= kWriteAtOnce;
  }
  if (wake) wake_.notify_one();
}

void ServiceLog::flush() {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out.swap(pending_);
  }
  writeAll(out);
}

void ServiceLog::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // No predicate: a timeout or a spurious wake-up just writes whatever has gathered, perhaps
    // nothing.
    wake_.wait_for(lock, std::chrono::milliseconds(100));
    std::string out;
    out.swap(pending_);
    lock.unlock();
    writeAll(out);
    lock.lock();
  }
}

}  // namespace telod
