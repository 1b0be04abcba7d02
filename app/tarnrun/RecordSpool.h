// A spool file of one job's records: tarnrun appends every record before it
// sends it, with one write that outlives tarnrun's death, and an
// acknowledgement line once the servlet took it, so a record is lost neither
// when the servlet is away nor when tarnrun is killed. A later start, or
// tarnrun --flush, delivers what was not acknowledged.
//
// The machine's crash is what a sync is for, and only records that wait need
// one: sync() writes the file (and, the first time, the directory's entry of
// its name) to the disk, which the publisher asks for once a record has
// waited for its acknowledgement a moment, at once after a failed delivery,
// and before records are left for later. A record acknowledged at once, the
// common case, costs no sync at all.
//
// The file is a series of lines, each "VERSION<TAB>KIND<TAB>fields...<TAB>CRC"
// where CRC is the CRC-32 (8 lower-case hex digits) of everything before the
// last tab. Version 1 knows three kinds:
//   1  R  SEQ  JOBID  TIMESTAMP  GROUP  NAME  VALUE  CRC   a record
//   1  A  SEQ  CRC                                         its acknowledgement
//   1  S  DBHOST  DBNAME  CRC                              the site of the
//                                                          records after it
// SEQ counts from 1 in the file; GROUP, NAME, VALUE, DBHOST and DBNAME have
// every byte below 0x20, 0x7f and "%" written as %XX. Records before any S
// line have the default site; an S line is written only where the site
// changes, so a file of the default site is one that readers without site
// lines take as well (and one with a site line they leave alone as
// damaged, never sending its records under the wrong site). A file with a line of a later version is
// from a newer format; any other line that does not read back (a bad
// checksum, a torn last line, an unknown kind, an acknowledgement of no
// record) makes the file damaged. Either way the file is reported and left
// as it is.
//
// Thread safety: append and acknowledge may be called from different
// threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobrecord/JobRecord.h"

namespace tarnrun {

// A spool file that could not be made, written or read; what() says which
// file and why.
class SpoolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SpooledRecord {
  uint64_t sequence = 0;
  jobrecord::JobRecord record;
};

class RecordSpool {
 public:
  // What reading a spool file found.
  enum class Verdict { kReadable, kDamaged, kNewer };
  struct Contents {
    Verdict verdict = Verdict::kReadable;
    // For kDamaged and kNewer: why, e.g. "line 3: bad checksum".
    std::string reason;
    // For kReadable: the records without acknowledgement, in file order.
    std::vector<SpooledRecord> pending;
    uint64_t lastSequence = 0;
  };

  // Creates a new spool file for the job in dir, named "JOBID-RANDOM.spool",
  // mode 0600 and locked for this process; dir and its missing parents are
  // made with mode 0700. The name reaches the disk with the first sync().
  // Throws SpoolError.
  static std::unique_ptr<RecordSpool> create(const std::string& dir, int64_t jobId);

  // Opens an existing spool file for delivery: a regular file of this user,
  // locked for this process. Returns nullptr without a word when another
  // process holds the file (a running job or flush). Throws SpoolError when
  // it cannot be opened or is not this user's.
  static std::unique_ptr<RecordSpool> open(const std::string& path);

  // Reads a spool file's text.
  static Contents parse(const std::string& text);

  // Whether name is what create() names a spool file.
  static bool isSpoolFileName(const std::string& name);

  ~RecordSpool();
  RecordSpool(const RecordSpool&) = delete;
  RecordSpool& operator=(const RecordSpool&) = delete;

  const std::string& path() const { return path_; }

  // The file as it stands (for a spool opened by open()). Throws SpoolError.
  Contents read();

  // Appends the record, unsynced; returns its sequence number. Throws
  // SpoolError.
  uint64_t append(const jobrecord::JobRecord& record);
  // Appends the records with one write, unsynced; returns the first's
  // sequence number (the others follow it). Throws SpoolError.
  uint64_t append(const std::vector<jobrecord::JobRecord>& records);
  // Writes the records appended so far to the disk: the file's data and,
  // the first time, the directory's entry of its name. Any thread; appends
  // meanwhile are not held up. Throws SpoolError.
  void sync();
  // Whether records were appended since the last sync() began.
  bool unsynced() const;
  // Appends the acknowledgement of the record sequence, unsynced.
  // Throws SpoolError.
  void acknowledge(uint64_t sequence);

  // The number of records appended (or found) and not acknowledged.
  size_t unacknowledged() const;

  // Removes the file (keeps the lock until destruction). Throws SpoolError.
  void remove();

  // The text of the lines, for tests and for append itself.
  static std::string recordLine(uint64_t sequence, const jobrecord::JobRecord& record);
  static std::string acknowledgementLine(uint64_t sequence);
  static std::string siteLine(const jobrecord::Site& site);

 private:
  // Without a file yet: the factories open it into fd_ once the spool
  // exists, so that the descriptor has an owner from its first moment.
  // dir, when given, is where create() made the file: its entry is synced
  // with the first sync().
  explicit RecordSpool(std::string path, std::string dir = "");
  // One write of the lines. REQUIRES: mutex_.
  void writeLine(const std::string& line);

  const std::string path_;
  const std::string dir_;
  int fd_ = -1;  // set once, by the factory
  mutable std::mutex mutex_;
  // REQUIRES: mutex_ for every field below.
  uint64_t lastSequence_ = 0;
  size_t unacknowledged_ = 0;
  jobrecord::Site site_;  // of the last record appended
  uint64_t appends_ = 0;       // appends of records so far
  uint64_t syncedAppends_ = 0; // of them, those a finished sync() covered
  bool directorySynced_ = false;
};

}  // namespace tarnrun
