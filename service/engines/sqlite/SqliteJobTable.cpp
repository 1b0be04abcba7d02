#include "engines/sqlite/SqliteJobTable.h"

#include "storage/SqliteHandles.h"
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

std::vector<JobTable::Record> SqliteJobTable::read(const std::string& jobId) const {
  SqliteDatabase db = openReadOnly(path_);
  // Rows are only ever added to this table, so rowid is the order they were
  // stored in.
  SqliteStatement statement = prepareStatement(
      db.get(), std::string(kSelect) + (jobId.empty() ? " ORDER BY rowid"
                                                      : " WHERE tarnJobId = ?1 ORDER BY rowid"));
  if (!jobId.empty() &&
      sqlite3_bind_text(statement.get(), 1, jobId.data(), static_cast<int>(jobId.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    throw TELOException(MsgCat::MSG36 + sqlite3_errmsg(db.get()));
  }
  std::vector<Record> out;
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    sqlite3_stmt* s = statement.get();
    out.push_back(record([s](int column) { return columnText(s, column); },
                         sqlite3_column_type(s, 6) != SQLITE_NULL, sqlite3_column_int64(s, 6)));
  }
  if (rc != SQLITE_DONE) throw TELOException(MsgCat::MSG36 + sqlite3_errmsg(db.get()));
  return out;
}

}  // namespace telod
