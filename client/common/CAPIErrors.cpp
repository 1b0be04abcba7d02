/*
 * Grows one string by an indented line per recorded error and copies it out on request for callers
 * that release memory with free.
 */
#include <zaminfo/common/CAPIErrors.h>

#include <cstdlib>
#include <cstring>

#include <zaminfo/common/APILogging.h>

namespace zam {
namespace info {

CAPIErrors::CAPIErrors(const APILogging& logger) : logger(&logger) {}

CAPIErrors& CAPIErrors::operator=(const CAPIErrors& other) {
  logger = other.logger;
  errors = other.errors;
  // The count travels with the text, so the next entry's indentation continues from the copied
  // list.
  errorCount = other.errorCount;
  return *this;
}

CAPIErrors::~CAPIErrors() = default;

void CAPIErrors::setCAPIError(const char* source, const char* message) {
  ++errorCount;
  errors.append(static_cast<size_t>(errorCount), '\t');
  // Appending a null char pointer to a std::string is undefined, so null becomes empty text.
  errors += source != nullptr ? source : "";
  errors += ':';
  errors += message != nullptr ? message : "";
  errors += '\n';
}

void CAPIErrors::clearCAPIErrors() {
  errors.clear();
  errorCount = 0;
}

char* CAPIErrors::getCAPIErrors() const {
  if (errors.empty()) return nullptr;
  // One extra byte holds the terminating zero, which memcpy takes from c_str().
  const size_t size = errors.size() + 1;
  char* buffer = static_cast<char*>(std::malloc(size));
  if (buffer == nullptr) return nullptr;
  logger->debug("Malloc'ed %d bytes\n", static_cast<int>(size));
  std::memcpy(buffer, errors.c_str(), size);
  return buffer;
}

}  // namespace info
}  // namespace zam
