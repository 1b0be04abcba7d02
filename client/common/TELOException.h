// The one exception type of the library.
//
// Carries a message, a type (the kind of failure), a source ("API" for
// failures the client finds, "Servlet" or what a servlet reported) and a
// recoverable flag. A cause is not kept as an object: its what() text is
// folded into the message once, after "\n   Caused by:\n   ", so what()
// shows the whole chain and chains nest without further work.
#pragma once

#include <zaminfo/common/Export.h>

#include <exception>
#include <string>

namespace zam {
namespace info {

class ZAMINFO_API TELOException : public std::exception {
 public:
  static const char* const CAUSE_SEPARATOR;  // "\n   Caused by:\n   "

  TELOException();
  explicit TELOException(std::string message);
  TELOException(std::string message, const TELOException* cause);
  explicit TELOException(const TELOException* cause);
  TELOException(std::string message, std::string type, std::string source, bool isRecoverable);
  TELOException(std::string message, const TELOException* cause, std::string type,
                std::string source, bool isRecoverable);
  TELOException(const TELOException&) = default;
  TELOException& operator=(const TELOException&) = default;
  ~TELOException() override;

  const char* what() const noexcept override;
  std::string getType() const { return type; }
  std::string getSource() const { return source; }
  bool isRecoverable() const { return recoverable; }

 private:
  static std::string chain(std::string message, const TELOException* cause);

  std::string message;
  bool recoverable = false;
  std::string type;
  std::string source;
};

}  // namespace info
}  // namespace zam
