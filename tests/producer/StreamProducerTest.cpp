// Creating and re-attaching stream producers, and how a failed creation
// unwinds.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>
#include "support/ProducerFixture.h"

using zam::info::MsgCat;
using zam::info::ServletConnection;
using zam::info::StreamProducer;
using zam::info::TELOException;

namespace testsupport {
namespace {

// No id exists while the instance is being created, so createInstance carries connectionId=0. The
// id in the answer, 17, replaces it, and the next command has to carry 17.
TEST_F(ProducerTest, CreationSendsOneCreateInstanceAndKeepsTheIdHandedOut) {
  auto producer = connected();
  ASSERT_EQ(1u, sent());
  EXPECT_EQ("createInstance?connectionId=0&terminationInterval=1200000", lastSent());
  EXPECT_EQ(17, producer->id());
  producer->showSignOfLife();
  EXPECT_EQ("showSignOfLife?connectionId=17", lastSent());
}

// The properties file is served from memory while unchanged; an edit that
// keeps its size and its modification time still reaches the next command.
TEST_F(ProducerTest, AnEditedTeloPropsOfTheSameSizeAndTimeIsSeenByTheNextCommand) {
  ScriptedServlet other;
  // Both URLs must have the same length, or rewriting telo.props would change its size and the
  // edit would be noticed for that reason alone.
  ASSERT_EQ(servlet.url().size(), other.url().size());
  const std::string path = dir.path() + "/telo.props";
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // settled: served from memory
  // The returned producer is discarded, so it is destroyed at the end of the statement and its
  // close is sent before the next line runs. Two such lines give 2 x 2 = 4 requests.
  connected();
  connected();
  const size_t sentBefore = sent();  // createInstance and close, twice
  EXPECT_EQ(4u, sentBefore);

  struct stat before {};
  ::stat(path.c_str(), &before);
  useTeloProps(dir, other.url());
  // The first entry is the access time, the second the modification time. Putting the old
  // modification time back leaves size and time as they were; the file's status change time still
  // moves, as utimensat cannot set it.
  const timespec times[2] = {before.st_mtim, before.st_mtim};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  struct stat after {};
  ::stat(path.c_str(), &after);
  ASSERT_EQ(before.st_size, after.st_size);

  connected();
  EXPECT_EQ(sentBefore, sent());
  ASSERT_FALSE(other.requests().empty());
  EXPECT_EQ("createInstance", other.requests().front().command);
}

// An id that is not a number raises nothing: the creation succeeds and the producer holds 0, the
// id it also sends before it has one.
TEST_F(ProducerTest, ANonNumericIdHandedOutBecomesZero) {
  servlet.on("createInstance", resultSetXml({"connectionId"}, {{"abc"}}));
  auto producer = connected();
  EXPECT_EQ(0, producer->id());
}

// Three ways to get no id: an exception report, a result set without rows, and one without the
// expected column. Each must raise its own message and still send a close, with id 0 because none
// was received.
TEST_F(ProducerTest, AFailedCreationClosesConnectionZeroOnTheConfiguredServlet) {
  struct Case {
    std::string answer;
    std::string message;
  };
  const Case cases[] = {
      {exceptionXml("Too many producers", "RegistryException", "Servlet"), "Too many producers"},
      {resultSetXml({"connectionId"}, {}), "Current row after last row in ResultSet."},
      {resultSetXml({"id"}, {{"4"}}), "Column 'connectionId' not found in ResultSet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // A fresh servlet for each case keeps the request count exact: one createInstance and one
    // close.
    ScriptedServlet failing;
    failing.on("createInstance", c.answer);
    useTeloProps(dir, failing.url());
    try {
      // The constructor throws, so the destructor of StreamProducer does not run. The close
      // checked below must come from the unwinding of the construction itself.
      StreamProducer producer;
      ADD_FAILURE() << "no exception";
    } catch (const TELOException& failure) {
      EXPECT_EQ(c.message, failure.what());
    }
    const std::vector<ServletRequest> requests = failing.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("createInstance", requests[0].command);
    EXPECT_EQ("close", requests[1].command);
    EXPECT_EQ("?connectionId=0", requests[1].query());
  }
}

TEST_F(ProducerTest, ConfigurationFailuresEndTheCreationBeforeAnythingIsSent) {
  struct Case {
    std::string servletLine;
    bool reattach;  // the re-attaching constructor replaces the URL it reads
    std::string message;
  };
  const Case cases[] = {
      {"StreamProducer = ftp://127.0.0.1/telo\n", false, MsgCat::MSG7 + "ftp://127.0.0.1/telo"},
      {"StreamProducer = http://\n", false, MsgCat::MSG7 + "http://"},
      {"", false, MsgCat::MSG103 + " StreamProducer"},
      {"", true, MsgCat::MSG103 + " StreamProducer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servletLine + (c.reattach ? "re-attaching" : "creating"));
    // The XMLConverter line is valid in each case, which leaves the StreamProducer line as the one
    // fault.
    dir.write("telo.props", c.servletLine + "XMLConverter = " + responseSchemaPath() + "\n");
    try {
      if (c.reattach) {
        // The URL passed in is usable, yet the property must still be present: the configuration
        // is read before the given connection takes over.
        StreamProducer producer(ServletConnection(servlet.url(), 3));
      } else {
        StreamProducer producer;
      }
      ADD_FAILURE() << "no exception";
    } catch (const TELOException& failure) {
      EXPECT_EQ(c.message, failure.what());
    }
  }
  EXPECT_EQ(0u, sent());
}

TEST_F(ProducerTest, WithoutTeloPropsNeitherConstructorReachesAServlet) {
  ::unsetenv("TELO_PROPS");
  // Nowhere for the site's set-up scripts to come from.
  ::unsetenv("ZAM_LOCATION");
  ::unsetenv("ZAM_LOCATION_VAR");
  const std::string message = MsgCat::MSG11 + "telo";
  try {
    StreamProducer producer;
    ADD_FAILURE() << "no exception";
  } catch (const TELOException& failure) {
    EXPECT_EQ(message, failure.what());
  }
  try {
    // Re-attaching brings its own URL and id but fails with the same message as a creation, since
    // it needs the properties file too.
    StreamProducer producer(ServletConnection(servlet.url(), 3));
    ADD_FAILURE() << "no exception";
  } catch (const TELOException& failure) {
    EXPECT_EQ(message, failure.what());
  }
  EXPECT_EQ(0u, sent());
}

TEST_F(ProducerTest, ReattachingSendsTheConnectionsParametersAndTakesItsId) {
  // The inner block destroys the producer, so its close is already among the requests when they
  // are read.
  ScriptedServlet holder;
  {
    ProbedProducer producer(ServletConnection(holder.url(), 33));
    EXPECT_EQ(33, producer.id());
    producer.showSignOfLife();
  }
  EXPECT_EQ(0u, sent()) << "the configured servlet was contacted";
  const std::vector<ServletRequest> requests = holder.requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ("reconnect", requests[0].command);
  EXPECT_EQ("?connectionId=33", requests[0].query());
  EXPECT_EQ("showSignOfLife", requests[1].command);
  EXPECT_EQ("?connectionId=33", requests[1].query());
  EXPECT_EQ("close", requests[2].command);
}

TEST_F(ProducerTest, AFailedReattachmentRaisesTheReportAndClosesConnectionZero) {
  ScriptedServlet holder;
  holder.on("reconnect", exceptionXml("Unknown connection: 33", "RegistryException", "Servlet"));
  try {
    StreamProducer producer(ServletConnection(holder.url(), 33));
    FAIL() << "no exception";
  } catch (const TELOException& failure) {
    EXPECT_EQ("Unknown connection: 33", std::string(failure.what()));
    EXPECT_EQ("RegistryException", failure.getType());
  }
  // The reconnect went to the holder, but the close goes to the servlet named in telo.props and
  // carries id 0, not 33.
  ASSERT_EQ(1u, sent());
  EXPECT_EQ("close?connectionId=0", lastSent());
}

}  // namespace
}  // namespace testsupport
