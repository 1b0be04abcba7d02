// telod's command line, read with getopt_long from a table of options (both
// "--port 8080" and "--port=8080", short forms for the common options):
//   telod [OPTIONS]                    serve (--db: a SQLite path or a PostgreSQL conninfo)
//   telod show DATABASE TABLE [--job ID] [--since TIME]
//   telod jobs DATABASE [--tsv | --json] [--user U] [--host H] [--state S] [--batch B]
//              [--since T] [--until T] [--sort [-]KEY] [--limit N]
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace telod {

struct ServiceOptions {
  enum class Mode { Serve, Show, Jobs, Vacuum, Help, Version };
  enum class LogLevel { Quiet, Info, Debug };

  Mode mode = Mode::Serve;

  // show and jobs
  std::string readDatabase;
  std::string showTable;
  std::string job;            // show --job: only this job's rows
  long long since = 0;        // show --since: epoch seconds; rows at or after
  bool hasSince = false;
  bool tsv = false;           // jobs --tsv
  bool json = false;          // jobs --json
  // jobs: the filters and sort as the pages' parameters (name, value)
  std::vector<std::pair<std::string, std::string>> jobFilters;
  int jobLimit = 0;           // jobs --limit: runs at most; 0: all

  // serve
  std::string address = "127.0.0.1";
  int port = 8080;            // 0: any free port
  std::string database;       // empty: in memory; a SQLite path or a PostgreSQL conninfo
  std::string schema;         // empty: the schema shipped with the service
  int threads = 0;            // event loops; 0: one per CPU telod may run on
  int maxConnections = 10000;
  int maxInstancesPerClient = 10000;
  int maxTerminationSeconds = 86400;
  std::string tlsChain;
  std::string tlsKey;
  std::string tlsClientCaDir;
  std::string tlsTicketKey;   // empty: tickets with a key of this process's own
  // Key-exchange groups in OpenSSL's list syntax ("X25519:P-384");
  // "system": as the machine's OpenSSL configuration says.
  std::string tlsGroups = "system";
  // Numeric addresses (IPv4 or IPv6) of balancers whose connections begin
  // with a PROXY protocol header (v1 or v2) naming the real client.
  std::vector<std::string> trustedProxies;
  LogLevel logLevel = LogLevel::Info;
  bool jobsPage = false;
  // Verified identities that see every run on the job pages (with
  // --tls-client-ca; every other identity sees its own).
  std::vector<std::string> jobsAdmins;
  // /metrics: served when metrics is set, on the service's port unless
  // metricsAddress is given (--metrics-listen, which sets metrics too).
  // --retention: days a run is kept after its last record arrived; 0: for ever.
  int retentionDays = 0;
  bool metrics = false;
  std::string metricsAddress;  // numeric; empty: the service's own listener
  int metricsPort = 0;         // 0: any free port

  // Fills options from argv. On a usage error returns false and sets error
  // to the message (without the program name); options is then partly
  // filled and not to be used.
  static bool parse(int argc, char** argv, ServiceOptions& options, std::string& error);
  static const char* usage();
};

}  // namespace telod
