// The commands of the producer classes as the servlet receives them, and
// what they read from its answers.

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>
#include "support/ProducerFixture.h"
#include <zaminfo/producer/TimeInterval.h>

using zam::info::APIBase;
using zam::info::MsgCat;
using zam::info::ResultSet;
using zam::info::StreamProducer;
using zam::info::TELOException;
using zam::info::TimeInterval;

namespace testsupport {
namespace {

// One producer call and the request it must cause. A std::function lets calls with different
// arguments and result types share a table.
struct CommandCase {
  const char* what;
  std::function<void(StreamProducer&)> action;
  const char* expected;  // command and raw query, as sent
};

// Compares the raw query as text, so parameter order, spelling and percent-encoding all count. The
// encoding covers more than a URL strictly needs: '-' is expected as %2D and '_' as %5F.
TEST_F(ProducerTest, EveryCommandCarriesTheConnectionIdFirstAndItsParametersInOrder) {
  // The two intervals are cut differently. Termination keeps whole milliseconds: 2.5 s is sent as
  // 2500 and 0.0009 s, or 0.9 ms, as 0. Retention is cut to whole seconds, then multiplied by
  // 1000: 2.5 s becomes 2 and goes out as 2000, -1.5 s becomes -1 and goes out as -1000, so the
  // cut is towards zero. An empty table description is left out of the request altogether.
  const CommandCase cases[] = {
      {"showSignOfLife", [](StreamProducer& p) { p.showSignOfLife(); },
       "showSignOfLife?connectionId=17"},
      {"getStatus", [](StreamProducer& p) { p.getStatus(); }, "getStatus?connectionId=17"},
      {"setTupleChecking on", [](StreamProducer& p) { p.setTupleChecking(true); },
       "setTupleChecking?connectionId=17&TupleChecking=true"},
      {"setTupleChecking off", [](StreamProducer& p) { p.setTupleChecking(false); },
       "setTupleChecking?connectionId=17&TupleChecking=false"},
      {"termination 120 s", [](StreamProducer& p) { p.setTerminationInterval(TimeInterval(120.0)); },
       "setTerminationInterval?connectionId=17&terminationInterval=120000"},
      {"termination 2.5 s", [](StreamProducer& p) { p.setTerminationInterval(TimeInterval(2.5)); },
       "setTerminationInterval?connectionId=17&terminationInterval=2500"},
      {"termination 0.0009 s",
       [](StreamProducer& p) { p.setTerminationInterval(TimeInterval(0.0009)); },
       "setTerminationInterval?connectionId=17&terminationInterval=0"},
      {"termination largest",
       [](StreamProducer& p) { p.setTerminationInterval(TimeInterval(2147483.647)); },
       "setTerminationInterval?connectionId=17&terminationInterval=2147483647"},
      {"termination smallest",
       [](StreamProducer& p) { p.setTerminationInterval(TimeInterval(-2147483.648)); },
       "setTerminationInterval?connectionId=17&terminationInterval=%2D2147483648"},
      {"declareTable two arguments",
       [](StreamProducer& p) { p.declareTable("t", "WHERE (a='x')"); },
       "declareTable?connectionId=17&tableName=t&predicate=WHERE%20%28a%3D%27x%27%29"},
      {"declareTable empty description", [](StreamProducer& p) { p.declareTable("t", "p", ""); },
       "declareTable?connectionId=17&tableName=t&predicate=p"},
      {"declareTable with description",
       [](StreamProducer& p) { p.declareTable("t", "p", "a table"); },
       "declareTable?connectionId=17&tableName=t&predicate=p&tableDesc=a%20table"},
      {"undeclareTable", [](StreamProducer& p) { p.undeclareTable("t_1"); },
       "undeclareTable?connectionId=17&tableName=t%5F1"},
      {"insert of two", [](StreamProducer& p) { p.insert(std::vector<std::string>{"a", "b"}); },
       "insert?connectionId=17&insert=a&insert=b"},
      {"insert of no SQL", [](StreamProducer& p) { p.insert(std::string("no sql")); },
       "insert?connectionId=17&insert=no%20sql"},
      {"retention 2.0 s", [](StreamProducer& p) { p.setMinRetentionPeriod(TimeInterval(2.0)); },
       "setMinRetentionPeriod?connectionId=17&minRetentionPeriod=2000"},
      {"retention 2.5 s", [](StreamProducer& p) { p.setMinRetentionPeriod(TimeInterval(2.5)); },
       "setMinRetentionPeriod?connectionId=17&minRetentionPeriod=2000"},
      {"retention 0.5 s", [](StreamProducer& p) { p.setMinRetentionPeriod(TimeInterval(0.5)); },
       "setMinRetentionPeriod?connectionId=17&minRetentionPeriod=0"},
      {"retention -1.5 s", [](StreamProducer& p) { p.setMinRetentionPeriod(TimeInterval(-1.5)); },
       "setMinRetentionPeriod?connectionId=17&minRetentionPeriod=%2D1000"},
      {"retention largest",
       [](StreamProducer& p) { p.setMinRetentionPeriod(TimeInterval(2147483.9)); },
       "setMinRetentionPeriod?connectionId=17&minRetentionPeriod=2147483000"},
      {"retention smallest",
       [](StreamProducer& p) { p.setMinRetentionPeriod(TimeInterval(-2147483.9)); },
       "setMinRetentionPeriod?connectionId=17&minRetentionPeriod=%2D2147483000"},
      {"auto time stamp on", [](StreamProducer& p) { p.setAutoInsertTimestamp(true); },
       "setAutoInsertTimestamp?connectionId=17&AutoInsertTimestamp=true"},
      {"auto time stamp off", [](StreamProducer& p) { p.setAutoInsertTimestamp(false); },
       "setAutoInsertTimestamp?connectionId=17&AutoInsertTimestamp=false"},
      {"declareAsArchiver", [](StreamProducer& p) { p.declareAsArchiver(); },
       "declareAsArchiver?connectionId=17"},
      {"setMaxBufferSize 1", [](StreamProducer& p) { p.setMaxBufferSize(1); },
       "setMaxBufferSize?connectionId=17&maxBufferSize=1"},
      {"disconnect", [](StreamProducer& p) { p.disconnect(); }, "disconnect?connectionId=17"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new producer for each case, because the disconnect case leaves its object unable to send
    // anything more.
    auto producer = connected();
    // Counted after connected(), whose createInstance request would otherwise be taken for the
    // command's own.
    const size_t before = sent();
    c.action(*producer);
    // Both checks must come before the end of the loop body, where the producer is destroyed and,
    // if still connected, sends a close that would become the last request.
    EXPECT_EQ(before + 1, sent());
    EXPECT_EQ(c.expected, lastSent());
  }
}

// A call the client itself must turn down. The message is a std::string because several of the
// expected texts are joined at run time from a catalogue entry and the offending value.
struct RefusedCase {
  const char* what;
  std::function<void(StreamProducer&)> action;
  std::string message;
};

// Termination may reach 2147483.647 s, which is 2147483647 ms; 2147483.648 s is one millisecond
// too many. Retention is judged after the cut to whole seconds: 2147483.9 s passes in the command
// table as 2147483000 ms, while 2147484 s would need 2147484000 ms.
TEST_F(ProducerTest, IntervalsBeyondThe32BitMillisecondRangeAreRefusedBeforeSending) {
  // Ordered comparisons with NaN are false, so a range check that asks only whether a value is too
  // small or too large would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const RefusedCase cases[] = {
      {"termination just too long",
       [](StreamProducer& p) { p.setTerminationInterval(TimeInterval(2147483.648)); },
       MsgCat::MSG149 + "2147483.648"},
      {"termination just too negative",
       [](StreamProducer& p) { p.setTerminationInterval(TimeInterval(-2147483.649)); },
       MsgCat::MSG149 + "-2147483.649"},
      {"termination NaN", [nan](StreamProducer& p) { p.setTerminationInterval(TimeInterval(nan)); },
       MsgCat::MSG149 + "nan"},
      {"termination infinite",
       [inf](StreamProducer& p) { p.setTerminationInterval(TimeInterval(inf)); },
       MsgCat::MSG149 + "inf"},
      {"retention just too long",
       [](StreamProducer& p) { p.setMinRetentionPeriod(TimeInterval(2147484.0)); },
       MsgCat::MSG21 + "2147484"},
      {"retention just too negative",
       [](StreamProducer& p) { p.setMinRetentionPeriod(TimeInterval(-2147484.0)); },
       MsgCat::MSG21 + "-2147484"},
      {"retention NaN", [nan](StreamProducer& p) { p.setMinRetentionPeriod(TimeInterval(nan)); },
       MsgCat::MSG21 + "nan"},
      {"buffer size 0", [](StreamProducer& p) { p.setMaxBufferSize(0); }, MsgCat::MSG50},
      {"buffer size -3", [](StreamProducer& p) { p.setMaxBufferSize(-3); }, MsgCat::MSG50},
      {"empty insert list", [](StreamProducer& p) { p.insert(std::vector<std::string>{}); },
       MsgCat::MSG30},
  };
  // One producer serves the whole table, which works only as long as a refusal leaves it
  // connected; the state check closing each round guards that.
  auto producer = connected();
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = sent();
    try {
      c.action(*producer);
      ADD_FAILURE() << "no exception";
    } catch (const TELOException& failure) {
      EXPECT_EQ(c.message, failure.what());
      EXPECT_EQ("StreamProducerException", failure.getType());
      // A refused argument is reported with source "API"; a call refused because the object is
      // closed or disconnected reports "Servlet", although neither sends anything.
      EXPECT_EQ("API", failure.getSource());
      EXPECT_FALSE(failure.isRecoverable());
    }
    EXPECT_EQ(before, sent());
    EXPECT_EQ(APIBase::CONNECTED, producer->currentState());
  }
}

// A getter, the scripted answer and the outcome. Values and error texts share the field expected,
// so read turns its result into a string.
struct ReaderCase {
  const char* command;
  std::string answer;
  std::function<std::string(StreamProducer&)> read;
  std::string expected;  // the value read, or the message raised
};

// %g drops trailing zeros, so 2.5 gives "2.5" and 2.0 gives "2", where std::to_string would give
// "2.500000".
std::string seconds(const TimeInterval& interval) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", interval.getBySeconds());
  return text;
}

// Shows how the getters differ when the answer is poor. The number readers turn text such as "abc"
// into 0 but raise an exception when the row or the column is missing; with both missing, it is
// the column that is reported. The boolean readers take exactly "true" as yes; "True", "TRUE" or
// no row at all gives no, without an exception.
TEST_F(ProducerTest, ReadersTakeTheirValueFromTheFirstRowOfTheAnswer) {
  const auto termination = [](StreamProducer& p) { return seconds(p.getTerminationInterval()); };
  const auto retention = [](StreamProducer& p) { return seconds(p.getMinRetentionPeriod()); };
  const auto tupleChecking = [](StreamProducer& p) {
    return std::string(p.getTupleChecking() ? "yes" : "no");
  };
  const auto autoStamp = [](StreamProducer& p) {
    return std::string(p.getAutoInsertTimestamp() ? "yes" : "no");
  };
  const auto bufferSize = [](StreamProducer& p) { return std::to_string(p.getMaxBufferSize()); };
  const std::string afterLast = "Current row after last row in ResultSet.";
  const ReaderCase cases[] = {
      {"getTerminationInterval", resultSetXml({"terminationInterval"}, {{"2500"}}), termination,
       "2.5"},
      {"getTerminationInterval", resultSetXml({"terminationInterval"}, {{"abc"}}), termination,
       "0"},
      {"getTerminationInterval", resultSetXml({"terminationInterval"}, {}), termination,
       afterLast},
      {"getTerminationInterval", resultSetXml({}, {}), termination,
       "Column 'terminationInterval' not found in ResultSet."},
      {"getTerminationInterval", resultSetXml({"other"}, {{"1"}}), termination,
       "Column 'terminationInterval' not found in ResultSet."},
      {"getMinRetentionPeriod", resultSetXml({"minRetentionPeriod"}, {{"2000"}}), retention, "2"},
      {"getMinRetentionPeriod", resultSetXml({"minRetentionPeriod"}, {{"abc"}}), retention, "0"},
      {"getMinRetentionPeriod", resultSetXml({"minRetentionPeriod"}, {}), retention, afterLast},
      {"getTupleChecking", resultSetXml({"TupleChecking"}, {{"true"}}), tupleChecking, "yes"},
      {"getTupleChecking", resultSetXml({"TupleChecking"}, {{"True"}}), tupleChecking, "no"},
      {"getTupleChecking", resultSetXml({"TupleChecking"}, {{"TRUE"}}), tupleChecking, "no"},
      {"getTupleChecking", resultSetXml({"TupleChecking"}, {}), tupleChecking, "no"},
      {"getAutoInsertTimestamp", resultSetXml({"AutoInsertTimestamp"}, {{"true"}}), autoStamp,
       "yes"},
      {"getAutoInsertTimestamp", resultSetXml({"AutoInsertTimestamp"}, {{"True"}}), autoStamp,
       "no"},
      {"getAutoInsertTimestamp", resultSetXml({}, {}), autoStamp, "no"},
      {"getMaxBufferSize", resultSetXml({"maxBufferSize"}, {{"12"}}), bufferSize, "12"},
      {"getMaxBufferSize", resultSetXml({"maxBufferSize"}, {{"x"}}), bufferSize, "0"},
      {"getMaxBufferSize", resultSetXml({"maxBufferSize"}, {}), bufferSize, afterLast},
  };
  auto producer = connected();
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " answered " + c.answer);
    servlet.on(c.command, c.answer);
    std::string got;
    try {
      got = c.read(*producer);
    } catch (const TELOException& failure) {
      // The message goes where the value would, so one comparison covers both outcomes.
      got = failure.what();
    }
    EXPECT_EQ(c.expected, got);
    // Holds for the failing reads too: the request goes out before the answer is looked at.
    EXPECT_EQ(std::string(c.command) + "?connectionId=17", lastSent());
  }
}

// Unlike the getters above, getStatus hands back the whole result set, so both rows must appear.
// Each cell is followed by a blank, a bar and a blank, which leaves a blank before the line
// breaks.
TEST_F(ProducerTest, GetStatusReturnsTheWholeAnswer) {
  servlet.on("getStatus", resultSetXml({"a", "b"}, {{"1", "2"}, {"3", "4"}}));
  auto producer = connected();
  ResultSet status = producer->getStatus();
  EXPECT_EQ("| a | b | \n| 1 | 2 | \n| 3 | 4 | \n", status.toString());
}

// The text is read as four digits of days, then two each for hours, minutes and seconds; the
// result is in milliseconds. "0000010203" is 1 h 2 min 3 s: 3600 + 120 + 3 = 3723 s, so 3723000.
// The text may stop early and absent fields count as 0, so "0001" is one day.
TEST(CalcTerminationInterval, ReadsDaysHoursMinutesAndSecondsByPosition) {
  struct Case {
    const char* text;
    int expected;
  };
  // A field that isn't a number counts as 0 without spoiling the others: "xy00000010" still gives
  // 10 s. The limit lies at 24 days 20:31:23, which is 2073600 + 72000 + 1860 + 23 = 2147483 s.
  // The clamp works downwards too: -999 days gives the smallest int, written as -2147483647 - 1
  // because 2147483648 doesn't fit an int.
  const Case cases[] = {
      {"0000000000", 0},
      {"0001000000", 86400000},
      {"0000000205", 125000},
      {"0000010203", 3723000},
      {"00000000", 0},
      {"00000000xy", 0},
      {"xy00000010", 10000},
      {"", 0},
      {"0001", 86400000},
      {"000001", 3600000},
      {"000000001", 1000},
      {"0024203123", 2147483000},
      {"0024203124", 2147483647},  // one second beyond: clamped
      {"9999999999", 2147483647},
      {"-999000000", -2147483647 - 1},
  };
  APIBase base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, base.calcTerminationInterval(c.text));
  }
}

}  // namespace
}  // namespace testsupport
