// A logger of one category, writing to standard error.
//
// The level of the whole process is settled once, from TELO_API_LOGGING, when
// the library is loaded: unset or empty writes nothing, a value beginning
// with "debug" (any case) writes WARN, INFO and DEBUG lines, one beginning
// with "info" writes WARN and INFO, any other value WARN alone. Changing the
// variable later has no effect.
//
// Every class of the library owns one logger, its static member `cat`. A
// logger is a constant-initialised object (its constructor is constexpr), so
// `cat` is usable from any static initialiser in any translation unit,
// whatever the order in which the units are initialised.
#pragma once

#include <zaminfo/common/Export.h>

#include <string>

namespace zam {
namespace info {

class ZAMINFO_API APILogging {
 public:
  // The category must outlive the logger; class loggers use a literal.
  constexpr explicit APILogging(const char* category) noexcept : category_(category) {}

  // A logger for any category, valid until the process ends. The same
  // category always yields the same logger.
  static const APILogging& getInstance(const std::string& category);

  // printf-style forms: the expansion is cut to 999 characters.
  void warn(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // String forms: the message is written whole and unchanged.
  void warn(const std::string& message) const;
  void info(const std::string& message) const;
  void debug(const std::string& message) const;

  bool warnEnabled() const { return level() > 0; }
  bool infoEnabled() const { return level() > 1; }
  bool debugEnabled() const { return level() > 2; }

  const char* category() const { return category_; }

 private:
  static int level();
  static void settle();

  const char* category_;

  // Plain zero-initialised statics: valid before any constructor has run.
  static int mode;
  static bool initialised;
};

}  // namespace info
}  // namespace zam
