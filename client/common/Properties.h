// Key and value settings read from a properties file.
//
// Lines are "key = value" or "key: value"; blanks, tabs and line ends are
// dropped wherever they stand; a line holding "!" or "#" anywhere is a
// comment; a backslash escapes the next character, and one at the end of a
// line continues the line. A later line replaces an earlier value.
#pragma once

#include <zaminfo/common/Export.h>

#include <cstdio>
#include <map>
#include <string>

#include <zaminfo/common/APILogging.h>

namespace zam {
namespace info {

class ZAMINFO_API Properties {
 public:
  static const APILogging cat;

  // An empty name reads nothing (for derived readers with their own load).
  // Otherwise reads "$TELO_PROPS/<name>.props", or takes its entries from
  // the process's copy of that file while the file is unchanged: the same
  // device, inode, size, modification and status-change times as when the
  // copy was read, and that change at least two seconds before the read
  // (time stamps are coarse). So an edited file is seen by the next reader,
  // as if it were read every time. Safe from any thread.
  explicit Properties(const std::string& name);
  virtual ~Properties();

  // Adds the file's entries, replacing values of keys already present.
  // Returns the status of closing the file (0 when all went well).
  virtual int load(const std::string& path);

  // The value of key; throws "Invalid parameter propertyName <key>" when absent.
  std::string getProperty(const std::string& key) const;
  // The value of key, or defaultValue when absent. Never throws.
  std::string getProperty(const std::string& key, const std::string& defaultValue) const;
  bool present(const std::string& key) const;

  // Reads one logical line into *buffer (grown as needed; allocated with
  // malloc when *buffer is null, released by the caller with free). Returns
  // the length read, line feed included, 0 at the end of the file and -1
  // when the stream is in error or no buffer can be had.
  static long getLine(char** buffer, size_t* capacity, FILE* file);

 protected:
  std::map<std::string, std::string> entries;
};

}  // namespace info
}  // namespace zam
