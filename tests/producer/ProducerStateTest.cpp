// Connection states of producer objects: what each state allows, how a
// servlet's report of a closed instance, close, disconnect, reconnect and
// destruction move between them.

#include <functional>
#include <string>
#include <vector>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>
#include "support/ProducerFixture.h"
#include <zaminfo/producer/TimeInterval.h>

using zam::info::APIBase;
using zam::info::Insertable;
using zam::info::MsgCat;
using zam::info::ServletConnection;
using zam::info::StreamProducer;
using zam::info::TELOException;
using zam::info::TimeInterval;

namespace testsupport {
namespace {

// Stands in what() between an exception's own message and its cause; whole texts are compared, so
// line breaks and blanks count.
const std::string kSeparator = "\n   Caused by:\n   ";

// A default-constructed object starts as connected with an empty URL, so the state check passes
// and the failure comes only with the first command.
TEST(APIBaseState, AFreshObjectIsConnectedButHasNoServletToTalkTo) {
  APIBase base;
  EXPECT_NO_THROW(base.checkIfConnected());
  try {
    base.showSignOfLife();
    FAIL() << "no exception";
  } catch (const TELOException& failure) {
    // "Cannot connect to servlet: " and the empty URL.
    EXPECT_EQ(MsgCat::MSG7, failure.what());
  }
}

struct Operation {
  const char* name;
  std::function<void(StreamProducer&)> run;
};

// Calls that need a connected object; close and reconnect are absent because they work in the
// other states too. Two arguments matter: the empty insert list shows that insert looks at the
// state before the list, and setMaxBufferSize gets a valid 5 because a size below 1 would be
// refused first, with another message.
const std::vector<Operation>& checkingOperations() {
  static const std::vector<Operation> operations = {
      {"showSignOfLife", [](StreamProducer& p) { p.showSignOfLife(); }},
      {"getStatus", [](StreamProducer& p) { p.getStatus(); }},
      {"setTupleChecking", [](StreamProducer& p) { p.setTupleChecking(true); }},
      {"getTupleChecking", [](StreamProducer& p) { p.getTupleChecking(); }},
      {"setTerminationInterval", [](StreamProducer& p) { p.setTerminationInterval(TimeInterval(1)); }},
      {"getTerminationInterval", [](StreamProducer& p) { p.getTerminationInterval(); }},
      {"disconnect", [](StreamProducer& p) { p.disconnect(); }},
      {"getServletConnection", [](StreamProducer& p) { p.getServletConnection(); }},
      {"declareTable", [](StreamProducer& p) { p.declareTable("t", "p"); }},
      {"declareTable with description", [](StreamProducer& p) { p.declareTable("t", "p", "d"); }},
      {"undeclareTable", [](StreamProducer& p) { p.undeclareTable("t"); }},
      {"insert", [](StreamProducer& p) { p.insert(std::string("i")); }},
      {"insert of an empty list", [](StreamProducer& p) { p.insert(std::vector<std::string>{}); }},
      {"setMinRetentionPeriod", [](StreamProducer& p) { p.setMinRetentionPeriod(TimeInterval(1)); }},
      {"getMinRetentionPeriod", [](StreamProducer& p) { p.getMinRetentionPeriod(); }},
      {"setAutoInsertTimestamp", [](StreamProducer& p) { p.setAutoInsertTimestamp(true); }},
      {"getAutoInsertTimestamp", [](StreamProducer& p) { p.getAutoInsertTimestamp(); }},
      {"declareAsArchiver", [](StreamProducer& p) { p.declareAsArchiver(); }},
      {"setMaxBufferSize", [](StreamProducer& p) { p.setMaxBufferSize(5); }},
      {"getMaxBufferSize", [](StreamProducer& p) { p.getMaxBufferSize(); }},
  };
  return operations;
}

// enter brings a connected producer into the state under test. message is the refusal expected
// there; the reconnect test has no use for it and leaves it empty.
struct StateCase {
  const char* name;
  std::function<void(StreamProducer&)> enter;
  int state;
  std::string message;
};

TEST_F(ProducerTest, DisconnectedAndClosedObjectsRaiseBeforeSendingAnything) {
  const StateCase states[] = {
      {"disconnected", [](StreamProducer& p) { p.disconnect(); }, APIBase::DISCONNECTED,
       MsgCat::MSG47},
      {"closed", [](StreamProducer& p) { p.close(); }, APIBase::CLOSED, MsgCat::MSG42},
  };
  for (const StateCase& s : states) {
    SCOPED_TRACE(s.name);
    auto producer = connected();
    s.enter(*producer);
    ASSERT_EQ(s.state, producer->currentState());
    // Taken after enter, since disconnect and close each send a request of their own.
    const size_t before = sent();
    for (const Operation& operation : checkingOperations()) {
      SCOPED_TRACE(operation.name);
      try {
        operation.run(*producer);
        ADD_FAILURE() << "no exception";
      } catch (const TELOException& failure) {
        EXPECT_EQ(s.message, failure.what());
        EXPECT_EQ("StreamProducerException", failure.getType());
        EXPECT_EQ("Servlet", failure.getSource());
        EXPECT_FALSE(failure.isRecoverable());
      }
      // A refused call mustn't move the state either: disconnect on a closed object leaves it
      // closed.
      EXPECT_EQ(s.state, producer->currentState());
    }
    // close() only marks the object closed, and destruction sends nothing.
    producer->close();
    EXPECT_EQ(APIBase::CLOSED, producer->currentState());
    producer.reset();
    EXPECT_EQ(before, sent());
  }
}

// Here the argument comes first: on a closed object a bad size yields MSG50, not the MSG42 that a
// valid size would get.
TEST_F(ProducerTest, ABufferSizeBelowOneIsRefusedBeforeTheStateIsLookedAt) {
  auto producer = connected();
  producer->close();
  const size_t before = sent();
  for (int size : {0, -3}) {
    try {
      producer->setMaxBufferSize(size);
      ADD_FAILURE() << "no exception for " << size;
    } catch (const TELOException& failure) {
      EXPECT_EQ(MsgCat::MSG50, failure.what());
      EXPECT_EQ("StreamProducerException", failure.getType());
      EXPECT_EQ("API", failure.getSource());
    }
  }
  EXPECT_EQ(before, sent());
}

TEST_F(ProducerTest, DeletingAConnectedObjectClosesItsInstance) {
  auto producer = connected();
  producer->showSignOfLife();
  producer.reset();
  EXPECT_EQ((std::vector<std::string>{"createInstance", "showSignOfLife", "close"}),
            servlet.commands());
  EXPECT_EQ("close?connectionId=17", lastSent());
}

TEST_F(ProducerTest, CloseEndsClosedEvenWhenItsCommandFails) {
  // The servlet refuses the close. close() swallows that report, and because the object counts as
  // closed all the same, its destruction doesn't send a second one.
  servlet.on("close", exceptionXml("Unknown connection: 17", "RegistryException", "Servlet"));
  auto producer = connected();
  EXPECT_NO_THROW(producer->close());
  EXPECT_EQ(APIBase::CLOSED, producer->currentState());
  producer.reset();
  EXPECT_EQ((std::vector<std::string>{"createInstance", "close"}), servlet.commands());
}

// When the servlet answers that the instance is closed, the client closes its object and raises an
// exception of its own, with the report as cause. Each operation gets a new producer, since the
// one before ends up closed.
TEST_F(ProducerTest, AReportOfAClosedInstanceClosesTheObject) {
  const Operation operations[] = {
      {"showSignOfLife", [](StreamProducer& p) { p.showSignOfLife(); }},
      {"insert", [](StreamProducer& p) { p.insert(std::string("i")); }},
      {"declareTable", [](StreamProducer& p) { p.declareTable("t", "p"); }},
      {"getTerminationInterval", [](StreamProducer& p) { p.getTerminationInterval(); }},
      {"disconnect", [](StreamProducer& p) { p.disconnect(); }},
  };
  const std::string report = "Object has been closed: 17";
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    // The report is marked recoverable, yet the exception raised must not be: flag, type and
    // source are not taken over from it.
    servlet.on(operation.name, exceptionXml(report, "ClosedException", "Servlet", "true"));
    auto producer = connected();
    try {
      operation.run(*producer);
      ADD_FAILURE() << "no exception";
    } catch (const TELOException& failure) {
      EXPECT_EQ(MsgCat::MSG44 + kSeparator + report, failure.what());
      EXPECT_EQ("StreamProducerException", failure.getType());
      EXPECT_EQ("API", failure.getSource());
      EXPECT_FALSE(failure.isRecoverable());
    }
    EXPECT_EQ(APIBase::CLOSED, producer->currentState());
    const size_t before = sent();
    try {
      // Since the first round the servlet is scripted to report a closed instance for
      // showSignOfLife. Getting MSG42 alone therefore shows that the object's state stopped the
      // call before it was sent.
      producer->showSignOfLife();
      ADD_FAILURE() << "no exception";
    } catch (const TELOException& failure) {
      EXPECT_EQ(MsgCat::MSG42, failure.what());
    }
    producer.reset();
    EXPECT_EQ(before, sent()) << "a closed object contacted the servlet";
  }
}

// The counterpart of the closed report: a table error passes through with message, type, source
// and recoverable flag intact. The object stays connected, so its destruction still sends a close.
TEST_F(ProducerTest, OtherReportsReachTheCallerUnchangedAndKeepTheObjectConnected) {
  servlet.on("insert", exceptionXml("Table hasn't been declared: t", "TableException",
                                    "TableRegistry", "true"));
  auto producer = connected();
  try {
    producer->insert(std::string("INSERT into t VALUES ('1');"));
    FAIL() << "no exception";
  } catch (const TELOException& failure) {
    EXPECT_EQ("Table hasn't been declared: t", std::string(failure.what()));
    EXPECT_EQ("TableException", failure.getType());
    EXPECT_EQ("TableRegistry", failure.getSource());
    EXPECT_TRUE(failure.isRecoverable());
  }
  EXPECT_EQ(APIBase::CONNECTED, producer->currentState());
  producer.reset();
  EXPECT_EQ("close?connectionId=17", lastSent());
}

TEST_F(ProducerTest, ReconnectReattachesFromEveryState) {
  const StateCase states[] = {
      {"connected", [](StreamProducer&) {}, APIBase::CONNECTED, ""},
      {"disconnected", [](StreamProducer& p) { p.disconnect(); }, APIBase::DISCONNECTED, ""},
      {"closed", [](StreamProducer& p) { p.close(); }, APIBase::CLOSED, ""},
  };
  // A second servlet, so that requests recorded here prove the object has left the one it was
  // created on.
  ScriptedServlet other;
  for (const StateCase& s : states) {
    SCOPED_TRACE(s.name);
    auto producer = connected();
    s.enter(*producer);
    producer->reconnect(ServletConnection(other.url(), -5));
    EXPECT_EQ(APIBase::CONNECTED, producer->currentState());
    EXPECT_EQ(-5, producer->id());
    ASSERT_EQ("reconnect", other.commands().back());
    EXPECT_EQ("?connectionId=%2D5", other.requests().back().query());
    // The reconnect request could carry the new id while the object kept the old one; a further
    // command shows that URL and id were both adopted.
    producer->showSignOfLife();
    EXPECT_EQ("?connectionId=%2D5", other.requests().back().query());
    EXPECT_EQ("showSignOfLife", other.commands().back());
  }
}

TEST_F(ProducerTest, AFailedReconnectLeavesTheStateAsItWas) {
  // The answer to reconnect is converted but not tested for a closed
  // instance: the report itself reaches the caller.
  servlet.on("reconnect", exceptionXml("Object has been closed: 9", "ClosedException", "Servlet"));
  auto producer = connected();
  producer->disconnect();
  try {
    producer->reconnect(ServletConnection(servlet.url(), 9));
    FAIL() << "no exception";
  } catch (const TELOException& failure) {
    EXPECT_EQ("Object has been closed: 9", std::string(failure.what()));
  }
  // The new connection is taken over only when the answer is good, so the id remains 17 and not 9.
  // Nor does the state become CLOSED, although the report speaks of a closed instance.
  EXPECT_EQ(APIBase::DISCONNECTED, producer->currentState());
  EXPECT_EQ(17, producer->id());
}

// An object whose exchanges are answered in memory: the virtual slot is what
// every dispatch goes through.
class InMemoryServlet : public APIBase {
 public:
  // Sends no createInstance, so the connection id stays 0. servletURL is the prefix that
  // sendCommandToServlet cuts off again; names under .invalid are reserved and never resolve.
  explicit InMemoryServlet(std::string answer) : answer(std::move(answer)) {
    servletURL = "http://servlet.invalid/telo";
    exceptionType = "InMemoryException";
  }
  // close() is called here and not left to a base destructor, where a virtual call no longer
  // reaches this class's override.
  ~InMemoryServlet() override { close(); }

  void sendCommandToServlet(std::string& command, ServletConnection& connection,
                            std::string& response) override {
    sent.push_back(command + connection.toString().substr(servletURL.size()));
    response = answer;
  }

  // Given to whatever command comes next; the test changes it between calls.
  std::string answer;
  std::vector<std::string> sent;
};

TEST_F(ProducerTest, DispatchGoesThroughTheReplaceableExchange) {
  InMemoryServlet base(resultSetXml({"terminationInterval"}, {{"7000"}}));
  EXPECT_EQ(7.0, base.getTerminationInterval().getBySeconds());
  // Type and source are empty here, so the closed instance is recognised by the report's text
  // alone.
  base.answer = exceptionXml("Object has been closed: 0", "", "");
  EXPECT_THROW(base.setTupleChecking(true), TELOException);
  EXPECT_THROW(base.checkIfConnected(), TELOException);
  // checkIfConnected adds no entry: it only looks at the state that the answer to setTupleChecking
  // left behind.
  EXPECT_EQ((std::vector<std::string>{"getTerminationInterval?connectionId=0",
                                      "setTupleChecking?connectionId=0&TupleChecking=true"}),
            base.sent);
}

// Built on an existing connection, an Insertable attaches with reconnect and sends no
// createInstance; id 21 then travels with the insert.
TEST_F(ProducerTest, InsertableReattachesThroughItsConnection) {
  Insertable insertable(ServletConnection(servlet.url(), 21));
  insertable.insert(std::string("x"));
  EXPECT_EQ((std::vector<std::string>{"reconnect", "insert"}), servlet.commands());
  EXPECT_EQ("insert?connectionId=21&insert=x", lastSent());
}

}  // namespace
}  // namespace testsupport
