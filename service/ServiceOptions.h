// telod's command line:
//   telod [--listen ADDRESS] [--port PORT] [--db FILE|CONNINFO] [--schema FILE]
//         [--threads N] [--tls-cert CHAIN --tls-key KEY [--tls-client-ca DIR]]
//   telod show DATABASE TABLE   (a SQLite path or a PostgreSQL conninfo)
#pragma once

#include <string>

namespace telod {

struct ServiceOptions {
  bool show = false;          // the `show` form
  std::string showDatabase;
  std::string showTable;

  std::string address = "127.0.0.1";
  int port = 8080;            // 0: any free port
  std::string database;       // empty: in memory; a SQLite path or a PostgreSQL conninfo
  std::string schema;         // empty: the schema shipped with the service
  int threads = 32;
  std::string tlsChain;
  std::string tlsKey;
  std::string tlsClientCaDir;

  // Fills options from argv; on a usage error returns false and sets error.
  static bool parse(int argc, char** argv, ServiceOptions& options, std::string& error);
  static const char* usage();
};

}  // namespace telod
