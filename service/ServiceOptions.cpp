/*
 * Turns the command line into an options object, or into a false result with a message for the
 * first problem met. The show form is settled first and returns early; otherwise arguments are
 * read as option and value pairs, and the TLS options are checked together once all are known, so
 * their order is free. Options set before a failure stay set.
 */
#include "ServiceOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace telod {

namespace {

// strtol reports overflow only through errno, so that is cleared first. An empty text leaves end
// at its start, and 80x leaves it at the x; both are refused. The range is checked before
// narrowing to int, and value is untouched on failure.
bool number(const char* text, long low, long high, int& value) {
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
  value = static_cast<int>(parsed);
  return true;
}

}  // namespace

const char* ServiceOptions::usage() {
  return "usage: telod [--listen ADDRESS] [--port PORT] [--db FILE|postgresql://...] [--schema FILE]\n"
         "             [--threads N] [--tls-cert CHAIN --tls-key KEY [--tls-client-ca DIR]]\n"
         "       telod show DATABASE TABLE\n";
}

bool ServiceOptions::parse(int argc, char** argv, ServiceOptions& options, std::string& error) {
  if (argc >= 2 && std::strcmp(argv[1], "show") == 0) {
    if (argc != 4) {
      error = "show takes a database and a table";
      return false;
    }
    options.show = true;
    options.showDatabase = argv[2];
    options.showTable = argv[3];
    return true;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Comes before the name is looked at, so an unknown option in last place is reported as
    // missing its value.
    if (i + 1 >= argc) {
      error = "missing value after " + option;
      return false;
    }
    // Whatever follows is the value, even if it begins with dashes. A repeated option overwrites
    // the earlier one.
    const char* value = argv[++i];
    if (option == "--listen") {
      options.address = value;
    } else if (option == "--port") {
      if (!number(value, 0, 65535, options.port)) {
        error = "bad port: " + std::string(value);
        return false;
      }
    } else if (option == "--db") {
      options.database = value;
    } else if (option == "--schema") {
      options.schema = value;
    } else if (option == "--threads") {
      if (!number(value, 1, 1024, options.threads)) {
        error = "bad thread count: " + std::string(value);
        return false;
      }
    } else if (option == "--tls-cert") {
      options.tlsChain = value;
    } else if (option == "--tls-key") {
      options.tlsKey = value;
    } else if (option == "--tls-client-ca") {
      options.tlsClientCaDir = value;
    } else {
      error = "unknown option " + option;
      return false;
    }
  }
  if (options.tlsChain.empty() != options.tlsKey.empty()) {
    error = "--tls-cert and --tls-key go together";
    return false;
  }
  // Chain and key are both set or both empty by now, so testing the chain covers the key.
  if (!options.tlsClientCaDir.empty() && options.tlsChain.empty()) {
    error = "--tls-client-ca needs --tls-cert and --tls-key";
    return false;
  }
  return true;
}

}  // namespace telod
