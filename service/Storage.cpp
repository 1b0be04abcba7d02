/*
 * Chooses the database engine, learns the schema and checks values before they are written. The
 * form of the database string alone decides between PostgreSQL and SQLite. Whatever the engine,
 * the schema script is run on a scratch in-memory SQLite database, and the tables found there
 * become the schema. Inserts pass through one check of their text before the rows go on to be
 * stored.
 */
#include "Storage.h"

#include <fstream>
#include <sstream>

#include "PgPool.h"
#include "PostgresStorage.h"
#include "SqliteHandles.h"
#include "SqliteStorage.h"
#include "StorageError.h"
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

namespace {

// Well-formed UTF-8 without zero bytes: no overlong forms, no surrogates,
// nothing above U+10FFFF. Such text reads back alike from every engine and
// every client.
bool storableText(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    if (c == 0) return false;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t length;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // The second byte's range shrinks after four lead bytes: E0 80 would be overlong, ED A0
      // starts the surrogates at U+D800, F0 80 would be overlong, and F4 90 starts at U+110000.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Tested before p[1] is read, so a sequence cut off at the end is refused without reading past
    // it.
    if (static_cast<size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace

bool Storage::isPostgres(const std::string& database) { return PgPool::isConninfo(database); }

std::unique_ptr<Storage> Storage::open(const std::string& database, const std::string& schemaPath,
                                       ServiceLog* log) {
  if (isPostgres(database)) {
    return std::unique_ptr<Storage>(new PostgresStorage(database, schemaPath, log));
  }
  return std::unique_ptr<Storage>(new SqliteStorage(database, schemaPath));
}

// Hands the script's text back through script as well as returning the tables it defines.
TableSchema Storage::schemaFile(const std::string& schemaPath, std::string& script) {
  std::ifstream in(schemaPath, std::ios::binary);
  if (!in) throw storageError(MsgCat::MSG11, schemaPath);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw storageError(MsgCat::MSG11, schemaPath);
  script = text.str();

  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
  // Takes ownership before rc is looked at, since SQLite usually gives a handle even when opening
  // fails, and that handle must still be closed.
  SqliteDatabase scratch(opened);
  if (rc != SQLITE_OK) throw storageError(MsgCat::MSG24, ":memory:");
  char* error = nullptr;
  if (sqlite3_exec(scratch.get(), script.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before sqlite3_free releases it.
    const std::string detail = schemaPath + ": " + (error != nullptr ? error : "");
    sqlite3_free(error);
    throw storageError(MsgCat::MSG24, detail);
  }
  TableSchema schema = TableSchema::fromDatabase(scratch.get());
  // An empty script runs without error, so the lack of tables has to be caught here.
  if (schema.tables().empty()) throw storageError(MsgCat::MSG24, schemaPath + ": no tables");
  return schema;
}

void Storage::insert(const std::vector<Row>& rows) {
  // Every row is checked before the first is stored, so one bad value refuses the whole call.
  checkValues(rows);
  store(rows);
}

void Storage::checkValues(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.values.size(); ++i) {
      const SqlValue& value = row.values[i];
      // Null values are skipped; all other kinds, numbers included, are checked through their
      // text.
      if (value.kind != SqlValue::Kind::Null && !storableText(value.text)) {
        throw storageError(MsgCat::MSG19, "the value for " + row.table->name + "." +
                                              row.table->columns[i] +
                                              " holds a zero byte or is not UTF-8 text");
      }
    }
  }
}

}  // namespace telod
