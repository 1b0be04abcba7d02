// The tarnmin program, run as a child process against a scripted servlet.

#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <zaminfo/Version.h>
#include "support/ChildProcess.h"
#include "support/ScriptedServlet.h"
#include "support/TempDir.h"

namespace testsupport {
namespace {

// Standard output of a real run starts with this; --help and --version leave it out.
const std::string kBanner = "tarnmin - the TARN dummy producer\n\nversion v2_3\n\n";
const std::string kSiteHost = "tarndb.example.org";
const std::string kSeparator = "\n   Caused by:\n   ";

std::string tarnminPath() { return std::string(TARNMIN_BINARY_DIR) + "/app/tarnmin"; }

// One record as the servlet received it: the raw statement and its seven
// values with the SQL quoting undone.
struct Record {
  std::string statement;
  // Empty when the statement has another form, so tests check for seven before they index: 2 is
  // the job ID, 4 the name, 5 its value and 6 the time stamp.
  std::vector<std::string> values;
};

// Reads "INSERT into tarnJobExOutMessage VALUES ('v1',...,'v7');".
Record parseRecord(const std::string& statement) {
  Record record{statement, {}};
  const std::string head = "INSERT into tarnJobExOutMessage VALUES (";
  if (statement.compare(0, head.size(), head) != 0) return record;
  size_t i = head.size();
  while (i < statement.size() && statement[i] == '\'') {
    std::string value;
    for (++i; i < statement.size(); ++i) {
      // A doubled quote is one quote of the value and a lone one ends it: 'tarn''host' reads as
      // tarn'host.
      if (statement[i] == '\'') {
        if (i + 1 < statement.size() && statement[i + 1] == '\'') {
          value += '\'';
          ++i;
        } else {
          break;
        }
      } else {
        value += statement[i];
      }
    }
    record.values.push_back(value);
    ++i;  // the closing quote
    if (i < statement.size() && statement[i] == ',') ++i;
  }
  // What follows the last value must be exactly the statement's end; otherwise the values are
  // dropped, so that a nearly right statement fails the count of seven.
  if (statement.substr(i) != ");") record.values.clear();
  return record;
}

// The reverse of parseRecord's unquoting: tarn'host becomes 'tarn''host'.
std::string sqlQuoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// A record as the program must build it.
std::string expectedStatement(const std::vector<std::string>& values) {
  std::string out = "INSERT into tarnJobExOutMessage VALUES (";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + sqlQuoted(values[i]);
  return out + ");";
}

// Runs the program against a servlet held by the test. SetUp passes the servlet's address on
// through the properties and has createInstance answer with connection 4711; a test then sets
// further answers before it calls run, and afterwards reads what the servlet received. The servlet
// keeps its requests for the whole test, so a test with several runs counts from the end or from a
// noted start.
class TarnminRun : public ::testing::Test {
 protected:
  void SetUp() override {
    useTeloProps(dir, servlet.url());
    servlet.on("createInstance", resultSetXml({"connectionId"}, {{"4711"}}));
  }

  ChildResult run(const std::vector<std::string>& args, const std::string& program = tarnminPath(),
                  const std::vector<std::string>& extraEnv = {},
                  const ChildControl& control = ChildControl()) {
    std::vector<std::string> env = baseEnvironment();
    env.push_back("TELO_PROPS=" + dir.path());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    ChildResult result = runChild(program, args, env, control);
    // Under the sanitizers a report would otherwise pass for exit status 1.
    EXPECT_EQ(std::string::npos, result.err.find("Sanitizer")) << result.err;
    EXPECT_EQ(std::string::npos, result.err.find("runtime error")) << result.err;
    return result;
  }

  // The records received, in order.
  std::vector<Record> records() const {
    std::vector<Record> found;
    for (const ServletRequest& request : servlet.requests()) {
      if (request.command != "insert") continue;
      // A request may hold several statements. Refused ones are included, as the servlet notes a
      // request whatever it answers.
      for (const std::string& statement : request.values("insert")) {
        found.push_back(parseRecord(statement));
      }
    }
    return found;
  }

  // Makes the servlet refuse the record whose name column is name.
  void refuseRecord(const std::string& name, const std::string& message) {
    // Both strings are captured by value because the handler outlives this call. Quotes and commas
    // around name match a whole column, so T_ST would not match T_START; other records get an
    // empty result.
    servlet.on("insert", [name, message](const ServletRequest& request) {
      const auto statements = request.values("insert");
      if (!statements.empty() && statements[0].find(",'" + name + "',") != std::string::npos) {
        return exceptionXml(message, "InsertException", "Servlet");
      }
      return resultSetXml({}, {});
    });
  }

  void expectFailedRecord(const std::string& refused, const std::string& report,
                          const std::string& what, int inserts, bool closeSent);

  // commandsWith(2) is the four opening commands, two inserts and a close, seven in all.
  std::vector<std::string> commandsWith(int inserts, bool close = true) const {
    std::vector<std::string> c = {"createInstance", "declareTable", "setMinRetentionPeriod",
                                  "setTerminationInterval"};
    c.insert(c.end(), inserts, "insert");
    if (close) c.push_back("close");
    return c;
  }

  TempDir dir;
  ScriptedServlet servlet;
};

std::string hostName() {
  // One byte less than the zero-filled array is offered, so the name stays terminated even if it
  // is cut off.
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  return name;
}

// Two arguments: one tick and job 17. The test checks the requests' order and parameters first,
// then rebuilds the ten records with the time stamps taken from the run itself.
TEST_F(TarnminRun, ACompleteRunPublishesTheWholeJobThroughOneInstance) {
  // Run through a link whose name holds a quote: the path is published as
  // it stands.
  const std::string program = dir.path() + "/tarn'min";
  ASSERT_EQ(0, symlink(tarnminPath().c_str(), program.c_str()));
  // before and after enclose the run; the time stamps in the records must lie between them.
  const long before = static_cast<long>(std::time(nullptr));
  // With every debug line of the library on: they go to standard error only.
  const ChildResult result = run({"1", "17"}, program, {"TELO_API_LOGGING=debug"});
  const long after = static_cast<long>(std::time(nullptr));

  EXPECT_EQ(0, result.status);
  EXPECT_EQ(kBanner + "Waiting 2 seconds\n", result.out);
  EXPECT_NE(std::string::npos, result.err.find("DEBUG APIBase : "));

  const std::vector<ServletRequest> requests = servlet.requests();
  ASSERT_EQ(commandsWith(10), servlet.commands());
  // Before an instance exists the connection is 0; the requests after it must carry 4711 first.
  EXPECT_EQ("?connectionId=0&terminationInterval=1200000", requests[0].query());
  for (size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].target);
    ASSERT_FALSE(requests[i].parameters.empty());
    EXPECT_EQ("connectionId", requests[i].parameters[0].first);
    EXPECT_EQ("4711", requests[i].parameters[0].second);
  }
  // The job ID stands unquoted in the predicate, while the host and database names are quoted.
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                {"connectionId", "4711"},
                {"tableName", "tarnJobExOutMessage"},
                {"predicate", "WHERE (tarnDatabaseHost='" + kSiteHost +
                                  "' AND tarnDatabaseName='tarnDummyProducer' AND tarnJobId=17)"}}),
            requests[1].parameters);
  EXPECT_EQ((std::vector<std::string>{"2000"}), requests[2].values("minRetentionPeriod"));
  EXPECT_EQ((std::vector<std::string>{"120000"}), requests[3].values("terminationInterval"));
  for (size_t i = 4; i < 14; ++i) EXPECT_EQ(2u, requests[i].parameters.size());

  const std::vector<Record> published = records();
  ASSERT_EQ(10u, published.size());
  // The time values can't be known in advance, so they are read from the fourth and ninth records;
  // a malformed record gives an empty string instead of an index past the end.
  const std::string tStart = published[3].values.size() == 7 ? published[3].values[5] : "";
  const std::string tStat = published[8].values.size() == 7 ? published[8].values[6] : "";
  // Four start records, a comment, one counter for the single tick, a comment and three final
  // records. T_STOP's value must equal the time stamp column of the T_STAT record.
  const std::vector<std::vector<std::string>> expected = {
      {"JOB", "E_HOST", hostName()},
      {"JOB", "E_USR", "ExecUser"},
      {"JOB", "E_PATH", program},
      {"JOB", "T_START", tStart},
      {"test", "comment", "I've started..."},
      {"test", "counter", "0"},
      {"test", "comment", "... so I'll finish."},
      {"JOB", "RET_CODE", "RetCode"},
      {"JOB", "T_STAT", "TStat"},
      {"JOB", "T_STOP", tStat},
  };
  // Each stamp becomes the lower bound of the next, so the records must not go back in time.
  long previous = before;
  for (size_t i = 0; i < published.size(); ++i) {
    SCOPED_TRACE(published[i].statement);
    ASSERT_EQ(7u, published[i].values.size());
    const std::string& stamp = published[i].values[6];
    std::vector<std::string> values = {kSiteHost, "tarnDummyProducer", "17"};
    values.insert(values.end(), expected[i].begin(), expected[i].end());
    values.push_back(stamp);
    // Comparing the raw text also checks how the quote in the program's path is written.
    EXPECT_EQ(expectedStatement(values), published[i].statement);
    const long time = std::atol(stamp.c_str());
    EXPECT_LE(previous, time);
    EXPECT_LE(time, after);
    previous = time;
  }
  // Holds only for a plain decimal number: blanks, leading zeros or trailing text would not
  // survive the round trip.
  EXPECT_EQ(std::to_string(std::atol(tStart.c_str())), tStart);
  EXPECT_LE(before, std::atol(tStart.c_str()));
  EXPECT_NE("", tStat);
}

TEST_F(TarnminRun, AFailedDeclarationOrSettingIsReportedAndTheRunGoesOn) {
  servlet.on("declareTable", exceptionXml("Invalid predicate: x", "TableException", "Servlet"));
  servlet.on("setMinRetentionPeriod",
             exceptionXml("Invalid minRetentionPeriod: 2000", "ProducerException", "Servlet"));
  // Neither argument is a positive number: one tick, job 42.
  const ChildResult result = run({"abc", "0"});
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ(kBanner +
                "Exception declaring table: Invalid predicate: x\n"
                "Exception tweaking producer: Invalid minRetentionPeriod: 2000\n"
                "Waiting 2 seconds\n",
            result.out);
  // The termination interval is not attempted after the retention period failed.
  std::vector<std::string> expected = commandsWith(10);
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(expected, servlet.commands());
  for (const Record& record : records()) {
    ASSERT_EQ(7u, record.values.size()) << record.statement;
    EXPECT_EQ("42", record.values[2]);
  }
}

TEST_F(TarnminRun, AFailedCreationIsReportedAndEndsTheProgram) {
  servlet.on("createInstance", exceptionXml("Too many producers", "RegistryException", "Servlet"));
  const ChildResult result = run({});
  EXPECT_EQ(1, result.status) << result.err;
  EXPECT_EQ(kBanner + "Exception creating producer: Too many producers\n", result.out);
  // Unwinding the failed creation closes connection 0; nothing else is tried.
  const std::vector<ServletRequest> requests = servlet.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("close", requests[1].command);
  // No ID was received, so the close carries the initial 0.
  EXPECT_EQ("?connectionId=0", requests[1].query());
}

// Runs tarnmin with the record name refused by the servlet's report, and
// checks the program's last line, its status and the commands sent.
void TarnminRun::expectFailedRecord(const std::string& refused, const std::string& report,
                                    const std::string& what, int inserts, bool closeSent) {
  // refused is the name column of the record to refuse, and what is the text expected in the last
  // line; inserts counts the refused record too.
  refuseRecord(refused, report);
  const ChildResult result = run({"1"});
  EXPECT_EQ(1, result.status) << result.err;
  const std::string line = "Exception publishing record: " + what + "\n";
  // Guards the subtraction below, which would wrap round for an output shorter than line.
  ASSERT_GE(result.out.size(), line.size()) << result.out;
  EXPECT_EQ(line, result.out.substr(result.out.size() - line.size()));
  EXPECT_EQ(commandsWith(inserts, closeSent), servlet.commands());
  // The refused record was the last one attempted.
  const std::vector<Record> attempted = records();
  ASSERT_EQ(7u, attempted.back().values.size());
  EXPECT_EQ(refused, attempted.back().values[4]);
}

// E_USR is the second record, hence two inserts, and the close must name the real connection.
TEST_F(TarnminRun, AFailedRecordEndsTheRunAndStillClosesTheInstance) {
  expectFailedRecord("E_USR", "Table hasn't been declared: tarnJobExOutMessage",
                     "Table hasn't been declared: tarnJobExOutMessage", 2, true);
  EXPECT_EQ("?connectionId=4711", servlet.requests().back().query());
}

// With one tick T_STAT is the ninth record: four at the start, a comment, a counter, a comment,
// RET_CODE, T_STAT. The printed report puts the closed-API message first and the servlet's text
// after kSeparator.
TEST_F(TarnminRun, AFinalRecordMeetingAClosedInstanceEndsTheRunWithoutClose) {
  // T_STAT is published after the main loop; the servlet has ended the
  // instance, so the object closes itself and sends nothing more.
  expectFailedRecord("T_STAT", "Object has been closed: 4711",
                     "Servlet not accessible, API has been closed" + kSeparator +
                         "Object has been closed: 4711",
                     9, false);
}

TEST_F(TarnminRun, TheJobIdComesFromTheSecondArgumentWhenItIsPositive) {
  struct Case {
    std::vector<std::string> args;
    const char* jobId;
  };
  // The leading number counts, after blanks and before other text, and a result that is not
  // positive gives 42.
  const Case cases[] = {
      {{}, "42"},
      {{"1"}, "42"},
      {{"1", "17"}, "17"},
      {{"1", " 17x"}, "17"},
      {{"1", "17", "99"}, "17"},
      {{"1", "0"}, "42"},
      {{"1", "-1"}, "42"},
      {{"1", "abc"}, "42"},
      // Beyond int: saturated, not wrapped round (4294967313 is 2^32 + 17).
      {{"1", "4294967313"}, "2147483647"},
      {{"1", "-4294967313"}, "42"},
  };
  // The first record is refused, so each run ends before any tick.
  refuseRecord("E_HOST", "Table hasn't been declared: tarnJobExOutMessage");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ChildResult result = run(c.args);
    EXPECT_EQ(1, result.status) << result.err;
    const std::vector<ServletRequest> requests = servlet.requests();
    ASSERT_GE(requests.size(), 5u);
    // A run here sends six commands: createInstance, declareTable, two settings, the refused
    // insert and close. The fifth from the end is therefore this run's declareTable, whatever
    // earlier runs left.
    const ServletRequest& declaration = requests[requests.size() - 5];
    ASSERT_EQ("declareTable", declaration.command);
    const std::vector<std::string> predicate = declaration.values("predicate");
    ASSERT_EQ(1u, predicate.size());
    // The closing bracket keeps 42 from matching a longer number such as 421.
    EXPECT_NE(std::string::npos, predicate[0].find(std::string("tarnJobId=") + c.jobId + ")"));
    const Record record = records().back();
    ASSERT_EQ(7u, record.values.size());
    EXPECT_EQ(c.jobId, record.values[2]);
  }
}

// Sets the host name in a UTS namespace of its own for each case, so the machine's name is
// untouched, and reads the result from the E_HOST record.
TEST_F(TarnminRun, TheHostNameIsPublishedTerminatedAndQuotedOrElseDefault) {
  const std::string unshare = "/usr/bin/unshare";
  const std::string setter = probePath("producer_sethostname");
  // A dry run with /bin/true finds out whether namespaces and setting a name are permitted; if
  // not, the test is skipped rather than failed.
  if (access(unshare.c_str(), X_OK) != 0 ||
      run({"--uts", setter, "probe", "/bin/true"}, unshare).status != 0) {
    GTEST_SKIP() << "cannot set a host name in a UTS namespace here";
  }
  // If this file exists its content is unknown here, so the value default is checked only without
  // it.
  const bool hostnameFile = access("/etc/HOSTNAME", F_OK) == 0;
  struct Case {
    std::string name;
    std::string published;  // empty: the fallback path
  };
  const Case cases[] = {
      {std::string(63, 'a'), std::string(63, 'a')},
      {"tarn'host", "tarn'host"},
      {std::string(64, 'b'), ""},  // too long for the buffer: the lookup fails
  };
  // E_USR follows E_HOST, so the host record is accepted and the run ends before any tick.
  refuseRecord("E_USR", "Table hasn't been declared: tarnJobExOutMessage");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult result = run({"--uts", setter, c.name, tarnminPath()}, unshare);
    EXPECT_EQ(1, result.status) << result.err;
    const std::vector<Record> published = records();
    ASSERT_GE(published.size(), 2u);
    const Record& host = published[published.size() - 2];
    ASSERT_EQ(7u, host.values.size()) << host.statement;
    EXPECT_EQ("E_HOST", host.values[4]);
    if (!c.published.empty()) {
      EXPECT_EQ(c.published, host.values[5]);
      EXPECT_EQ(0u, result.out.find(kBanner + "Exception publishing record: "));
    } else {
      EXPECT_EQ(0u, result.out.find(kBanner + "Can't get hostname\n\n"));
      if (!hostnameFile) {
        EXPECT_EQ("default", host.values[5]);
        EXPECT_EQ(0u, result.out.find(kBanner + "Can't get hostname\n\nCan't read hostname\n\n"));
      }
    }
  }
}

TEST_F(TarnminRun, HelpAndVersionPrintAndSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string first;  // the first line of standard output
  };
  const Case cases[] = {
      {{"--help"}, "usage: tarnmin [ticks [jobId]]\n"},
      {{"-h"}, "usage: tarnmin [ticks [jobId]]\n"},
      {{"3", "--help"}, "usage: tarnmin [ticks [jobId]]\n"},
      {{"--version"}, std::string("tarnmin ") + ZAMINFO_VERSION + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ChildResult result = run(c.args);
    EXPECT_EQ(0, result.status);
    // Without a newline find gives npos, and adding 1 wraps to 0, so the comparison fails on an
    // empty string.
    EXPECT_EQ(c.first, result.out.substr(0, result.out.find('\n') + 1));
    EXPECT_EQ(std::string::npos, result.out.find("TARN dummy producer")) << result.out;
    EXPECT_EQ("", result.err);
  }
  EXPECT_TRUE(servlet.requests().empty());
}

// The first SIGINT or SIGTERM ends the run after the step in progress: no
// further record, the instance closed, "Interrupted", death by the signal.
TEST_F(TarnminRun, InterruptDuringATickEndsTheRunAndClosesTheInstance) {
  struct Case {
    const char* name;
    int signal;
    bool wholeGroup;  // as a terminal's Ctrl-C: the tick's sleep gets it too
  };
  const Case cases[] = {
      {"SIGINT to the process group", SIGINT, true},
      {"SIGINT to tarnmin alone", SIGINT, false},
      {"SIGTERM to tarnmin alone", SIGTERM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The servlet's list goes on from case to case; the comparison below starts here.
    const size_t before = servlet.commands().size();
    // watch is called repeatedly with the output so far; sent limits it to one signal.
    bool sent = false;
    ChildControl control;
    // The child leads its own group, so killpg reaches it and its shell but not the test.
    control.ownProcessGroup = true;
    control.watch = [&](pid_t child, const std::string& out) {
      if (sent || out.find("Waiting 2 seconds") == std::string::npos) return;
      // Let the tick's shell start its sleep first.
      usleep(300 * 1000);
      if (c.wholeGroup) {
        killpg(child, c.signal);
      } else {
        kill(child, c.signal);
      }
      sent = true;
    };
    const ChildResult result = run({"5"}, tarnminPath(), {}, control);
    EXPECT_EQ(c.signal, result.signal) << result.out << result.err;
    EXPECT_EQ(kBanner + "Waiting 2 seconds\n", result.out);
    EXPECT_EQ("Interrupted\n", result.err);
    // The four start records and the start comment; no counter.
    const std::vector<std::string> all = servlet.commands();
    EXPECT_EQ(commandsWith(5), std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()));
    EXPECT_EQ("?connectionId=4711", servlet.requests().back().query());
  }
}

TEST_F(TarnminRun, InterruptDuringAnExchangeLetsItFinish) {
  // Set by watch and read by the servlet's handler while the child runs, hence atomic.
  std::atomic<pid_t> child{0};
  servlet.on("insert", [&child](const ServletRequest& request) {
    const auto statements = request.values("insert");
    // The counter of the first tick is the sixth record, so the signal arrives while its request
    // awaits an answer.
    if (!statements.empty() && statements[0].find("'counter','0'") != std::string::npos) {
      // child must be set by now: kill with 0 would signal the test's own process group.
      kill(child.load(), SIGINT);
      usleep(300 * 1000);  // the answer comes after the interrupt
    }
    return resultSetXml({}, {});
  });
  ChildControl control;
  control.ownProcessGroup = true;
  control.watch = [&child](pid_t pid, const std::string&) { child = pid; };
  const ChildResult result = run({"3"}, tarnminPath(), {}, control);
  EXPECT_EQ(SIGINT, result.signal) << result.out << result.err;
  EXPECT_EQ("Interrupted\n", result.err);
  // The interrupted record was published whole; nothing after it but close.
  EXPECT_EQ(commandsWith(6), servlet.commands());
  // Field 5 of the last record is the counter's value; an incomplete record yields an empty string
  // and fails.
  EXPECT_EQ("0", records().back().values.size() == 7 ? records().back().values[5] : "");
}

}  // namespace
}  // namespace testsupport
