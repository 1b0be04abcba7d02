/*
 * Turns argv into a ServiceOptions by walking one table of rules, which also supplies
 * getopt_long's own tables. parse() takes the form of the command from the first word, then looks
 * up the rule for each option getopt_long reports, checks that it goes with that form and lets it
 * store its value. Operands are read after the options, and the combinations that serving needs
 * are checked last, when the order of the options no longer matters. The first refusal puts its
 * message in error and ends the reading.
 */
#include "common/ServiceOptions.h"

#include <getopt.h>

#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include <zaminfo/common/TextUtil.h>

#include "common/ServiceText.h"

namespace telod {

namespace {

// The range is checked while the number is still a long long, so the narrowing to int loses
// nothing as long as low and high fit an int. On failure value keeps what it had: "70000" for the
// port is refused and leaves 8080 in place.
bool number(const char* text, long low, long high, int& value) {
  long long parsed = 0;
  if (!ServiceText::parseInteger(text, parsed) || parsed < low || parsed > high) return false;
  value = static_cast<int>(parsed);
  return true;
}

// Sets error and says the option's value was refused.
bool refuse(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

using Mode = ServiceOptions::Mode;
using LogLevel = ServiceOptions::LogLevel;

// The forms of the command an option goes with.
enum Forms : unsigned { kServe = 1, kShow = 2, kJobs = 4, kVacuum = 8, kAnyForm = 15 };

// Gives the single bit to test against a rule's forms. Modes other than the three named ones count
// as serving, which is why parse() passes the mode it saved before --help or --version could
// change it.
unsigned formOf(Mode mode) {
  return mode == Mode::Show ? kShow : mode == Mode::Jobs ? kJobs : mode == Mode::Vacuum ? kVacuum : kServe;
}

// A filter of `telod jobs`, kept as the parameter of the same name.
const char* const kJobFilters[] = {"user", "host", "state", "batch", "until", "sort"};
// Name is an index into kJobFilters. As a template parameter it makes each filter a plain function
// that fits OptionRule::apply, which has no room for an extra argument. The value is stored as
// given, without a check: --state done appends {"state", "done"}, and a repeated option appends a
// second pair.
template <int Name>
bool jobFilter(const char* value, ServiceOptions& options, std::string&) {
  options.jobFilters.emplace_back(kJobFilters[Name], value);
  return true;
}

// One option: its long name, its short one (0 for none), whether it takes a
// value, the forms it goes with, and what it does with the value (nullptr
// for an option without one): false, with error set, when it refuses it.
struct OptionRule {
  const char* name;
  char shortName;
  int argument;  // no_argument or required_argument
  // A set of Forms bits: --since has kShow | kJobs, which is 6, so it passes for jobs (6 & 4 is 4)
  // and fails for serving (6 & 1 is 0).
  unsigned forms;
  bool (*apply)(const char* value, ServiceOptions& options, std::string& error);
};

// An option is added here alone: the getopt tables, the lookup and the messages all follow from
// this array. The lambdas must capture nothing, or they would not convert to the plain function
// pointer in apply. Options that assign a field let the last occurrence win, while those that push
// to a list add up.
const OptionRule kRules[] = {
    {"listen", 'l', required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string&) {
       options.address = value;
       return true;
     }},
    {"port", 'p', required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string& error) {
       return number(value, 0, 65535, options.port) ||
              refuse(error, "bad port: " + std::string(value));
     }},
    {"db", 'd', required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string&) {
       options.database = value;
       return true;
     }},
    {"schema", 's', required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string&) {
       options.schema = value;
       return true;
     }},
    {"threads", 't', required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string& error) {
       return number(value, 1, 1024, options.threads) ||
              refuse(error, "bad thread count: " + std::string(value));
     }},
    {"max-connections", 0, required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string& error) {
       return number(value, 1, 1000000, options.maxConnections) ||
              refuse(error, "bad connection count: " + std::string(value));
     }},
    {"max-instances-per-client", 0, required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string& error) {
       return number(value, 1, 100000, options.maxInstancesPerClient) ||
              refuse(error, "bad instance count: " + std::string(value) + " (1 to 100000)");
     }},
    // Intervals travel as signed 32-bit milliseconds.
    {"max-termination-interval", 0, required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string& error) {
       // 2147483 seconds are 2147483000 ms, which still fits the signed 32-bit limit of
       // 2147483647; one second more would not.
       return number(value, 1, 2147483, options.maxTerminationSeconds) ||
              refuse(error, "bad termination interval: " + std::string(value) +
                                " (1 to 2147483 seconds)");
     }},
    {"tls-cert", 0, required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string&) {
       options.tlsChain = value;
       return true;
     }},
    {"tls-key", 0, required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string&) {
       options.tlsKey = value;
       return true;
     }},
    {"tls-client-ca", 0, required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string&) {
       options.tlsClientCaDir = value;
       return true;
     }},
    {"tls-groups", 0, required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string&) {
       options.tlsGroups = value;
       return true;
     }},
    {"tls-ticket-key", 0, required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string&) {
       options.tlsTicketKey = value;
       return true;
     }},
    {"trusted-proxy", 0, required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string& error) {
       // Numeric, as the front end compares it with peers.
       if (!zam::info::TextUtil::isAddressLiteral(value)) {
         return refuse(error, "bad trusted proxy address: " + std::string(value) +
                                  " (a numeric IPv4 or IPv6 address)");
       }
       options.trustedProxies.push_back(value);
       return true;
     }},
    {"log-level", 0, required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string& error) {
       static const struct {
         const char* name;
         LogLevel level;
       } kLevels[] = {{"quiet", LogLevel::Quiet}, {"info", LogLevel::Info},
                      {"debug", LogLevel::Debug}};
       // The match is exact and case-sensitive, so "Info" is refused.
       for (const auto& level : kLevels) {
         if (std::strcmp(value, level.name) == 0) {
           options.logLevel = level.level;
           return true;
         }
       }
       return refuse(error, "bad log level: " + std::string(value) + " (quiet, info or debug)");
     }},
    {"jobs-page", 0, no_argument, kServe,
     [](const char*, ServiceOptions& options, std::string&) {
       options.jobsPage = true;
       return true;
     }},
    {"jobs-admin", 0, required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string&) {
       options.jobsAdmins.push_back(value);
       return true;
     }},
    {"retention", 0, required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string& error) {
       return number(value, 1, 1000000, options.retentionDays) ||
              refuse(error, "bad retention (days, 1 to 1000000): " + std::string(value));
     }},
    {"metrics", 0, no_argument, kServe,
     [](const char*, ServiceOptions& options, std::string&) {
       options.metrics = true;
       return true;
     }},
    {"metrics-listen", 0, required_argument, kServe,
     [](const char* value, ServiceOptions& options, std::string& error) {
       // ADDRESS:PORT, an IPv6 address in brackets ("[::1]:9464").
       const std::string text = value;
       // The last colon separates the port, since an IPv6 address has colons of its own:
       // "[::1]:9464" splits into "[::1]" and "9464", and the brackets then come off. "::1:9464"
       // leaves "::1" without brackets, which is cleared below and so refused, because its end
       // could as well belong to the address.
       const size_t colon = text.rfind(':');
       std::string address = colon == std::string::npos ? "" : text.substr(0, colon);
       if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
         address = address.substr(1, address.size() - 2);
       } else if (address.find(':') != std::string::npos) {
         address.clear();  // an IPv6 address without its brackets
       }
       // The order of the tests matters: text without a colon has left address empty, so the first
       // test ends the condition before colon + 1 is computed from npos.
       if (address.empty() || !zam::info::TextUtil::isAddressLiteral(address) ||
           !number(text.c_str() + colon + 1, 0, 65535, options.metricsPort)) {
         return refuse(error, "bad metrics address: " + text +
                                  " (ADDRESS:PORT, a numeric address, IPv6 in brackets)");
       }
       // Naming a listener is enough to turn the metrics on; --metrics need not be given too.
       options.metrics = true;
       options.metricsAddress = address;
       return true;
     }},
    {"job", 'j', required_argument, kShow,
     [](const char* value, ServiceOptions& options, std::string&) {
       options.job = value;
       return true;
     }},
    {"since", 0, required_argument, kShow | kJobs,
     [](const char* value, ServiceOptions& options, std::string& error) {
       // The list reads it as the pages read the same parameter (JobsView).
       if (options.mode == Mode::Jobs) options.jobFilters.emplace_back("since", value);
       if (!ServiceText::parseTime(value, options.since)) {
         return refuse(error, "bad time: " + std::string(value) +
                                  " (ISO 8601 UTC such as 2026-12-18T10:00:00Z, or epoch seconds)");
       }
       // Needed beside since because 0 is a valid time, the start of 1970, as well as the field's
       // default.
       options.hasSince = true;
       return true;
     }},
    {"tsv", 0, no_argument, kJobs,
     [](const char*, ServiceOptions& options, std::string&) {
       options.tsv = true;
       return true;
     }},
    {"json", 0, no_argument, kJobs,
     [](const char*, ServiceOptions& options, std::string&) {
       options.json = true;
       return true;
     }},
    // The list's filters and sorting, read as the pages read the same
    // parameters (JobsView).
    {"user", 0, required_argument, kJobs, jobFilter<0>},
    {"host", 0, required_argument, kJobs, jobFilter<1>},
    {"state", 0, required_argument, kJobs, jobFilter<2>},
    {"batch", 0, required_argument, kJobs, jobFilter<3>},
    {"until", 0, required_argument, kJobs, jobFilter<4>},
    {"sort", 0, required_argument, kJobs, jobFilter<5>},
    {"limit", 0, required_argument, kJobs,
     [](const char* value, ServiceOptions& options, std::string& error) {
       // The upper bound is the largest 32-bit int. 0 is refused because jobLimit uses it for "no
       // limit".
       return number(value, 1, 2147483647, options.jobLimit) ||
              refuse(error, "bad limit: " + std::string(value));
     }},
    // Either ends the reading successfully, help before version, whatever
    // else the command line holds.
    {"help", 'h', no_argument, kAnyForm,
     [](const char*, ServiceOptions& options, std::string&) {
       // Help overwrites whatever mode stands, and version below yields to it, so "-h -V" and "-V
       // -h" both end in Help.
       options.mode = Mode::Help;
       return true;
     }},
    {"version", 'V', no_argument, kAnyForm,
     [](const char*, ServiceOptions& options, std::string&) {
       if (options.mode != Mode::Help) options.mode = Mode::Version;
       return true;
     }},
};

constexpr size_t kRuleCount = std::size(kRules);

// What getopt_long answers for rule i: its short name, or a number past
// every character for a long-only option.
int answerOf(size_t i) {
  // The index makes the number unique: --max-connections, at index 5, answers 1005, while -p
  // answers its own character. parse() gets the rule back from this number, so both directions
  // must go through this function.
  return kRules[i].shortName != 0 ? kRules[i].shortName : 1000 + static_cast<int>(i);
}

// The rule getopt_long answered with id; nullptr for none.
const OptionRule* ruleOf(int id) {
  for (size_t i = 0; i < kRuleCount; ++i) {
    if (answerOf(i) == id) return &kRules[i];
  }
  return nullptr;
}

// The option as the user wrote it, for messages.
std::string spelled(int id) {
  // A known option comes out under its long name even when its short one was typed: 'p' gives
  // "--port". An id without a rule is taken as a character, so 'x' gives "-x".
  if (const OptionRule* rule = ruleOf(id)) return std::string("--") + rule->name;
  return std::string("-") + static_cast<char>(id);
}

// getopt_long's view of the table.
struct GetoptTable {
  // Builds both of getopt_long's tables from kRules, so that they cannot drift apart. A short
  // option that takes a value gets a colon after it, which makes the finished string
  // ":l:p:d:s:t:j:hV".
  GetoptTable() {
    // ":": a missing value is answered ':', not '?'.
    shortOptions = ":";
    for (size_t i = 0; i < kRuleCount; ++i) {
      // The null third field is getopt_long's flag pointer: without one it returns the fourth
      // field, the answer, instead of storing it somewhere.
      longOptions[i] = {kRules[i].name, kRules[i].argument, nullptr, answerOf(i)};
      if (kRules[i].shortName == 0) continue;
      shortOptions += kRules[i].shortName;
      if (kRules[i].argument == required_argument) shortOptions += ':';
    }
    // getopt_long finds the end of the array by this all-zero entry, hence the extra element in
    // longOptions.
    longOptions[kRuleCount] = {nullptr, 0, nullptr, 0};
  }
  std::string shortOptions;
  option longOptions[kRuleCount + 1];
};

// The operands after the options: none to serve, a database and a table to
// show, a database for jobs.
bool readOperands(const std::vector<char*>& args, ServiceOptions& options, std::string& error) {
  // Counts on getopt_long having finished, with the operands moved behind the options and optind
  // at the first of them. The 1 taken off is the null at the end of args. For "telod show db t
  // --job 7" args holds six entries once "show" is gone, optind ends at 3, and 6 - 1 - 3 gives the
  // two operands.
  const size_t count = args.size() - 1 - static_cast<size_t>(optind);
  switch (options.mode) {
    case Mode::Show:
      if (count != 2) return refuse(error, "show takes a database and a table");
      options.readDatabase = args[optind];
      options.showTable = args[optind + 1];
      return true;
    case Mode::Jobs:
      if (count != 1) return refuse(error, "jobs takes a database");
      options.readDatabase = args[optind];
      return true;
    case Mode::Vacuum:
      if (count != 1) return refuse(error, "vacuum takes a database");
      options.readDatabase = args[optind];
      return true;
    // Serving ends up here; parse() returns before this call for help and version.
    default:
      if (count != 0) return refuse(error, "unexpected argument " + std::string(args[optind]));
      return true;
  }
}

// The options of serving that only go together.
bool checkServing(const ServiceOptions& options, std::string& error) {
  // Unequal emptiness means that exactly one of the two was given. Once this has passed, the
  // checks below need to look at tlsChain alone to know whether both are there.
  if (options.tlsChain.empty() != options.tlsKey.empty()) {
    return refuse(error, "--tls-cert and --tls-key go together");
  }
  if (!options.tlsClientCaDir.empty() && options.tlsChain.empty()) {
    return refuse(error, "--tls-client-ca needs --tls-cert and --tls-key");
  }
  if (!options.tlsTicketKey.empty() && options.tlsChain.empty()) {
    return refuse(error, "--tls-ticket-key needs --tls-cert and --tls-key");
  }
  // Compares with the field's default, so the test sees a changed value and not the option itself:
  // "--tls-groups system" passes without a certificate.
  if (options.tlsGroups != "system" && options.tlsChain.empty()) {
    return refuse(error, "--tls-groups needs --tls-cert and --tls-key");
  }
  if (!options.tlsTicketKey.empty() && !options.tlsClientCaDir.empty()) {
    return refuse(error, "--tls-ticket-key cannot be used with --tls-client-ca");
  }
  if (options.jobsPage && options.database.empty()) {
    return refuse(error, "--jobs-page needs --db (the page reads the database file)");
  }
  // Without client checking there is no identity to compare with.
  if (!options.jobsAdmins.empty() &&
      ((!options.jobsPage && !options.metrics) || options.tlsClientCaDir.empty())) {
    return refuse(error, "--jobs-admin needs --jobs-page or --metrics, and --tls-client-ca");
  }
  return true;
}

}  // namespace

// The defaults in parentheses are typed by hand and repeat the initialisers in ServiceOptions, as
// the option names repeat kRules; a change there has to be made here too. The result is a string
// literal, which the caller must not free.
const char* ServiceOptions::usage() {
  return "usage: telod [OPTIONS]\n"
         "       telod show DATABASE TABLE [--job ID] [--since TIME]\n"
         "       telod jobs DATABASE [--tsv | --json] [--user USER] [--host HOST] [--state STATE]\n"
         "                  [--batch ID] [--since TIME] [--until TIME] [--sort [-]KEY] [--limit N]\n"
         "       telod vacuum DATABASE\n"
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
         "      --tls-groups LIST       key-exchange groups, OpenSSL's list syntax such as\n"
         "                              X25519:P-384 (system: the machine's configuration)\n"
         "      --trusted-proxy ADDRESS a balancer at this numeric address starts each of its\n"
         "                              connections with a PROXY protocol header (v1 or v2)\n"
         "                              naming the client; repeatable (none)\n"
         "      --log-level LEVEL       quiet, info or debug (info)\n"
         "      --jobs-page             serve the read-only job pages at /jobs\n"
         "      --jobs-admin SUBJECT    with --tls-client-ca: this verified client sees every\n"
         "                              run and /metrics, others their own runs only;\n"
         "                              repeatable (none)\n"
         "      --retention DAYS        remove runs whose last record arrived more than DAYS\n"
         "                              ago, unless a producer asked to keep them longer\n"
         "                              (keep everything)\n"
         "      --metrics               serve the Prometheus metrics at /metrics\n"
         "      --metrics-listen ADDRESS:PORT\n"
         "                              serve them there instead, alone ([::1]:9464 for IPv6)\n"
         "  -h, --help                  this text\n"
         "  -V, --version               the version\n"
         "show: --job ID only that job's rows; --since TIME rows from TIME on\n"
         "      (ISO 8601 UTC such as 2026-12-18T10:00:00Z, or epoch seconds)\n"
         "jobs: one line per run; --tsv tab-separated, --json the API's JSON;\n"
         "      --state running, lost, done, failed or signaled; --since/--until on the start;\n"
         "      --sort start, last, elapsed, cpu or memory (-KEY: descending); --limit N runs\n";
}

// Expects options freshly constructed: the mode is read as Serve unless the first word sets
// another, and the lists are appended to, not cleared. getopt_long works through the globals
// optind, opterr, optopt and optarg, so two calls must not run at the same time.
bool ServiceOptions::parse(int argc, char** argv, ServiceOptions& options, std::string& error) {
  // The first word chooses the form of the command; the options follow.
  std::vector<char*> args(argv, argv + argc);
  if (argc >= 2 && std::strcmp(argv[1], "show") == 0) options.mode = Mode::Show;
  if (argc >= 2 && std::strcmp(argv[1], "jobs") == 0) options.mode = Mode::Jobs;
  if (argc >= 2 && std::strcmp(argv[1], "vacuum") == 0) options.mode = Mode::Vacuum;
  // The word goes so that getopt_long finds the program name followed directly by options and
  // operands, as it would when serving. Removing it from the copy leaves the caller's argv as it
  // was.
  if (options.mode != Mode::Serve) args.erase(args.begin() + 1);
  // argv arrays end in a null pointer. It is not an argument, so the count passed to getopt_long
  // below is size() - 1.
  args.push_back(nullptr);
  // Kept apart from options.mode, which --help and --version overwrite while later options still
  // have to be matched with the form: in "telod jobs -h --tsv", --tsv is still judged as an option
  // of jobs.
  const Mode form = options.mode;

  static const GetoptTable table;
  optind = 0;  // a full restart of getopt, so that parse can run again (tests)
  opterr = 0;  // the messages below instead of getopt's own
  for (;;) {
    int index = 0;
    // index is not used afterwards; the rule is found from the returned id, which works for short
    // and long spellings alike.
    const int id = getopt_long(static_cast<int>(args.size() - 1), args.data(),
                               table.shortOptions.c_str(), table.longOptions, &index);
    if (id == -1) break;
    // optopt holds the character of an unknown short option and is 0 for an unknown long one. In
    // the second case optind has already moved past the word, so "--prot" is quoted from
    // args[optind - 1].
    if (id == '?') {
      return refuse(error, "unknown option " +
                               std::string(optopt != 0 ? spelled(optopt) : args[optind - 1]));
    }
    if (id == ':') {
      return refuse(error, "missing value after " + (optopt != 0 ? spelled(optopt)
                                                                 : std::string(args[optind - 1])));
    }
    // Not null here: -1, '?' and ':' are dealt with above, and any other answer was put into the
    // tables by answerOf().
    const OptionRule* rule = ruleOf(id);
    if ((rule->forms & formOf(form)) == 0) {
      return refuse(error, spelled(id) + " does not go with this form of the command");
    }
    // optarg is null for an option without a value, and the rules for those options ignore it.
    if (!rule->apply(optarg, options, error)) return false;
  }
  // Comes before the operand check, so that "telod show --help" succeeds without a database and a
  // table.
  if (options.mode == Mode::Help || options.mode == Mode::Version) return true;
  if (!readOperands(args, options, error)) return false;
  return form != Mode::Serve || checkServing(options, error);
}

}  // namespace telod
