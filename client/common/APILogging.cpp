#include <zaminfo/common/APILogging.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <strings.h>

namespace zam {
namespace info {

int APILogging::mode = 0;
bool APILogging::initialised = false;

namespace {

// Settle the level while the library is loaded, before main runs, even if no
// line is ever written before the program changes its environment.
const bool settledAtLoad = (APILogging::getInstance("APILogging"), true);

void writeLine(const char* level, const char* category, const char* message) {
  std::fprintf(stderr, "%s %s : %s\n", level, category, message);
}

void writeFormatted(const char* level, const char* category, const char* format, va_list args) {
  char buffer[1000];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  writeLine(level, category, buffer);
}

}  // namespace

void APILogging::settle() {
  // Read directly: Environment::getenv would run the site's set-up scripts.
  const char* value = std::getenv("TELO_API_LOGGING");
  if (value != nullptr && value[0] != '\0') {
    if (strncasecmp(value, "debug", 5) == 0) {
      mode = 3;
    } else if (strncasecmp(value, "info", 4) == 0) {
      mode = 2;
    } else {
      mode = 1;
    }
  }
  initialised = true;
}

int APILogging::level() {
  if (!initialised) settle();
  return mode;
}

const APILogging& APILogging::getInstance(const std::string& category) {
  if (!initialised) settle();
  // Never destroyed, so loggers stay valid during static destruction too.
  static auto* registry = new std::map<std::string, std::unique_ptr<APILogging>>();
  auto it = registry->find(category);
  if (it == registry->end()) {
    // The map key is stable, so the logger may point into it.
    it = registry->emplace(category, nullptr).first;
    it->second = std::make_unique<APILogging>(it->first.c_str());
  }
  return *it->second;
}

#define ZAM_LOG_FORMS(NAME, WORD, THRESHOLD)                         \
  void APILogging::NAME(const char* format, ...) const {             \
    if (level() <= THRESHOLD) return;                                \
    va_list args;                                                    \
    va_start(args, format);                                          \
    writeFormatted(WORD, category_, format, args);                   \
    va_end(args);                                                    \
  }                                                                  \
  void APILogging::NAME(const std::string& message) const {          \
    if (level() <= THRESHOLD) return;                                \
    writeLine(WORD, category_, message.c_str());                     \
  }

ZAM_LOG_FORMS(warn, "WARN", 0)
ZAM_LOG_FORMS(info, "INFO", 1)
ZAM_LOG_FORMS(debug, "DEBUG", 2)

#undef ZAM_LOG_FORMS

}  // namespace info
}  // namespace zam
