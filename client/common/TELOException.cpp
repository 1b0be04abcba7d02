/*
 * Builds the exception's text completely at construction, so what() just hands out stored
 * characters. Constructors given a cause pass through chain(), which copies the cause's text; the
 * cause may be destroyed afterwards. Those without type and source leave both empty and the
 * failure not recoverable.
 */
#include <zaminfo/common/TELOException.h>

#include <utility>

namespace zam {
namespace info {

// A pointer to a literal needs no run-time initialisation, so exceptions can be chained even while
// static objects are being built.
const char* const TELOException::CAUSE_SEPARATOR = "\n   Caused by:\n   ";

// The separator is added for a null cause too: "A" then becomes "A" followed by the separator
// alone.
std::string TELOException::chain(std::string message, const TELOException* cause) {
  message += CAUSE_SEPARATOR;
  if (cause != nullptr) message += cause->what();
  return message;
}

TELOException::TELOException() = default;

TELOException::TELOException(std::string message) : message(std::move(message)) {}

TELOException::TELOException(std::string message, const TELOException* cause)
    : message(chain(std::move(message), cause)) {}

TELOException::TELOException(const TELOException* cause) : message(chain(std::string(), cause)) {}

TELOException::TELOException(std::string message, std::string type, std::string source,
                             bool isRecoverable)
    : message(std::move(message)),
      recoverable(isRecoverable),
      type(std::move(type)),
      source(std::move(source)) {}

TELOException::TELOException(std::string message, const TELOException* cause, std::string type,
                             std::string source, bool isRecoverable)
    : message(chain(std::move(message), cause)),
      recoverable(isRecoverable),
      type(std::move(type)),
      source(std::move(source)) {}

TELOException::~TELOException() = default;

// The pointer stays valid until this exception is assigned to or destroyed.
const char* TELOException::what() const noexcept { return message.c_str(); }

}  // namespace info
}  // namespace zam
