// What a file is and when it last changed, to tell whether a copy read from
// it earlier still stands for it.
//
// Two identities are equal when the file is the same (device and inode) and
// neither its size nor its modification or status-change times (in
// nanoseconds) moved; a missing file has an identity too, equal to that of
// any other missing file at the same path. File times are coarse (a write
// may keep the time stamp of a write just before it), so equality proves
// nothing for a file that changed shortly before it was looked at: such a
// copy is "unsettled" and must be read again. Plain values; safe from any
// thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

struct stat;

namespace zam {
namespace info {

class FileIdentity {
 public:
  // A change this recent (seconds) is too close to trust equal time stamps.
  static constexpr int64_t kSettleNanoseconds = 2000000000;

  // The identity of the file at path now (stat, following links); a file
  // that cannot be examined is "missing".
  static FileIdentity of(const std::string& path);
  // The wall clock in nanoseconds, the clock of file time stamps.
  static int64_t now();

  bool exists() const { return exists_; }
  // Whether a copy taken at takenAt (now()) of the file as it is described
  // here can be trusted while the identity stays equal: its last change lies
  // at least kSettleNanoseconds before takenAt. A missing file is settled.
  bool settledAt(int64_t takenAt) const;

  bool operator==(const FileIdentity& other) const;
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }

 private:
  static FileIdentity described(const struct ::stat& status);

  bool exists_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t size_ = 0;
  int64_t modified_ = 0;  // ns since the epoch
  int64_t changed_ = 0;   // status change, ns since the epoch
};

}  // namespace info
}  // namespace zam
