// Reads a client's INSERT statement:
//   INSERT INTO <table> [ ( <column>, ... ) ] VALUES ( <literal>, ... ) [;]
// Keywords in any case; literals are strings, numbers or NULL; nothing may
// follow the optional semicolon. The statement only yields names and values:
// the caller checks the names against the shipped schema and binds the
// values, so no text of the statement ever reaches the database as SQL.
#pragma once

#include <string>
#include <vector>

#include "storage/SqlValue.h"

namespace telod {

class InsertParser {
 public:
  struct Statement {
    std::string table;
    std::vector<std::string> columns;  // empty when the statement names none
    std::vector<SqlValue> values;
  };

  // False when the text is not an INSERT of that form.
  static bool parse(const std::string& text, Statement& statement);
};

}  // namespace telod
