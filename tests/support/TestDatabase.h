// Reads a service database back in a test, through sqlite3's C API.
#pragma once

#include <string>
#include <vector>

namespace servicetest {

using Rows = std::vector<std::vector<std::string>>;

// Every row of the query's result, each value as text ("NULL" for null).
Rows query(const std::string& databasePath, const std::string& sql);

}  // namespace servicetest
