// Answers no sound servlet gives, through a real exchange: the client's
// limits hold for the commands a job depends on, creating the instance and
// inserting a tuple.
#include <functional>
#include <string>
#include <vector>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>
#include <zaminfo/response/XMLConverter.h>
#include "support/ProducerFixture.h"
#include "support/HostileAnswers.h"

using zam::info::MsgCat;
using zam::info::TELOException;
using zam::info::XMLConverter;

namespace testsupport {
namespace {

struct Answer {
  std::string name;
  std::string body;
  std::string raised;  // the text of what the command raises
};

std::vector<Answer> hostileAnswers() {
  const std::string tooDeep = XMLConverter::NESTED_TOO_DEEP;
  std::vector<Answer> answers = {
      {"10^5 levels in an internal entity", deepInEntity(100000), tooDeep},
      {"257 levels, the innermost an empty tag", reportOfDepth(257), tooDeep},
  };
  // Accepted: the report's own text comes back.
  std::string deepest = "outer";
  for (int i = 0; i < 252; ++i) deepest += std::string(TELOException::CAUSE_SEPARATOR) + "inner";
  answers.push_back({"256 levels, the innermost an empty tag", reportOfDepth(256),
                     deepest + TELOException::CAUSE_SEPARATOR});
  for (const HtmlPage& page : htmlPagesInEveryEncoding("503 Service Unavailable"))
    answers.push_back({page.name, page.page, MsgCat::MSG120 + page.title});
  return answers;
}

// The command's failure text, or "" when it succeeded.
std::string raisedBy(const std::function<void()>& command) {
  try {
    command();
  } catch (const TELOException& e) {
    return e.what();
  }
  return "";
}

TEST_F(ProducerTest, CreateInstanceRefusesHostileAnswers) {
  for (const Answer& answer : hostileAnswers()) {
    SCOPED_TRACE(answer.name);
    servlet.on("createInstance", answer.body);
    EXPECT_EQ(raisedBy([&] { connected(); }), answer.raised);
  }
}

TEST_F(ProducerTest, InsertRefusesHostileAnswers) {
  auto producer = connected();
  for (const Answer& answer : hostileAnswers()) {
    SCOPED_TRACE(answer.name);
    servlet.on("insert", answer.body);
    EXPECT_EQ(raisedBy([&] { producer->insert(std::string("INSERT into t VALUES ('1');")); }),
              answer.raised);
  }
}

}  // namespace
}  // namespace testsupport
