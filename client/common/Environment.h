// The library's way of reading its environment variables.
//
// Before the first lookup of the process, unless TELO_PROPS is already set,
// the site's set-up scripts are run once by bash and the variables
// TELO_PROPS, GRID_PROXY_FILE, http_proxy, TRUSTFILE, TELO_TIMEOUT, no_proxy
// and NO_PROXY that they define are copied into the process environment,
// never overwriting a value already set.
#pragma once

#include <zaminfo/common/Export.h>

#include <semaphore.h>

#include <string>

#include <zaminfo/common/APILogging.h>

namespace zam {
namespace info {

class ZAMINFO_API Environment {
 public:
  static const APILogging cat;

  Environment() = delete;

  // The variable's value as the process environment holds it, or nullptr.
  static const char* getenv(const std::string& name);

  static void setupEnvironmentFromScripts();

  // A proxy setting as log lines show it: a "user:password@" before the host
  // becomes "***@", since http_proxy may carry credentials.
  static std::string withoutCredentials(const std::string& proxy);

 private:
  static bool environmentSetUp;
  static sem_t settingUpLock;
  static int semInitStatus;
};

}  // namespace info
}  // namespace zam
