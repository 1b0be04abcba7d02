#include "tarnrun/RecordSpool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <zaminfo/common/TextUtil.h>

namespace tarnrun {

using jobrecord::JobRecord;
using zam::info::TextUtil;

namespace {

constexpr int kVersion = 1;

std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string crcText(const std::string& text) {
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(text.data()),
                          static_cast<uInt>(text.size()));
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(crc & 0xffffffffUL));
  return hex;
}

// A field as it is written: bytes that would end a field or a line, and the
// escape itself, as %XX.
std::string escapeField(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '%') {
      TextUtil::appendPercentEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The reverse of escapeField; false for a "%" without two hexadecimal
// digits after it.
bool unescapeField(const std::string& text, std::string& out) {
  return TextUtil::percentDecode(text, out);
}

// Decimal digits only (no sign, no blanks), at most 19 of them, within
// int64_t.
bool readNumber(const std::string& text, int64_t& value) {
  return !text.empty() && text.size() <= 19 && TextUtil::leadingDigits(text, value) == text.size();
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Makes dir and its missing parents with mode 0700.
void makeDirectories(const std::string& dir) {
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      throw SpoolError(systemError("cannot make the spool directory", part));
    }
    if (slash == std::string::npos) break;
  }
  struct stat info;
  if (::stat(dir.c_str(), &info) != 0) throw SpoolError(systemError("cannot use", dir));
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    throw SpoolError(systemError("cannot use", dir));
  }
}

std::string randomSuffix() {
  unsigned char bytes[8];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SpoolError(std::string("cannot name a spool file: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

}  // namespace

RecordSpool::RecordSpool(std::string path, std::string dir)
    : path_(std::move(path)), dir_(std::move(dir)), directorySynced_(dir_.empty()) {}

RecordSpool::~RecordSpool() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<RecordSpool> RecordSpool::create(const std::string& dir, int64_t jobId) {
  makeDirectories(dir);
  for (int attempt = 0;; ++attempt) {
    const std::string path =
        dir + "/" + std::to_string(jobId) + "-" + randomSuffix() + ".spool";
    std::unique_ptr<RecordSpool> spool(new RecordSpool(path, dir));
    // O_EXCL and O_NOFOLLOW: never write through a name someone else put
    // there.
    const int fd = spool->fd_ = ::open(
        path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 8) continue;
      throw SpoolError(systemError("cannot create the spool file", path));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      throw SpoolError(systemError("cannot lock the spool file", path));
    }
    return spool;
  }
}

std::unique_ptr<RecordSpool> RecordSpool::open(const std::string& path) {
  // O_NONBLOCK: a FIFO or device put there under a spool file's name must
  // not hang the open; such a file is refused below.
  std::unique_ptr<RecordSpool> spool(new RecordSpool(path));
  const int fd = spool->fd_ =
      ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw SpoolError(systemError("cannot open the spool file", path));
  struct stat info;
  if (::fstat(fd, &info) != 0) throw SpoolError(systemError("cannot read the spool file", path));
  if (!S_ISREG(info.st_mode)) throw SpoolError("spool file " + path + " is not a regular file");
  // Records of another user would be published under this user's name.
  if (info.st_uid != ::geteuid()) {
    throw SpoolError("spool file " + path + " belongs to another user");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return nullptr;
    throw SpoolError(systemError("cannot lock the spool file", path));
  }
  return spool;
}

bool RecordSpool::isSpoolFileName(const std::string& name) {
  const std::string suffix = ".spool";
  if (name.size() <= suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string stem = name.substr(0, name.size() - suffix.size());
  const size_t dash = stem.find('-');
  if (dash == 0 || dash == std::string::npos || stem.size() - dash - 1 != 16) return false;
  for (size_t i = 0; i < stem.size(); ++i) {
    const char c = stem[i];
    const bool ok = i < dash ? (c >= '0' && c <= '9')
                             : i == dash || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

std::string RecordSpool::recordLine(uint64_t sequence, const JobRecord& record) {
  std::string line = std::to_string(kVersion) + "\tR\t" + std::to_string(sequence) + "\t" +
                     std::to_string(record.jobId) + "\t" + std::to_string(record.timeStamp) +
                     "\t" + escapeField(record.group) + "\t" + escapeField(record.name) + "\t" +
                     escapeField(record.value);
  return line + "\t" + crcText(line) + "\n";
}

std::string RecordSpool::siteLine(const jobrecord::Site& site) {
  const std::string line = std::to_string(kVersion) + "\tS\t" + escapeField(site.databaseHost) +
                           "\t" + escapeField(site.databaseName);
  return line + "\t" + crcText(line) + "\n";
}

std::string RecordSpool::acknowledgementLine(uint64_t sequence) {
  const std::string line = std::to_string(kVersion) + "\tA\t" + std::to_string(sequence);
  return line + "\t" + crcText(line) + "\n";
}

RecordSpool::Contents RecordSpool::parse(const std::string& text) {
  Contents contents;
  auto fail = [&contents](Verdict verdict, size_t line, const std::string& why) {
    contents.verdict = verdict;
    contents.reason = "line " + std::to_string(line) + ": " + why;
    contents.pending.clear();
    return contents;
  };
  // Acknowledged records are dropped as their acknowledgement is read;
  // pending stays in file order.
  size_t lineNumber = 0;
  size_t start = 0;
  // The site of the records that follow: the default until a site line.
  jobrecord::Site site;
  while (start < text.size()) {
    ++lineNumber;
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) return fail(Verdict::kDamaged, lineNumber, "torn line");
    const std::string line = text.substr(start, end - start);
    start = end + 1;

    const std::vector<std::string> fields = splitTabs(line);
    int64_t version = 0;
    if (!readNumber(fields[0], version)) return fail(Verdict::kDamaged, lineNumber, "no version");
    if (version > kVersion) {
      return fail(Verdict::kNewer, lineNumber, "version " + fields[0]);
    }
    if (version != kVersion || fields.size() < 3) {
      return fail(Verdict::kDamaged, lineNumber, "unknown line");
    }
    const size_t lastTab = line.rfind('\t');
    if (crcText(line.substr(0, lastTab)) != fields.back()) {
      return fail(Verdict::kDamaged, lineNumber, "bad checksum");
    }
    if (fields[1] == "S") {
      jobrecord::Site next;
      if (fields.size() != 5 || !unescapeField(fields[2], next.databaseHost) ||
          !unescapeField(fields[3], next.databaseName)) {
        return fail(Verdict::kDamaged, lineNumber, "bad site");
      }
      site = std::move(next);
      continue;
    }
    int64_t sequence = 0;
    if (!readNumber(fields[2], sequence) || sequence == 0) {
      return fail(Verdict::kDamaged, lineNumber, "bad sequence number");
    }
    if (fields[1] == "R" && fields.size() == 9) {
      SpooledRecord spooled;
      spooled.sequence = static_cast<uint64_t>(sequence);
      if (spooled.sequence <= contents.lastSequence ||
          !readNumber(fields[3], spooled.record.jobId) ||
          !readNumber(fields[4], spooled.record.timeStamp) ||
          !unescapeField(fields[5], spooled.record.group) ||
          !unescapeField(fields[6], spooled.record.name) ||
          !unescapeField(fields[7], spooled.record.value)) {
        return fail(Verdict::kDamaged, lineNumber, "bad record");
      }
      spooled.record.site = site;
      contents.lastSequence = spooled.sequence;
      contents.pending.push_back(std::move(spooled));
    } else if (fields[1] == "A" && fields.size() == 4) {
      size_t i = 0;
      while (i < contents.pending.size() &&
             contents.pending[i].sequence != static_cast<uint64_t>(sequence)) {
        ++i;
      }
      if (i == contents.pending.size()) {
        return fail(Verdict::kDamaged, lineNumber, "acknowledgement of no record");
      }
      contents.pending.erase(contents.pending.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      return fail(Verdict::kDamaged, lineNumber, "unknown line");
    }
  }
  return contents;
}

RecordSpool::Contents RecordSpool::read() {
  std::string text;
  if (::lseek(fd_, 0, SEEK_SET) < 0) throw SpoolError(systemError("cannot read", path_));
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SpoolError(systemError("cannot read", path_));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  Contents contents = parse(text);
  std::lock_guard<std::mutex> lock(mutex_);
  lastSequence_ = contents.lastSequence;
  unacknowledged_ = contents.pending.size();
  return contents;
}

void RecordSpool::writeLine(const std::string& line) {
  // One write per line when it can: a kill between two lines then leaves
  // whole lines only. A line that could not be written whole (a full disk)
  // is cut off again, so that the lines after it still read back.
  const off_t size = ::lseek(fd_, 0, SEEK_END);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string failure = systemError("cannot write", path_);
      if (size >= 0 && ::ftruncate(fd_, size) != 0) {
        // Nothing more to do: the torn line makes the file read as damaged.
      }
      throw SpoolError(failure);
    }
    done += static_cast<size_t>(n);
  }
}

uint64_t RecordSpool::append(const JobRecord& record) {
  return append(std::vector<JobRecord>{record});
}

uint64_t RecordSpool::append(const std::vector<JobRecord>& records) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The site line only where the site changes: a file of the default site
  // reads the same as before site lines existed.
  std::string lines;
  jobrecord::Site site = site_;
  uint64_t sequence = lastSequence_;
  for (const JobRecord& record : records) {
    if (record.site != site) lines += siteLine(record.site);
    site = record.site;
    lines += recordLine(++sequence, record);
  }
  writeLine(lines);
  ++appends_;
  site_ = std::move(site);
  const uint64_t first = lastSequence_ + 1;
  lastSequence_ = sequence;
  unacknowledged_ += records.size();
  return first;
}

void RecordSpool::acknowledge(uint64_t sequence) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Not synced: an acknowledgement lost with the machine only makes a
  // later flush send the record once more, which delivery at least once
  // allows; a sync here would cost the job one per record.
  writeLine(acknowledgementLine(sequence));
  if (unacknowledged_ > 0) --unacknowledged_;
}

void RecordSpool::sync() {
  uint64_t covered = 0;
  bool directory = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    covered = appends_;
    directory = !directorySynced_;
  }
  // Outside the lock: an append meanwhile is not held up by the disk, and
  // stays unsynced unless this sync covered it.
  if (::fdatasync(fd_) != 0) throw SpoolError(systemError("cannot sync", path_));
  if (directory) {
    // The new name itself must survive a crash of the machine.
    const int dirFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) throw SpoolError(systemError("cannot sync", dir_));
    const int synced = ::fsync(dirFd);
    const int error = errno;
    ::close(dirFd);
    errno = error;
    if (synced != 0) throw SpoolError(systemError("cannot sync", dir_));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  syncedAppends_ = std::max(syncedAppends_, covered);
  directorySynced_ = true;
}

bool RecordSpool::unsynced() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return appends_ > syncedAppends_;
}

size_t RecordSpool::unacknowledged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unacknowledged_;
}

void RecordSpool::remove() {
  if (::unlink(path_.c_str()) != 0) throw SpoolError(systemError("cannot remove", path_));
}

}  // namespace tarnrun
