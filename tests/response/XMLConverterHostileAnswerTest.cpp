// Answers crafted by a hostile peer: nothing they name is read or fetched,
// their entities expand only so far, no nesting past the limit is parsed,
// however it is hidden, and an HTML page is told apart in any encoding.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <xercesc/dom/DOMDocument.hpp>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>
#include <zaminfo/response/ResultSet.h>
#include <zaminfo/response/XMLConverter.h>
#include "support/HostileAnswers.h"
#include "support/LoopbackServer.h"
#include "support/ResponseXml.h"
#include "support/TempDir.h"

using zam::info::MsgCat;
using zam::info::ResultSet;
using zam::info::TELOException;
using zam::info::XMLConverter;

namespace {

const std::string kOpen = "<response xmlns=\"urn:tarnmin:telo:response:1\">";
const std::string kSecret = "TOP-SECRET-LOCAL-TEXT";

// The search goes on after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Converts an answer; returns the exception text, or the result set's text
// when the answer converted.
std::string outcome(const std::string& answer, bool* raised = nullptr) {
  // Each call uses a new converter and a new result set, so nothing carries over from one answer
  // to the next.
  ResultSet result;
  try {
    XMLConverter().convertXMLResponse(result, answer);
  } catch (const TELOException& e) {
    if (raised) *raised = true;
    return e.what();
  }
  if (raised) *raised = false;
  return result.toString();
}

// What DOMParse makes of an answer: "parsed", or the exception text.
std::string domOutcome(const std::string& answer) {
  try {
    XMLConverter().DOMParse(answer)->release();
  } catch (const TELOException& e) {
    return e.what();
  }
  return "parsed";
}

// The parameter tells whether the schema can be found. Every test below runs both ways, because
// its limits must hold without a schema too.
class HostileAnswerTest : public ::testing::TestWithParam<bool> {
 protected:
  // Run once with the project's schema and once with a schema location that
  // does not exist, the two ways the parser is set up.
  void SetUp() override {
    testsupport::useTeloProps(dir, "http://127.0.0.1:9/unused");
    if (!GetParam())
      dir.write("telo.props", "StreamProducer = x\nXMLConverter = " + dir.path() + "/none.xsd\n");
  }
  testsupport::TempDir dir;
};

TEST_P(HostileAnswerTest, ExternalEntitiesDoNotReadLocalFiles) {
  const std::string secretFile = dir.write("secret.txt", kSecret);
  const std::string uses =
      kOpen + "<resultSet><rowMetaData><column>&x;</column></rowMetaData></resultSet></response>";
  // The same file is named once as a plain path and once as a file URL, so that both forms of
  // system identifier are covered.
  for (const std::string& systemId : {secretFile, "file://" + secretFile}) {
    for (const std::string& answer :
         {"<!DOCTYPE response [<!ENTITY x SYSTEM \"" + systemId + "\">]>" + uses,
          // An external parameter entity pulled into the internal subset.
          "<!DOCTYPE response [<!ENTITY % p SYSTEM \"" + systemId + "\"> %p;]>" + uses}) {
      SCOPED_TRACE(answer);
      bool raised = false;
      const std::string text = outcome(answer, &raised);
      // The answer has to be refused as a whole, not converted with the entity left empty. The
      // message is searched as well, since a parser error could quote the text it had read.
      EXPECT_TRUE(raised) << text;
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    }
  }
}

TEST_P(HostileAnswerTest, NothingTheAnswerNamesIsFetched) {
  // The reply is a valid entity declaration with a recognizable value. If it were fetched and
  // used, that word could show up in the outcome.
  testsupport::LoopbackServer server([](const std::string&) {
    return testsupport::LoopbackServer::ok("<!ENTITY x \"fetched\">");
  });
  const std::string body =
      "<resultSet><rowMetaData><column>a</column></rowMetaData></resultSet></response>";
  // URL is a placeholder that each pass replaces with the address of the loopback server, whose
  // port is known only at run time.
  const std::vector<std::string> answers = {
      // External general entity.
      "<!DOCTYPE response [<!ENTITY x SYSTEM \"URL/e\">]>" + kOpen +
          "<resultSet><rowMetaData><column>&x;</column></rowMetaData></resultSet></response>",
      // External parameter entity.
      "<!DOCTYPE response [<!ENTITY % p SYSTEM \"URL/p\"> %p;]>" + kOpen + body,
      // External DTD.
      "<!DOCTYPE response SYSTEM \"URL/d.dtd\">" + kOpen + body,
      "<!DOCTYPE response PUBLIC \"-//x//y//EN\" \"URL/p.dtd\">" + kOpen + body,
      // Schema location hints: another namespace, the response namespace
      // itself, and no namespace.
      "<response xmlns=\"urn:tarnmin:telo:response:1\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"urn:other URL/other.xsd\"><resultSet><rowMetaData>"
      "<o:column xmlns:o=\"urn:other\">a</o:column></rowMetaData></resultSet></response>",
      "<response xmlns=\"urn:tarnmin:telo:response:1\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"urn:tarnmin:telo:response:1 URL/mine.xsd\">" + body,
      "<response xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:noNamespaceSchemaLocation=\"URL/nons.xsd\">" + body,
  };
  for (const std::string& pattern : answers) {
    const std::string answer = replaceAll(pattern, "URL", server.url());
    SCOPED_TRACE(answer);
    // Whether the answer converts or raises is left open here. What matters is that the server
    // receives no request.
    const std::string text = outcome(answer);
    EXPECT_EQ(text.find("fetched"), std::string::npos) << text;
  }
  // The message part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(server.requests().empty()) << server.requests().front();
}

TEST_P(HostileAnswerTest, EntityExpansionIsBounded) {
  // A billion laughs: 10^9 expansions. And one large entity referenced very
  // often: a gigabyte of text from a small answer.
  std::string laughs = "<!DOCTYPE response [<!ENTITY l0 \"ha\">";
  // Each level refers ten times to the one below, so l1 stands for 10 copies of the two letters
  // and l9 for 10^9, about two gigabytes of text.
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]>" + kOpen + "<resultSet><rowMetaData><column>&l9;</column></rowMetaData>"
            "</resultSet></response>";

  std::string wide = "<!DOCTYPE response [<!ENTITY w \"" + std::string(10000, 'w') + "\">]>" +
                     kOpen + "<resultSet><rowMetaData><column>";
  // These are 10^5 references to 10^4 characters, or 10^9 characters, from about 310 KB of input.
  // The nesting is one level deep, so a limit on depth alone would not stop it.
  for (int i = 0; i < 100000; ++i) wide += "&w;";
  wide += "</column></rowMetaData></resultSet></response>";

  for (const std::string* answer : {&laughs, &wide}) {
    bool raised = false;
    const std::string text = outcome(*answer, &raised);
    EXPECT_TRUE(raised);
    // The limit has to surface as an ordinary parse error. Only the first 300 characters are
    // printed on failure, as the outcome could be huge.
    EXPECT_EQ(text.rfind("Major error in parsing XML - Message: ", 0), 0u) << text.substr(0, 300);
  }
}

// The counterpart of the test above: the limit must not turn away an answer that makes modest use
// of entities.
TEST_P(HostileAnswerTest, FewInternalEntitiesStillExpand) {
  const std::string answer = "<!DOCTYPE response [<!ENTITY who \"world\">]>" + kOpen +
                             "<resultSet><rowMetaData><column>hello &who;</column></rowMetaData>"
                             "</resultSet></response>";
  EXPECT_EQ(outcome(answer), "| hello world | \n");
}

TEST_P(HostileAnswerTest, NestingPastTheLimitIsRefusedHoweverItIsHidden) {
  const std::string sep = TELOException::CAUSE_SEPARATOR;
  std::string plainDeep = kOpen;
  for (int i = 0; i < 100000; ++i) plainDeep += "<cause>";
  struct Case {
    const char* name;
    std::string answer;
    std::string converted;  // the text of what the conversion raises
  };
  const std::string tooDeep = XMLConverter::NESTED_TOO_DEEP;
  // 255 causes below the report: the innermost message is level 256.
  std::string deepest = "outer";
  for (int i = 0; i < 252; ++i) deepest += sep + "inner";
  deepest += sep;
  const Case cases[] = {
      {"10^5 levels in an internal entity", testsupport::deepInEntity(100000), tooDeep},
      {"10^5 levels in an entity of character references",
       testsupport::deepInEntity(100000, true), tooDeep},
      // The entity's causes have no message: the first is a level of its own
      // with an empty message, whose first child is taken for its message.
      {"256 levels through an entity", testsupport::deepInEntity(254), "m" + sep},
      {"257 levels through an entity", testsupport::deepInEntity(255), tooDeep},
      {"256 levels, the innermost an empty tag", testsupport::reportOfDepth(256), deepest},
      {"257 levels, the innermost an empty tag", testsupport::reportOfDepth(257), tooDeep},
      {"10^5 levels in UTF-16", testsupport::utf16(plainDeep, false), tooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool raised = false;
    EXPECT_EQ(outcome(c.answer, &raised), c.converted);
    EXPECT_TRUE(raised);
    EXPECT_EQ(domOutcome(c.answer), c.converted == tooDeep ? tooDeep : "parsed");
  }
}

TEST_P(HostileAnswerTest, HtmlPagesAreToldApartInEveryEncoding) {
  for (const testsupport::HtmlPage& page : testsupport::htmlPagesInEveryEncoding("502 Bad Gateway")) {
    SCOPED_TRACE(page.name);
    EXPECT_EQ(outcome(page.page), MsgCat::MSG120 + page.title);
    EXPECT_EQ(domOutcome(page.page), MsgCat::MSG120 + page.title);
  }
  // Answers in those encodings still convert, however many elements they
  // have.
  std::vector<std::vector<std::string>> rows;
  std::string expected = "| a | \n";
  for (int i = 0; i < 300; ++i) {
    rows.push_back({std::to_string(i)});
    expected += "| " + std::to_string(i) + " | \n";
  }
  const std::string answer = testsupport::resultSetXml({"a"}, rows);
  for (const std::string& encoded : {"\xEF\xBB\xBF" + answer, testsupport::utf16(answer, false),
                                     testsupport::utf16(answer, true)}) {
    EXPECT_EQ(outcome(encoded), expected);
    EXPECT_EQ(domOutcome(encoded), "parsed");
  }
}

INSTANTIATE_TEST_SUITE_P(SchemaFoundOrNot, HostileAnswerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Gives the two runs readable suffixes in place of the indexes 0 and 1.
                           return info.param ? "SchemaFound" : "SchemaMissing";
                         });

}  // namespace
