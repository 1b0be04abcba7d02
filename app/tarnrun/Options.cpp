/*
 * Turns argv into an Options value by way of one table, kRules, which pairs an option's name with
 * a function that checks and stores its value. read() builds getopt_long's table from it and
 * applies the matching rule as each option is met, so a later repeat overrides an earlier one. The
 * words left after the options become the command. Bad input ends the process in usageError(), so
 * the caller gets only options that passed these checks.
 */
#include "tarnrun/Options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <zaminfo/Version.h>

#include "tarnrun/BatchJob.h"

namespace tarnrun {

namespace {

const char kUsage[] =
    "Usage: tarnrun [OPTION]... [--] COMMAND [ARG]...\n"
    "       tarnrun --flush [--spool DIR] [--deadline SECONDS]\n"
    "Run COMMAND and publish its job records into the monitoring service.\n"
    "\n"
    "  --job-id ID         the job id of the records (default: the batch system's\n"
    "                      job id, else a new one, printed and passed on as\n"
    "                      TARN_JOB_ID)\n"
    "  --site-host HOST    the site database host of the records (default:\n"
    "                      tarnrunSiteHost in telo.props, else tarndb.example.org)\n"
    "  --database-name NAME  the producing database's name (default:\n"
    "                      tarnrunDatabaseName in telo.props, else\n"
    "                      tarnDummyProducer)\n"
    "  --interval SECONDS  time between progress records (default 60)\n"
    "  --deadline SECONDS  longest wait for the monitoring service at the end\n"
    "                      (default 10)\n"
    "  --spool DIR         where undelivered records are kept (default\n"
    "                      $XDG_STATE_HOME/tarnrun or ~/.local/state/tarnrun)\n"
    "  --flush             deliver the spooled records and exit\n"
    "  --no-args           do not publish the command's arguments (E_ARGS)\n"
    "  --kill-leftovers    end the processes the command leaves running (TERM,\n"
    "                      then KILL after 5 seconds)\n"
    "  --quiet             do not report monitoring failures\n"
    "  --help              show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "The exit status is COMMAND's, or 128 + N when a signal N ended it.\n";

// The checks below rely on this never returning: they go on to use the value right after the call,
// with no else branch.
[[noreturn]] void usageError(const std::string& line) {
  std::fprintf(stderr, "tarnrun: %s\nTry 'tarnrun --help' for more information.\n", line.c_str());
  std::exit(kUsageStatus);
}

// A number of seconds: finite, above zero unless zero is allowed, at most
// a year.
double readSeconds(const char* option, const char* text, bool zeroAllowed) {
  char* end = nullptr;
  // strtod sets errno only on failure, so an older error has to be cleared first; "1e999" then
  // shows up as ERANGE.
  errno = 0;
  const double value = std::strtod(text, &end);
  // end == text catches text without a number, and *end catches trailing text as in "10s". strtod
  // also reads "inf" and "nan", which isfinite turns away. Zero passes for --deadline but not for
  // --interval.
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0 ||
      (value == 0 && !zeroAllowed) || value > 365.0 * 24 * 3600) {
    usageError(std::string("invalid ") + option + " '" + text + "'");
  }
  return value;
}

// One option: its long name, whether it takes a value, and what it does
// with it (value is nullptr for an option without one).
struct OptionRule {
  const char* name;
  int argument;  // no_argument or required_argument
  void (*apply)(Options& options, const char* value);
};

const OptionRule kRules[] = {
    {"job-id", required_argument,
     [](Options& options, const char* value) {
       const std::string text = value;
       const int64_t id = BatchJobs::leadingId(text);
       // Writing the id back and comparing lets only its plain decimal form through: "007", "+7"
       // and "12abc" cannot equal the decimal text of any number.
       if (id <= 0 || std::to_string(id) != text) usageError("invalid --job-id '" + text + "'");
       options.jobId = id;
     }},
    {"interval", required_argument,
     [](Options& options, const char* value) {
       options.interval = readSeconds("--interval", value, false);
     }},
    {"deadline", required_argument,
     [](Options& options, const char* value) {
       options.deadline = readSeconds("--deadline", value, true);
     }},
    {"spool", required_argument,
     [](Options& options, const char* value) {
       if (*value == '\0') usageError("invalid --spool ''");
       options.spool = value;
     }},
    {"site-host", required_argument,
     [](Options& options, const char* value) {
       // An empty string in Options means that the option was not given, so an empty value could
       // not be told from that and is refused. The same holds for --database-name.
       if (*value == '\0') usageError("invalid --site-host ''");
       options.siteHost = value;
     }},
    {"database-name", required_argument,
     [](Options& options, const char* value) {
       if (*value == '\0') usageError("invalid --database-name ''");
       options.databaseName = value;
     }},
    {"kill-leftovers", no_argument,
     [](Options& options, const char*) { options.killLeftovers = true; }},
    {"flush", no_argument, [](Options& options, const char*) { options.flush = true; }},
    {"no-args", no_argument, [](Options& options, const char*) { options.noArgs = true; }},
    {"quiet", no_argument, [](Options& options, const char*) { options.quiet = true; }},
    {"help", no_argument,
     [](Options&, const char*) {
       std::fputs(kUsage, stdout);
       std::exit(0);
     }},
    {"version", no_argument,
     [](Options&, const char*) {
       std::printf("tarnrun %s\n", ZAMINFO_VERSION);
       std::exit(0);
     }},
};

constexpr size_t kRuleCount = std::size(kRules);

}  // namespace

Options Options::read(int argc, char** argv) {
  // getopt_long's view of the table: option i answers i + 1, so that no
  // answer is 0, '?' or ':'.
  option longOptions[kRuleCount + 1] = {};
  // The extra last element stays all zero, which getopt_long needs as the end of its table.
  for (size_t i = 0; i < kRuleCount; ++i) {
    longOptions[i] = {kRules[i].name, kRules[i].argument, nullptr, static_cast<int>(i + 1)};
  }
  Options options;
  // Silences getopt_long's own messages, as usageError() writes them here.
  opterr = 0;
  // "+": the first word that is not an option starts the command, whose own
  // options are left alone.
  for (;;) {
    // Kept from before the call, because getopt_long moves optind past the word that the messages
    // below have to quote.
    const int index = optind;
    // The colon in "+:" makes a missing value come back as ':' rather than '?', which gives it a
    // message of its own.
    const int c = getopt_long(argc, argv, "+:", longOptions, nullptr);
    if (c == -1) break;
    if (c == ':') usageError(std::string("option '") + argv[index] + "' needs a value");
    // An unknown option answers '?', 63, which lies above the rule count and ends here. ':' is 58
    // and would too, so it is tested first; the table must stay below 58 rules for the answers to
    // remain distinct.
    if (c < 1 || static_cast<size_t>(c) > kRuleCount) {
      usageError(std::string("unknown option '") + argv[index] + "'");
    }
    kRules[c - 1].apply(options, optarg);
  }
  if (options.flush && optind < argc) usageError("--flush takes no command");
  if (!options.flush && optind == argc) usageError("no command given");
  // argv ends with a null pointer, so the command's words do too, and with --flush command[0] is
  // that null pointer.
  options.command = argv + optind;
  return options;
}

}  // namespace tarnrun
