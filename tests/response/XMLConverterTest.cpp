/*
 * Feeds complete answers to XMLConverter and checks what comes out: either a filled ResultSet or a
 * TELOException with its text, type, source and recoverable flag. Most tests go through convert or
 * failure, which build a new converter for each answer, so a change to telo.props made between two
 * calls applies to the second. Tests that hand in an already filled ResultSet also show whether a
 * failure empties it or leaves it alone. Logging and first use in a process are checked from
 * outside, by starting the xmlconvert_probe program and comparing the files its output is sent to.
 */
#include <zaminfo/response/XMLConverter.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>
#include <zaminfo/response/ResultSet.h>
#include "support/ResponseXml.h"
#include "support/TempDir.h"

using zam::info::MsgCat;
using zam::info::ResultSet;
using zam::info::TELOException;
using zam::info::XMLConverter;

namespace {

// Stands between the messages of two chained levels. A report "A" caused by "B" reads "A", this
// text, then "B"; a cause with an empty message leaves it at the very end.
const std::string kSep = "\n   Caused by:\n   ";

// googletest builds a new fixture object for each test, so each one starts with its own directory
// and its own telo.props, whatever an earlier test wrote or unset.
class XMLConverterTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::useTeloProps(dir, "http://127.0.0.1:9/unused"); }

  // Points the property "XMLConverter" at another schema.
  void useSchema(const std::string& path) {
    // This replaces the whole file, so the StreamProducer line has to be written again to stay in
    // it. Converters built after this call use the new location.
    dir.write("telo.props", "StreamProducer = http://127.0.0.1:9/unused\nXMLConverter = " + path +
                                "\n");
  }

  // A TELOException is not caught here: it leaves the helper and fails the test, so use this for
  // answers that are expected to convert.
  static ResultSet convert(const std::string& answer) {
    ResultSet result;
    XMLConverter().convertXMLResponse(result, answer);
    return result;
  }

  // The exception the answer raises; `result` is what the conversion leaves.
  static TELOException failure(const std::string& answer, ResultSet& result) {
    try {
      XMLConverter().convertXMLResponse(result, answer);
    } catch (const TELOException& e) {
      // Returned by value, so the caller can go on examining the exception after the handler has
      // ended.
      return e;
    }
    // ADD_FAILURE is needed because FAIL contains a plain return and does not compile in a
    // function with a return value. The test is marked as failed and goes on with a default
    // exception.
    ADD_FAILURE() << "no exception for: " << answer;
    return TELOException();
  }
  static TELOException failure(const std::string& answer) {
    ResultSet result;
    return failure(answer, result);
  }

  // Handed to a conversion to make its effect visible: size 1 and column "kept" mean the result
  // was not touched, size 0 and no columns mean it was emptied.
  static ResultSet filled() {
    ResultSet r({"kept"});
    r.addRow({"v"});
    return r;
  }

  testsupport::TempDir dir;
};

// The by-value parameter accepts the temporaries convert returns as well as named result sets, and
// toString runs on the parameter, not on the caller's object.
std::string text(ResultSet r) { return r.toString(); }

// ---------------------------------------------------------------- no answer

TEST_F(XMLConverterTest, EmptyNoTextAndLoneNewlineRaiseNoXmlAndLeaveResultAlone) {
  // These whole strings count as no answer, "no text" in any mix of case. They are turned away
  // before the result is emptied, unlike the failures in the tests below.
  for (const char* answer : {"", "no text", "No Text", "NO TEXT", "\n"}) {
    // PrintToString quotes and escapes the answer, so the empty string and the newline can be told
    // apart in a failure message.
    SCOPED_TRACE(testing::PrintToString(answer));
    ResultSet result = filled();
    TELOException e = failure(answer, result);
    EXPECT_STREQ(e.what(), "No xml returned");
    EXPECT_EQ(e.getType(), "XMLConverterException");
    EXPECT_EQ(e.getSource(), "API");
    EXPECT_FALSE(e.isRecoverable());
    EXPECT_EQ(result.size(), 1);
    EXPECT_EQ(result.getMetaData().getColumnName(1), "kept");
  }
}

// One newline more than the special case is enough to make this an ordinary, malformed document:
// the result is emptied first and the parser then fails.
TEST_F(XMLConverterTest, TwoNewlinesGoToTheParserAndEmptyTheResult) {
  ResultSet result = filled();
  TELOException e = failure("\n\n", result);
  // rfind with start position 0 can match at the beginning only, so this is a "starts with" test.
  // The position and wording that follow are left open.
  EXPECT_EQ(std::string(e.what()).rfind("Major error in parsing XML - Message: line ", 0), 0u)
      << e.what();
  EXPECT_EQ(result.size(), 0);
  EXPECT_EQ(result.getMetaData().getColumnCount(), 0);
}

// ---------------------------------------------------------------- HTML pages

TEST_F(XMLConverterTest, HtmlPagesRaiseTheHtmlMessageWithTheirTitle) {
  struct Case {
    const char* page;
    const char* title;  // appended to MSG120
  } cases[] = {
      {"<HTML><HEAD><TITLE>Proxy Error</TITLE></HEAD><BODY>x</BODY></HTML>", "Proxy Error"},
      {"<html><head><title>Not Found</title></head></html>", "Not Found"},
      {"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n<html><title lang=\"en\">500</title>",
       "500"},
      {"<!doctype html><body><TiTlE>mixed</tItLe>", "mixed"},
      {"<HTML><BODY>no title at all</BODY></HTML>", ""},
      {"<HTML><TITLE>never closed", ""},
      {"<HTML><TITLE", ""},
      {"<HTML><TITLE></TITLE>", ""},
  };
  // Tag names match in any case and attributes of the title tag are skipped. A title that is
  // missing, empty or not closed gives an empty title, but the page still counts as HTML.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    ResultSet result = filled();
    TELOException e = failure(c.page, result);
    EXPECT_EQ(e.what(), MsgCat::MSG120 + c.title);
    // HTML pages leave the type empty, whereas "No xml returned" and the nesting limit carry
    // "XMLConverterException".
    EXPECT_EQ(e.getType(), "");
    EXPECT_EQ(result.size(), 0);
  }
  // The loop compares with MSG120 itself and would follow a change in its wording; this literal
  // pins the text a user gets to see.
  EXPECT_STREQ(failure("<HTML><TITLE>Proxy Error</TITLE>").what(),
            "HTML returned instead of XML.  This usually means either there is a problem with the "
            "proxy cache, e.g. it is unable to find the TELO server; or an unhandled exception in "
            "the TELO servlet.  The title of the HTML document is: Proxy Error");
}

// A well-formed page would also be recognised by its document element, as the next test shows.
// These pages must therefore be malformed to show that a leading blank or newline takes them past
// the first check.
TEST_F(XMLConverterTest, HtmlIsRecognisedOnlyAtTheVeryFirstCharacter) {
  // Not well formed (unclosed <P>), so the parser, not the HTML check, fails.
  for (const char* page : {" <HTML><TITLE>x</TITLE><BODY><P>open</BODY></HTML>",
                           "\n<!DOCTYPE HTML><HTML><TITLE>x</TITLE><P></HTML>"}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(std::string(failure(page).what()).rfind("Major error in parsing XML - Message: ", 0),
              0u);
  }
}

// These pages do not start with a plain html tag: a declaration, a comment or a namespace prefix
// comes first, or a namespace is declared on it. The document element's name decides, in upper or
// lower case and with or without a prefix.
TEST_F(XMLConverterTest, XhtmlErrorPageOfAProxyIsAnHtmlAnswer) {
  // As a proxy sends it: declaration, DOCTYPE naming an external DTD, namespace.
  const std::string page =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
      "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\">\n"
      "<head><title>500 Unable to connect</title></head>\n"
      "<body><h1>Unable to connect</h1></body></html>\n";
  struct Case {
    std::string page;
    const char* title;
  };
  const Case cases[] = {
      {page, "500 Unable to connect"},
      {"<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Bad Gateway</title></head></html>",
       "Bad Gateway"},
      {"<!-- proxy --><HTML lang=\"en\"><TITLE>x</TITLE></HTML>", "x"},
      // A prefixed title is not looked for: the page is still told apart.
      {"<?xml version=\"1.0\"?><h:html xmlns:h=\"http://www.w3.org/1999/xhtml\">"
       "<h:title>t</h:title></h:html>",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(failure(c.page).what(), MsgCat::MSG120 + c.title);
  }
}

// ---------------------------------------------------------------- nesting

TEST_F(XMLConverterTest, AnswerNestedTooDeepIsRefusedBeforeParsing) {
  // None of the 100000 cause elements is closed, so the text is malformed as well as deep. Getting
  // the nesting message instead of a parse error shows that the depth is checked first.
  const std::string deep = std::string("<response xmlns=\"") + testsupport::kResponseNamespace +
                           "\">" + [] {
                             std::string t;
                             for (int i = 0; i < 100000; ++i) t += "<cause>";
                             return t;
                           }();
  ResultSet result = filled();
  TELOException e = failure(deep, result);
  EXPECT_STREQ(e.what(), "Answer refused: its elements nest deeper than 256 levels");
  EXPECT_EQ(e.getType(), "XMLConverterException");
  EXPECT_EQ(e.getSource(), "API");
  // The refusal comes after the result has been emptied, so the caller does not keep the rows of
  // an earlier answer.
  EXPECT_EQ(result.size(), 0);
}

TEST_F(XMLConverterTest, ChainOfAHundredCausesStillConverts) {
  std::vector<testsupport::ReportLevel> levels;
  std::string expected;
  // 101 levels are one report and 100 causes. The innermost message sits on level 103 of the
  // document, well under the limit of 256.
  for (int i = 0; i < 101; ++i) {
    // The outermost level alone has a type, so "Outer" below shows that the chain takes its type
    // from there and not from the last cause read.
    levels.push_back({"level " + std::to_string(i), i == 0 ? "Outer" : "", "Servlet", "true"});
    expected += (i == 0 ? "" : kSep) + ("level " + std::to_string(i));
  }
  TELOException e = failure(testsupport::exceptionXml(levels));
  EXPECT_EQ(e.what(), expected);
  EXPECT_EQ(e.getType(), "Outer");
  EXPECT_TRUE(e.isRecoverable());
}

// ---------------------------------------------------------------- result sets

TEST_F(XMLConverterTest, CompactPrettyAndCommentedResultSetsConvertAlike) {
  const std::string compact = testsupport::resultSetXml({"id", "name"}, {{"1", "a b"}, {"2", ""}});
  const std::string pretty = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- answer -->
<response xmlns="urn:tarnmin:telo:response:1">
  <!-- a result set -->
  <resultSet>
    <rowMetaData>
      <column>id</column>
      <!-- second column -->
      <column>name</column>
    </rowMetaData>
    <row>
      <value>1</value> <?pi between cells?>
      <value><!-- before the text -->a b</value>
    </row>
    <row>
      <value>2</value>
      <value/>
    </row>
  </resultSet>
</response>
)";
  // Well formed but in no namespace: invalid, so whitespace and comments all
  // stay in the tree; it is converted all the same.
  const std::string xmlns = " xmlns=\"urn:tarnmin:telo:response:1\"";
  // Cutting out the first xmlns attribute leaves the rest of the document as it is, so any
  // difference in the outcome would come from the missing namespace.
  const std::string noNamespace = std::string(pretty).erase(pretty.find(xmlns), xmlns.size());

  const std::string expected = "| id | name | \n| 1 | a b | \n| 2 |  | \n";
  // One expected text serves all three forms: blanks, comments and processing instructions between
  // the elements add no cells, and the comment in front of "a b" does not hide the text behind it.
  for (const std::string* answer : {&compact, &pretty, &noNamespace}) {
    SCOPED_TRACE(*answer);
    ResultSet r = convert(*answer);
    EXPECT_EQ(r.size(), 2);
    EXPECT_EQ(r.getMetaData().getColumnCount(), 2);
    EXPECT_EQ(text(r), expected);
    // The conversion leaves the cursor before the first row, so next() has to be called before a
    // value can be read.
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.getInt("id"), 1);
    EXPECT_EQ(r.getString("name"), "a b");
  }
}

TEST_F(XMLConverterTest, AnswerWithoutRowMetaDataIsAnEmptyResultSet) {
  const std::string ns = testsupport::kResponseNamespace;
  // Without columns there is nowhere to put a value, so the row holding "x" is dropped. A document
  // element other than response also reads as an empty result set, provided it has an element
  // child.
  for (const std::string& answer :
       {testsupport::resultSetXml({}, {}), "<response xmlns=\"" + ns + "\"><resultSet></resultSet></response>",
        "<response xmlns=\"" + ns + "\"><resultSet><row><value>x</value></row></resultSet></response>",
        std::string("<other><anything/></other>")}) {
    SCOPED_TRACE(answer);
    // Starting from a filled set shows that the old column and row are removed and not just left
    // without additions.
    ResultSet r = filled();
    XMLConverter().convertXMLResponse(r, answer);
    EXPECT_EQ(r.size(), 0);
    EXPECT_EQ(r.getMetaData().getColumnCount(), 0);
  }
}

TEST_F(XMLConverterTest, RowsKeepOneValuePerColumn) {
  struct Case {
    std::vector<std::vector<std::string>> rows;
    std::string expected;
  } cases[] = {
      // Cells beyond the columns are dropped.
      {{{"1", "2", "3"}}, "| a | b | \n| 1 | 2 | \n"},
      // A cell without text is the empty string.
      {{{"", "2"}}, "| a | b | \n|  | 2 | \n"},
      // Missing cells read as empty values too, so the row prints whole.
      {{{"1"}, {}}, "| a | b | \n| 1 |  | \n|  |  | \n"},
  };
  for (const Case& c : cases) {
    ResultSet r = convert(testsupport::resultSetXml({"a", "b"}, c.rows));
    EXPECT_EQ(text(r), c.expected);
    ASSERT_TRUE(r.next());
    // Column numbers start at 1. The cells "1", "2", "3" give "2" here; a row sent with "1" alone
    // gives the empty string.
    EXPECT_EQ(r.getString(2), c.rows[0].size() > 1 ? c.rows[0][1] : "");
    // The result set has two columns, so the third cell of the first case cannot be reached
    // either: asking for it raises an exception instead of giving an empty value.
    EXPECT_THROW(r.getString(3), TELOException);
  }
}

TEST_F(XMLConverterTest, TextIsUnescapedAndKeptExactly) {
  // The helper escapes these when it builds the answer, so the converter must undo exactly one
  // level. The last value has to come back as the five characters of "&amp;" and not as a single
  // "&".
  const std::vector<std::string> values = {
      "<&>\"'", "  two  blanks  ", "line\nbreak", "tab\there", "caf\xc3\xa9 \xe4\xb8\xad",
      "]]>", "&amp;"};
  ResultSet r = convert(testsupport::resultSetXml({"c\xc3\xa9", "x<y"}, {{values[0], values[1]}}));
  EXPECT_EQ(r.getMetaData().getColumnName(1), "c\xc3\xa9");
  EXPECT_EQ(r.getMetaData().getColumnNumber("x<y"), 2);
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    ResultSet one = convert(testsupport::resultSetXml({"v"}, {{v}}));
    ASSERT_TRUE(one.next());
    EXPECT_EQ(one.getString(1), v);
  }
}

TEST_F(XMLConverterTest, ManyRowsAreAllRead) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 5000; ++i) rows.push_back({std::to_string(i), "x"});
  ResultSet r = convert(testsupport::resultSetXml({"n", "x"}, rows));
  ASSERT_EQ(r.size(), 5000);
  // Stepping back from behind the end lands on the last row, which holds 4999 because the
  // numbering starts at 0.
  r.afterLast();
  ASSERT_TRUE(r.previous());
  EXPECT_EQ(r.getInt("n"), 4999);
}

// ---------------------------------------------------------------- exception reports

TEST_F(XMLConverterTest, ReportLevelsBecomeOneChainedException) {
  using testsupport::ReportLevel;
  // The four strings of a level are message, type, source and recoverable flag. The flag counts as
  // set for "true" in any case; "yes", an empty value and "true " with a trailing blank all read
  // as false.
  struct Case {
    std::vector<ReportLevel> levels;
    std::string what, type, source;
    bool recoverable;
  } cases[] = {
      {{{"one", "T", "Servlet", "false"}}, "one", "T", "Servlet", false},
      {{{"m", "T", "S", "TRUE"}}, "m", "T", "S", true},
      {{{"m", "T", "S", "True"}}, "m", "T", "S", true},
      {{{"m", "T", "S", "yes"}}, "m", "T", "S", false},
      {{{"m", "T", "S", "true "}}, "m", "T", "S", false},
      {{{"m", "T", "S", ""}}, "m", "T", "S", false},
      // Outermost level without type and source.
      {{{"bare", "", "", ""}}, "bare", "", "", false},
      {{{"", "T", "S", "true"}}, "", "T", "S", true},
      // Three levels: the outer level names type, source and flag.
      {{{"A", "TA", "SA", "true"}, {"B", "TB", "SB", "false"}, {"C", "", "", "TRUE"}},
       "A" + kSep + "B" + kSep + "C", "TA", "SA", true},
      {{{"A", "TA", "SA", "no"}, {"B", "TB", "SB", "true"}}, "A" + kSep + "B", "TA", "SA", false},
      {{{"A <&>", "T", "S", ""}, {"", "", "", ""}}, "A <&>" + kSep, "T", "S", false},
  };
  for (const Case& c : cases) {
    const std::string answer = testsupport::exceptionXml(c.levels);
    SCOPED_TRACE(answer);
    ResultSet result = filled();
    TELOException e = failure(answer, result);
    EXPECT_EQ(e.what(), c.what);
    EXPECT_EQ(e.getType(), c.type);
    EXPECT_EQ(e.getSource(), c.source);
    EXPECT_EQ(e.isRecoverable(), c.recoverable);
    // A report empties the result just as a parse failure does, so old rows cannot be mistaken for
    // the answer.
    EXPECT_EQ(result.size(), 0);
    EXPECT_EQ(result.getMetaData().getColumnCount(), 0);
  }
}

TEST_F(XMLConverterTest, PrettyPrintedAndCommentedReportsConvertLikeCompactOnes) {
  const std::string body = R"(
  <!-- report -->
  <xmlexception type="TA" source="SA" isRecoverable="true">
    <message>A</message>
    <!-- cause -->
    <cause type="TB"><message>B</message>
      <cause><message>C</message></cause>
    </cause>
  </xmlexception>
)";
  // Lower-case "xmlexception" is still a report; the schema does not know it,
  // so this answer is invalid and whitespace stays in the tree.
  for (const std::string& root :
       {std::string("<response xmlns=\"urn:tarnmin:telo:response:1\">"), std::string("<response>")}) {
    // The whitespace and comments left in the tree must not be taken for a message or a cause. The
    // cause's own type "TB" is dropped in favour of the outer "TA".
    TELOException e = failure(root + body + "</response>\n");
    EXPECT_EQ(e.what(), "A" + kSep + "B" + kSep + "C");
    EXPECT_EQ(e.getType(), "TA");
    EXPECT_EQ(e.getSource(), "SA");
    EXPECT_TRUE(e.isRecoverable());
  }
}

TEST_F(XMLConverterTest, DeepReportsChainEveryLevelUpToTheDepthLimit) {
  // 254 levels: the innermost message element is level 256 of the document.
  std::vector<testsupport::ReportLevel> levels;
  std::string expected;
  for (int i = 0; i < 254; ++i) {
    levels.push_back({"L" + std::to_string(i), "T", "S", ""});
    expected += (i ? kSep : "") + "L" + std::to_string(i);
  }
  EXPECT_EQ(failure(testsupport::exceptionXml(levels)).what(), expected);
  // With 255 levels the innermost message falls on level 257. The answer is refused as a whole,
  // not cut: none of the 254 permitted messages shows up in the text.
  levels.push_back({"one too deep", "T", "S", ""});
  EXPECT_EQ(failure(testsupport::exceptionXml(levels)).what(), XMLConverter::NESTED_TOO_DEEP);
}

// ---------------------------------------------------------------- incomplete documents

TEST_F(XMLConverterTest, DocumentsLackingNodesRaiseOrReadAsEmpty) {
  const std::string open = "<response xmlns=\"urn:tarnmin:telo:response:1\">";
  // The document element has no element child.
  for (const std::string& answer : {open + "</response>", std::string("<response/>"),
                                    open + "some text<!-- c --></response>"}) {
    SCOPED_TRACE(answer);
    // Text and comments do not count: a document element without an element child is reported as
    // empty, whatever else it contains.
    EXPECT_STREQ(failure(answer).what(), "received xml message is empty.");
  }
  // A report level without a message element keeps its attributes.
  TELOException e = failure(open + "<XMLException type=\"T\" source=\"S\"/></response>");
  EXPECT_STREQ(e.what(), "");
  EXPECT_EQ(e.getType(), "T");
  EXPECT_EQ(e.getSource(), "S");
  // A column without text has the empty name.
  ResultSet r = convert(open + "<resultSet><rowMetaData><column/><column>b</column></rowMetaData>"
                        "<row><value>1</value><value>2</value></row></resultSet></response>");
  // The nameless column keeps its place, so "b" stays number 2 and the values remain lined up with
  // their columns.
  EXPECT_EQ(r.getMetaData().getColumnName(1), "");
  EXPECT_EQ(r.getMetaData().getColumnNumber("b"), 2);
}

// ---------------------------------------------------------------- parse failures

TEST_F(XMLConverterTest, NotWellFormedAnswersGiveThePositionOfTheFault) {
  struct Case {
    std::string answer, what;
  } cases[] = {
      {"<response xmlns=\"urn:tarnmin:telo:response:1\">\n  <resultSet>\n\n"
       "    <rowMetaData></rowMeta>\n  </resultSet>\n</response>\n",
       "Major error in parsing XML - Message: line 4, char 20: expected end of tag 'rowMetaData'"},
      {"garbage", "Major error in parsing XML - Message: line 1, char 1: invalid document structure"},
  };
  for (const Case& c : cases) {
    ResultSet result = filled();
    TELOException e = failure(c.answer, result);
    EXPECT_EQ(e.what(), c.what);
    EXPECT_EQ(e.getType(), "");
    EXPECT_EQ(e.getSource(), "");
    EXPECT_FALSE(e.isRecoverable());
    EXPECT_EQ(result.size(), 0);
  }
  // Truncated answers and bad bytes fail the same way, never crash.
  const std::string full = testsupport::resultSetXml({"a"}, {{"1"}});
  // The cuts fall at 1, 8, 15 and so on. Zero is left out because an empty answer raises "No xml
  // returned", and the bound keeps the complete, valid answer out.
  for (size_t cut = 1; cut < full.size(); cut += 7) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(std::string(failure(full.substr(0, cut)).what()).rfind("Major error in parsing XML", 0), 0u);
  }
  EXPECT_EQ(std::string(failure(testsupport::resultSetXml({"\xff\xfe"}, {})).what())
                .rfind("Major error in parsing XML", 0),
            0u);
}

TEST_F(XMLConverterTest, EveryAnswerIsParsedAfreshWhateverCameBefore) {
  // One process parses many answers: a failed, an invalid or a reporting
  // answer must leave nothing behind for the next one.
  const std::string good = testsupport::resultSetXml({"a"}, {{"1"}});
  const std::string open = "<response xmlns=\"urn:tarnmin:telo:response:1\">";
  // Each round goes through a failure, a success, an invalid answer and a report. The later rounds
  // repeat this so that the last answer of one round is followed by the truncated one of the next.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(std::string(failure(good.substr(0, good.size() / 2)).what())
                  .rfind("Major error in parsing XML", 0),
              0u);
    EXPECT_EQ(text(convert(good)), "| a | \n| 1 | \n");
    // "| " and a newline is how a result set without columns prints; the stray element is invalid
    // but raises nothing.
    EXPECT_EQ(text(convert(open + "<resultSet><stray/></resultSet></response>")), "| \n");
    EXPECT_STREQ(failure(testsupport::exceptionXml("m", "T", "S", "true")).what(), "m");
    EXPECT_EQ(text(convert(good)), "| a | \n| 1 | \n");
  }
}

TEST_F(XMLConverterTest, WellFormedButInvalidAnswersAreStillConverted) {
  const std::string open = "<response xmlns=\"urn:tarnmin:telo:response:1\">";
  ResultSet r = convert(open + "<resultSet><rowMetaData><column>a</column></rowMetaData>"
                        "<row><value>1</value><extra>2</extra></row><stray/></resultSet></response>");
  // Unknown elements are passed over: "extra" adds no second cell to the row and "stray" adds no
  // second row.
  EXPECT_EQ(text(r), "| a | \n| 1 | \n");
}

TEST_F(XMLConverterTest, MakeTELOExceptionFormatsAndCutsAt999Characters) {
  TELOException e = XMLConverter::makeTELOException("Error", "initialization", "boom");
  EXPECT_STREQ(e.what(), "Error in initialization - Message: boom");
  EXPECT_EQ(e.getType(), "");
  EXPECT_FALSE(e.isRecoverable());
  const std::string longDetail(2000, 'x');
  // The prefix "K in W - Message: " has 18 characters, so the full text would be 2018 long. The
  // limit of 999 applies to the whole message, not to the detail alone.
  EXPECT_EQ(std::string(XMLConverter::makeTELOException("K", "W", longDetail.c_str()).what()).size(),
            999u);
}

// ---------------------------------------------------------------- configuration

TEST_F(XMLConverterTest, MissingPropertyOrPropertiesFileFailsConstruction) {
  // The file is found and readable but lacks the XMLConverter line, so the message names the
  // property. The second half removes the way to the file itself, and the message names the file.
  dir.write("telo.props", "StreamProducer = http://127.0.0.1:9/x\n");
  try {
    XMLConverter converter;
    FAIL() << "constructed without the property";
  } catch (const TELOException& e) {
    EXPECT_STREQ(e.what(), "Invalid parameter propertyName XMLConverter");
  }
  ::unsetenv("TELO_PROPS");
  try {
    XMLConverter converter;
    FAIL() << "constructed without TELO_PROPS";
  } catch (const TELOException& e) {
    EXPECT_STREQ(e.what(), "Cannot find or open properties file: telo");
  }
}

// A copy of the response schema that gives isRecoverable a default of
// "true": whether an answer that leaves the attribute out is recoverable
// shows which schema the converter validated it against.
std::string schemaDefaultingRecoverable() {
  std::string schema = testsupport::readFile(testsupport::responseSchemaPath());
  const std::string attribute = "name=\"isRecoverable\" type=\"xs:string\"";
  const size_t at = schema.find(attribute);
  // An empty string tells the caller that the attribute is not written in exactly this form. The
  // test asserts on that, because an unchanged schema would make the two locations impossible to
  // tell apart.
  if (at == std::string::npos) return std::string();
  // Inserting right behind the type attribute keeps the declaration well formed: it then ends in
  // type="xs:string" default="true".
  schema.insert(at + attribute.size(), " default=\"true\"");
  return schema;
}

TEST_F(XMLConverterTest, EachSchemaLocationUsesItsOwnSchemaAndUnloadableOnesAreSkipped) {
  const std::string variant = schemaDefaultingRecoverable();
  ASSERT_FALSE(variant.empty());
  // The empty flag leaves the attribute out of the answer, so a recoverable exception can only
  // result from the default in the variant schema.
  const std::string answer = testsupport::exceptionXml("m", "T", "S", "");
  // Each call builds a new converter and so picks up the location that useSchema wrote last. The
  // answer stays the same throughout; the schema is all that changes.
  auto recoverable = [&] { return failure(answer).isRecoverable(); };

  EXPECT_FALSE(recoverable());  // the project's schema
  const std::string other = dir.write("other.xsd", variant);
  useSchema(other);
  EXPECT_TRUE(recoverable());
  useSchema(testsupport::responseSchemaPath());
  // Going back to the first location shows that the variant did not stay in force after it had
  // been used.
  EXPECT_FALSE(recoverable());

  // A location that cannot be loaded, missing or broken, leaves the answer
  // unvalidated but converted; a schema put there later is then used.
  const std::string later = dir.path() + "/later/schema.xsd";
  useSchema(later);
  EXPECT_FALSE(recoverable());
  EXPECT_EQ(convert(testsupport::resultSetXml({"a"}, {{"1"}})).size(), 1);
  useSchema(dir.write("broken.xsd", "<xs:schema"));
  EXPECT_FALSE(recoverable());
  // The directory has to come first, as ofstream creates files but no directories.
  std::filesystem::create_directory(dir.path() + "/later");
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the next converter reads the schema.
  std::ofstream(later) << variant;
  useSchema(later);
  EXPECT_TRUE(recoverable());
}

// ---------------------------------------------------------------- logging (child process)

struct ProbeRun {
  // What the child wrote to standard output and to standard error, where the log lines are looked
  // for.
  std::string out, err;
};

// Runs one conversion in a child process with debug logging on. Variables set in front of the
// command hold for the child alone, so logging in the test process stays as it is. Each run
// overwrites answer.xml, out and err, which is why the texts are returned and not the paths.
ProbeRun runProbe(const testsupport::TempDir& dir, const std::string& answer) {
  const std::string answerFile = dir.write("answer.xml", answer);
  const std::string probe = std::string(TARNMIN_BINARY_DIR) + "/tests/xmlconvert_probe";
  const std::string command = "TELO_API_LOGGING=debug TELO_PROPS='" + dir.path() + "' '" + probe +
                              "' '" + answerFile + "' >'" + dir.path() + "/out' 2>'" + dir.path() +
                              "/err'";
  // A failing exit status is recorded without stopping the run, so the output read next can still
  // appear in the caller's messages.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return {testsupport::readFile(dir.path() + "/out"), testsupport::readFile(dir.path() + "/err")};
}

// The first conversions of a process, which set the parser up and first
// use the grammar's content models, met by many threads at once: each run
// is a fresh process, so "first" is real. A race shows as a crash, a wrong
// line, or (under the leak checker) a model built twice.
TEST_F(XMLConverterTest, FirstConversionsOfManyThreadsAtOnceAllSucceed) {
  const std::string probe = std::string(TARNMIN_BINARY_DIR) + "/tests/xmlconvert_probe";
  const int kThreads = 16;
  const struct {
    std::string answer, line;
  } cases[] = {
      {testsupport::resultSetXml({"a", "b"}, {{"1", "2"}, {"3", "4"}}), "rows 2"},
      // Invalid: its validity error quotes the formatted content model.
      {"<response xmlns=\"urn:tarnmin:telo:response:1\"><resultSet><bogus/></resultSet></response>",
       "rows 0"},
      {testsupport::exceptionXml("m", "T", "S", ""), "exception m"},
  };
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string answerFile = dir.write("answer.xml", c.answer);
    expected.clear();
    // Each thread prints the same line, so the expected text is 16 equal lines and does not depend
    // on the order in which the threads finish.
    for (int i = 0; i < kThreads; ++i) expected += c.line + "\n";
    // The chance to hit a race comes once in each process, at first use, so the program is started
    // eight times for each answer instead of looping inside one process.
    for (int run = 0; run < 8; ++run) {
      const std::string out = dir.path() + "/out";
      const std::string command = "TELO_PROPS='" + dir.path() + "' '" + probe + "' '" +
                                  answerFile + "' " + std::to_string(kThreads) + " >'" + out + "'";
      // A crash in any thread ends the child with a non-zero status and stops the test here,
      // before its incomplete output is compared.
      ASSERT_EQ(std::system(command.c_str()), 0) << "run " << run;
      ASSERT_EQ(testsupport::readFile(out), expected) << "run " << run;
    }
  }
}

// Twenty rows is where the log changes from the full table to a count. Each half also checks that
// the other form is absent, so exactly one of them is written on either side of the limit.
TEST_F(XMLConverterTest, ResultSetsOfTwentyRowsAreLoggedByCountNineteenInFull) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 19; ++i) rows.push_back({"r" + std::to_string(i)});
  ProbeRun nineteen = runProbe(dir, testsupport::resultSetXml({"c"}, rows));
  EXPECT_EQ(nineteen.out, "rows 19\n");
  EXPECT_NE(nineteen.err.find("DEBUG XMLConverter : resultset : | c | \n| r0 | \n"), std::string::npos)
      << nineteen.err;
  EXPECT_NE(nineteen.err.find("| r18 | \n"), std::string::npos);
  EXPECT_EQ(nineteen.err.find("resultSet contains"), std::string::npos);

  // One more row is the whole difference between the two runs: 19 rows are printed up to "r18", 20
  // are just counted.
  rows.push_back({"r19"});
  ProbeRun twenty = runProbe(dir, testsupport::resultSetXml({"c"}, rows));
  EXPECT_EQ(twenty.out, "rows 20\n");
  EXPECT_NE(twenty.err.find("DEBUG XMLConverter : resultSet contains 20 rows\n"), std::string::npos)
      << twenty.err;
  EXPECT_EQ(twenty.err.find("resultset : "), std::string::npos);
}

TEST_F(XMLConverterTest, HelperDocumentsAreValidAndInvalidOnesAreLogged) {
  using testsupport::ReportLevel;
  // Markup characters, quotes, line breaks and tabs are included because the helpers have to
  // escape them. If a helper built an invalid document, other tests would pass or fail for the
  // wrong reason, since invalid answers are converted too.
  for (const std::string& answer :
       {testsupport::resultSetXml({"a <&>", "b\"'"}, {{"1", "x\ny"}, {"", "\t"}}),
        testsupport::resultSetXml({}, {}),
        testsupport::exceptionXml(
            std::vector<ReportLevel>{{"A", "T\"<", "S&", "true"}, {"B", "", "", ""}})}) {
    SCOPED_TRACE(answer);
    ProbeRun run = runProbe(dir, answer);
    // This line shows that the log was really written. Without it, the missing error message
    // checked next would prove nothing.
    EXPECT_NE(run.err.find("DEBUG XMLConverter : XML has been parsed\n"), std::string::npos);
    EXPECT_EQ(run.err.find("in parsing XML"), std::string::npos) << run.err;
  }
  ProbeRun invalid = runProbe(dir, "<response xmlns=\"urn:tarnmin:telo:response:1\"><resultSet>"
                                   "<bogus/></resultSet></response>");
  // The validity error goes to the log alone: the caller still gets a result set, here with no
  // rows.
  EXPECT_EQ(invalid.out, "rows 0\n");
  EXPECT_NE(invalid.err.find("DEBUG XMLConverter : Error in parsing XML - Message: line 1, char "),
            std::string::npos)
      << invalid.err;
}

}  // namespace
