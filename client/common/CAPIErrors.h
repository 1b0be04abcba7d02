// A list of error lines that several library objects carry.
//
// Entries are kept as indented text: the n-th entry since construction or
// the last clear is n TABs, the source, a colon, the message and a newline.
// Nothing in the library records into these lists; they are part of its
// interface and are copied and assigned with their owners.
#pragma once

#include <zaminfo/common/Export.h>

#include <string>

namespace zam {
namespace info {

class APILogging;

class ZAMINFO_API CAPIErrors {
 public:
  // The logger is the owner's class logger; it must outlive the list.
  explicit CAPIErrors(const APILogging& logger);
  CAPIErrors(const CAPIErrors&) = default;
  CAPIErrors& operator=(const CAPIErrors& other);
  virtual ~CAPIErrors();

  void setCAPIError(const char* source, const char* message);
  void clearCAPIErrors();

  // The whole list in a buffer from malloc, owned by the caller (free it);
  // a null pointer when the list is empty or the buffer cannot be had.
  char* getCAPIErrors() const;

 private:
  const APILogging* logger;
  std::string errors;
  int errorCount = 0;
};

}  // namespace info
}  // namespace zam
