/*
 * Reduces what stat reports about a path to a small value that can be kept and compared later. A
 * caller takes now() first, then of(), then reads the file; afterwards settledAt() tells whether
 * equality with a later identity proves the copy current. A failed stat yields the default,
 * non-existing identity.
 */
#include <zaminfo/common/FileIdentity.h>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>

namespace zam {
namespace info {

namespace {

int64_t nanoseconds(const timespec& t) {
  // The seconds are widened before the multiplication, so the product is formed in 64 bits: 1 s
  // and 5 ns give 1000000005.
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

}  // namespace

FileIdentity FileIdentity::described(const struct ::stat& status) {
  FileIdentity identity;
  identity.exists_ = true;
  identity.device_ = status.st_dev;
  identity.inode_ = status.st_ino;
  identity.size_ = status.st_size;
  identity.modified_ = nanoseconds(status.st_mtim);
  identity.changed_ = nanoseconds(status.st_ctim);
  return identity;
}

FileIdentity FileIdentity::of(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? described(status) : FileIdentity();
}


int64_t FileIdentity::now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

// The later of the two times counts. A change at 8 s is settled for a copy taken at 10 s, the
// limit included; one at 8.5 s is not.
bool FileIdentity::settledAt(int64_t takenAt) const {
  if (!exists_) return true;
  // A time stamp in the future (a clock set back) settles nothing.
  return takenAt - std::max(modified_, changed_) >= kSettleNanoseconds;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  if (exists_ != other.exists_) return false;
  if (!exists_) return true;
  return device_ == other.device_ && inode_ == other.inode_ && size_ == other.size_ &&
         modified_ == other.modified_ && changed_ == other.changed_;
}

}  // namespace info
}  // namespace zam
