#include "common/ServiceOptions.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <cstring>
#include <vector>

#include "common/ServiceText.h"

namespace telod {

namespace {

// A numeric IPv4 or IPv6 address, as the front end compares it with peers.
bool numericAddress(const char* text) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, text, address) == 1 || ::inet_pton(AF_INET6, text, address) == 1;
}

bool number(const char* text, long low, long high, int& value) {
  long long parsed = 0;
  if (!ServiceText::parseInteger(text, parsed) || parsed < low || parsed > high) return false;
  value = static_cast<int>(parsed);
  return true;
}

enum OptionId {
  kListen = 'l',
  kPort = 'p',
  kDb = 'd',
  kSchema = 's',
  kThreads = 't',
  kHelp = 'h',
  kVersion = 'V',
  kJob = 'j',
  kMaxConnections = 1000,
  kMaxInstancesPerClient,
  kMaxTerminationInterval,
  kTlsCert,
  kTlsKey,
  kTlsClientCa,
  kTlsTicketKey,
  kTrustedProxy,
  kLogLevel,
  kJobsPage,
  kSince,
  kTsv,
  kJson,
  kUser,
  kHost,
  kState,
  kBatch,
  kUntil,
  kSort,
  kLimit,
};

const option kLongOptions[] = {
    {"listen", required_argument, nullptr, kListen},
    {"port", required_argument, nullptr, kPort},
    {"db", required_argument, nullptr, kDb},
    {"schema", required_argument, nullptr, kSchema},
    {"threads", required_argument, nullptr, kThreads},
    {"max-connections", required_argument, nullptr, kMaxConnections},
    {"max-instances-per-client", required_argument, nullptr, kMaxInstancesPerClient},
    {"max-termination-interval", required_argument, nullptr, kMaxTerminationInterval},
    {"tls-cert", required_argument, nullptr, kTlsCert},
    {"tls-key", required_argument, nullptr, kTlsKey},
    {"tls-client-ca", required_argument, nullptr, kTlsClientCa},
    {"tls-ticket-key", required_argument, nullptr, kTlsTicketKey},
    {"trusted-proxy", required_argument, nullptr, kTrustedProxy},
    {"log-level", required_argument, nullptr, kLogLevel},
    {"jobs-page", no_argument, nullptr, kJobsPage},
    {"job", required_argument, nullptr, kJob},
    {"since", required_argument, nullptr, kSince},
    {"tsv", no_argument, nullptr, kTsv},
    {"json", no_argument, nullptr, kJson},
    {"user", required_argument, nullptr, kUser},
    {"host", required_argument, nullptr, kHost},
    {"state", required_argument, nullptr, kState},
    {"batch", required_argument, nullptr, kBatch},
    {"until", required_argument, nullptr, kUntil},
    {"sort", required_argument, nullptr, kSort},
    {"limit", required_argument, nullptr, kLimit},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it, for messages.
std::string spelled(int id) {
  for (const option* o = kLongOptions; o->name != nullptr; ++o) {
    if (o->val == id) return std::string("--") + o->name;
  }
  return std::string("-") + static_cast<char>(id);
}

// Which options each form of the command takes.
bool allowed(ServiceOptions::Mode mode, int id) {
  switch (id) {
    case kHelp:
    case kVersion:
      return true;
    case kJob:
      return mode == ServiceOptions::Mode::Show;
    case kSince:
      return mode == ServiceOptions::Mode::Show || mode == ServiceOptions::Mode::Jobs;
    case kTsv:
    case kJson:
    case kUser:
    case kHost:
    case kState:
    case kBatch:
    case kUntil:
    case kSort:
    case kLimit:
      return mode == ServiceOptions::Mode::Jobs;
    default:
      return mode == ServiceOptions::Mode::Serve;
  }
}

}  // namespace

const char* ServiceOptions::usage() {
  return "usage: telod [OPTIONS]\n"
         "       telod show DATABASE TABLE [--job ID] [--since TIME]\n"
         "       telod jobs DATABASE [--tsv | --json] [--user USER] [--host HOST] [--state STATE]\n"
         "                  [--batch ID] [--since TIME] [--until TIME] [--sort [-]KEY] [--limit N]\n"
         "options:\n"
         "  -l, --listen ADDRESS        address to listen on (127.0.0.1)\n"
         "  -p, --port PORT             port to listen on, 0 for any free port (8080)\n"
         "  -d, --db DATABASE           SQLite file, or PostgreSQL as postgresql://USER@HOST:PORT/DB\n"
         "                              or a libpq keyword string (in memory when not given)\n"
         "  -s, --schema FILE           tables producers may use (the shipped tables.sql)\n"
         "  -t, --threads N             event loops (one per CPU telod may run on)\n"
         "      --max-connections N     open connections at most (10000)\n"
         "      --max-instances-per-client N\n"
         "                              live producer instances of one client at most (10000)\n"
         "      --max-termination-interval SECONDS\n"
         "                              longest termination interval kept (86400)\n"
         "      --tls-cert CHAIN        serve HTTPS with this PEM certificate chain\n"
         "      --tls-key KEY           and this PEM private key\n"
         "      --tls-client-ca DIR     demand client certificates verified against DIR\n"
         "      --tls-ticket-key FILE   TLS session tickets with the 80-byte key in FILE, shared\n"
         "                              by replicas (not with --tls-client-ca)\n"
         "      --trusted-proxy ADDRESS a balancer at this numeric address starts each of its\n"
         "                              connections with a PROXY protocol header (v1 or v2)\n"
         "                              naming the client; repeatable (none)\n"
         "      --log-level LEVEL       quiet, info or debug (info)\n"
         "      --jobs-page             serve the read-only job pages at /jobs\n"
         "  -h, --help                  this text\n"
         "  -V, --version               the version\n"
         "show: --job ID only that job's rows; --since TIME rows from TIME on\n"
         "      (ISO 8601 UTC such as 2026-12-18T10:00:00Z, or epoch seconds)\n"
         "jobs: one line per run; --tsv tab-separated, --json the API's JSON;\n"
         "      --state running, lost, done, failed or signaled; --since/--until on the start;\n"
         "      --sort start, last, elapsed, cpu or memory (-KEY: descending); --limit N runs\n";
}

bool ServiceOptions::parse(int argc, char** argv, ServiceOptions& options, std::string& error) {
  std::vector<char*> args(argv, argv + argc);
  size_t positionalWanted = 0;
  if (argc >= 2 && std::strcmp(argv[1], "show") == 0) {
    options.mode = Mode::Show;
    positionalWanted = 2;
  } else if (argc >= 2 && std::strcmp(argv[1], "jobs") == 0) {
    options.mode = Mode::Jobs;
    positionalWanted = 1;
  }
  if (options.mode != Mode::Serve) args.erase(args.begin() + 1);
  args.push_back(nullptr);

  const Mode form = options.mode;
  bool help = false;
  bool version = false;
  optind = 0;  // a full restart of getopt, so that parse can run again (tests)
  opterr = 0;  // the messages below instead of getopt's own
  for (;;) {
    int index = 0;
    const int id = getopt_long(static_cast<int>(args.size() - 1), args.data(),
                               ":l:p:d:s:t:j:hV", kLongOptions, &index);
    if (id == -1) break;
    if (id == '?') {
      error = "unknown option " + std::string(optopt != 0 ? spelled(optopt)
                                                          : args[optind - 1]);
      return false;
    }
    if (id == ':') {
      error = "missing value after " +
              (optopt != 0 ? spelled(optopt) : std::string(args[optind - 1]));
      return false;
    }
    if (!allowed(form, id)) {
      error = spelled(id) + " does not go with this form of the command";
      return false;
    }
    const char* value = optarg;
    switch (id) {
      case kHelp: help = true; break;
      case kVersion: version = true; break;
      case kListen: options.address = value; break;
      case kDb: options.database = value; break;
      case kSchema: options.schema = value; break;
      case kTlsCert: options.tlsChain = value; break;
      case kTlsKey: options.tlsKey = value; break;
      case kTlsClientCa: options.tlsClientCaDir = value; break;
      case kTlsTicketKey: options.tlsTicketKey = value; break;
      case kJobsPage: options.jobsPage = true; break;
      case kTsv: options.tsv = true; break;
      case kJson: options.json = true; break;
      case kUser:
      case kHost:
      case kState:
      case kBatch:
      case kUntil:
      case kSort:
        // Read as the pages read the same parameters (JobsView).
        options.jobFilters.emplace_back(spelled(id).substr(2), value);
        break;
      case kLimit:
        if (!number(value, 1, 2147483647, options.jobLimit)) {
          error = "bad limit: " + std::string(value);
          return false;
        }
        break;
      case kTrustedProxy:
        if (!numericAddress(value)) {
          error = "bad trusted proxy address: " + std::string(value) +
                  " (a numeric IPv4 or IPv6 address)";
          return false;
        }
        options.trustedProxies.push_back(value);
        break;
      case kJob: options.job = value; break;
      case kPort:
        if (!number(value, 0, 65535, options.port)) {
          error = "bad port: " + std::string(value);
          return false;
        }
        break;
      case kThreads:
        if (!number(value, 1, 1024, options.threads)) {
          error = "bad thread count: " + std::string(value);
          return false;
        }
        break;
      case kMaxConnections:
        if (!number(value, 1, 1000000, options.maxConnections)) {
          error = "bad connection count: " + std::string(value);
          return false;
        }
        break;
      case kMaxInstancesPerClient:
        if (!number(value, 1, 100000, options.maxInstancesPerClient)) {
          error = "bad instance count: " + std::string(value) + " (1 to 100000)";
          return false;
        }
        break;
      case kMaxTerminationInterval:
        // Intervals travel as signed 32-bit milliseconds.
        if (!number(value, 1, 2147483, options.maxTerminationSeconds)) {
          error = "bad termination interval: " + std::string(value) + " (1 to 2147483 seconds)";
          return false;
        }
        break;
      case kLogLevel:
        if (std::strcmp(value, "quiet") == 0) {
          options.logLevel = LogLevel::Quiet;
        } else if (std::strcmp(value, "info") == 0) {
          options.logLevel = LogLevel::Info;
        } else if (std::strcmp(value, "debug") == 0) {
          options.logLevel = LogLevel::Debug;
        } else {
          error = "bad log level: " + std::string(value) + " (quiet, info or debug)";
          return false;
        }
        break;
      case kSince:
        if (form == Mode::Jobs) options.jobFilters.emplace_back("since", value);
        if (!ServiceText::parseTime(value, options.since)) {
          error = "bad time: " + std::string(value) +
                  " (ISO 8601 UTC such as 2026-12-18T10:00:00Z, or epoch seconds)";
          return false;
        }
        options.hasSince = true;
        break;
    }
  }
  if (help) {
    options.mode = Mode::Help;
    return true;
  }
  if (version) {
    options.mode = Mode::Version;
    return true;
  }

  const size_t positional = args.size() - 1 - static_cast<size_t>(optind);
  if (form == Mode::Serve && positional != 0) {
    error = "unexpected argument " + std::string(args[optind]);
    return false;
  }
  if (form == Mode::Show) {
    if (positional != positionalWanted) {
      error = "show takes a database and a table";
      return false;
    }
    options.readDatabase = args[optind];
    options.showTable = args[optind + 1];
    return true;
  }
  if (form == Mode::Jobs) {
    if (positional != positionalWanted) {
      error = "jobs takes a database";
      return false;
    }
    options.readDatabase = args[optind];
    return true;
  }
  if (options.tlsChain.empty() != options.tlsKey.empty()) {
    error = "--tls-cert and --tls-key go together";
    return false;
  }
  if (!options.tlsClientCaDir.empty() && options.tlsChain.empty()) {
    error = "--tls-client-ca needs --tls-cert and --tls-key";
    return false;
  }
  if (!options.tlsTicketKey.empty() && options.tlsChain.empty()) {
    error = "--tls-ticket-key needs --tls-cert and --tls-key";
    return false;
  }
  if (!options.tlsTicketKey.empty() && !options.tlsClientCaDir.empty()) {
    error = "--tls-ticket-key cannot be used with --tls-client-ca";
    return false;
  }
  if (options.jobsPage && options.database.empty()) {
    error = "--jobs-page needs --db (the page reads the database file)";
    return false;
  }
  return true;
}

}  // namespace telod
