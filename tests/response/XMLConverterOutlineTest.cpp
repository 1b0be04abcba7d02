// convertXMLResponse reads answers through a SAX2 parse; DOMParse still
// gives the document tree. Every answer must convert exactly as a walk of
// that tree converts it: the same columns, values and rows, or the same
// exception with the same type, source and flag. The reference walk below
// is the tree reading the conversion did before, kept here to check it.
#include <zaminfo/response/XMLConverter.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNode.hpp>
#include <xercesc/dom/DOMNodeList.hpp>
#include <xercesc/util/XMLString.hpp>

#include <zaminfo/common/TELOException.h>
#include <zaminfo/response/ResultSet.h>
#include "support/TempDir.h"

using xercesc::DOMDocument;
using xercesc::DOMElement;
using xercesc::DOMNode;
using xercesc::XMLString;
using zam::info::ResultSet;
using zam::info::TELOException;
using zam::info::XMLConverter;

namespace {

// Xerces hands out a new buffer from transcode, so the text is copied into a string before the
// buffer is released. A null input gives empty text.
std::string local(const XMLCh* text) {
  if (text == nullptr) return "";
  char* transcoded = XMLString::transcode(text);
  std::string result = transcoded != nullptr ? transcoded : "";
  XMLString::release(&transcoded);
  return result;
}

// Whitespace text and comments between elements are stepped over, so the walk gives the same
// elements whether or not the parser kept the whitespace.
const DOMElement* firstElement(const DOMNode* parent) {
  for (const DOMNode* n = parent->getFirstChild(); n != nullptr; n = n->getNextSibling())
    if (n->getNodeType() == DOMNode::ELEMENT_NODE) return static_cast<const DOMElement*>(n);
  return nullptr;
}

const DOMElement* nextElement(const DOMNode* node) {
  for (const DOMNode* n = node->getNextSibling(); n != nullptr; n = n->getNextSibling())
    if (n->getNodeType() == DOMNode::ELEMENT_NODE) return static_cast<const DOMElement*>(n);
  return nullptr;
}

// Only the first child that is neither a comment nor a processing instruction counts. So a<!--
// note -->b gives a, while <!-- x -->c gives c. If that child is an element, its node value is
// null and the text is empty, even when more text follows it.
std::string textOf(const DOMNode* element) {
  for (const DOMNode* n = element->getFirstChild(); n != nullptr; n = n->getNextSibling()) {
    const auto type = n->getNodeType();
    if (type == DOMNode::COMMENT_NODE || type == DOMNode::PROCESSING_INSTRUCTION_NODE) continue;
    return local(n->getNodeValue());
  }
  return "";
}

// What a conversion gives, as one comparable text.
std::string outcome(const ResultSet& result) {
  // Works on a copy, so the caller's result and its cursor stay as they were.
  ResultSet copy = result;
  std::string text = "columns:";
  // The names are listed in brackets apart from the table, because a name that contains a bar
  // could make two different tables print alike.
  for (int i = 1; i <= copy.getMetaData().getColumnCount(); ++i)
    text += " [" + copy.getMetaData().getColumnName(i) + "]";
  return text + "\n" + copy.toString();
}

// Includes the type, source and flag, so two exceptions with the same message but different
// details do not compare equal.
std::string outcome(const TELOException& e) {
  return "exception [" + std::string(e.what()) + "] type [" + e.getType() + "] source [" +
         e.getSource() + "] recoverable " + (e.isRecoverable() ? "yes" : "no");
}

// The tree walk: first child element of the document element decides;
// reports chain their levels; result sets take the first rowMetaData and
// every row.
std::string byTree(const std::string& answer) {
  try {
    // The document belongs to this function and is released through the deleter. As it is declared
    // after the converter, it goes first when the block ends.
    XMLConverter converter;
    const std::unique_ptr<DOMDocument, void (*)(DOMDocument*)> document(
        converter.DOMParse(answer), [](DOMDocument* d) { d->release(); });
    const DOMElement* root = document->getDocumentElement();
    const DOMElement* first = root != nullptr ? firstElement(root) : nullptr;
    if (first == nullptr) return outcome(TELOException("received xml message is empty."));
    // The comparison ignores case, so xmlexception is a report as well. Any other first element is
    // read as a result set, whatever its name.
    if (XMLString::compareIString(first->getNodeName(), u"XMLException") == 0) {
      std::string text;
      const DOMElement* level = first;
      // A level's first element is its message and the next one its cause. For messages A, B and C
      // this gives A, then B and C, each after a Caused by line. A level without children adds
      // empty text and ends the chain.
      for (bool outer = true; level != nullptr; outer = false) {
        const DOMElement* message = firstElement(level);
        if (!outer) text += "\n   Caused by:\n   ";
        text += message != nullptr ? textOf(message) : "";
        level = message != nullptr ? nextElement(message) : nullptr;
      }
      // Type, source and flag come from the outermost level; those of the causes are dropped. The
      // flag is set by true in any case, so TRUE sets it and yes does not.
      return outcome(TELOException(
          text, local(first->getAttribute(u"type")), local(first->getAttribute(u"source")),
          XMLString::compareIString(first->getAttribute(u"isRecoverable"), u"true") == 0));
    }
    // The search covers the whole document and matches the name as written, so p:rowMetaData is
    // not found. Without any metadata the result has no columns, and rows that may be present are
    // ignored.
    const xercesc::DOMNodeList* metaData = document->getElementsByTagName(u"rowMetaData");
    if (metaData->getLength() == 0) return outcome(ResultSet());
    std::vector<std::string> names;
    // Every child element counts as a column, whatever its name.
    for (const DOMElement* c = firstElement(metaData->item(0)); c != nullptr; c = nextElement(c))
      names.push_back(textOf(c));
    ResultSet result(names);
    // Rows are found at any depth and in document order. A row nested in a value is therefore
    // added as a row of its own, after the one that holds it.
    const xercesc::DOMNodeList* rows = document->getElementsByTagName(u"row");
    for (XMLSize_t r = 0; r < rows->getLength(); ++r) {
      std::vector<std::string> values;
      // Values beyond the number of columns are dropped, and missing ones become empty text. With
      // two columns, a row of 1, 2 and 3 keeps 1 and 2, and a row with one value gets an empty
      // second.
      for (const DOMElement* c = firstElement(rows->item(r));
           c != nullptr && values.size() < names.size(); c = nextElement(c))
        values.push_back(textOf(c));
      values.resize(names.size());
      result.addRow(values);
    }
    return outcome(result);
  } catch (const TELOException& e) {
    // Parse failures end up here, so a broken answer has an outcome that can be compared like any
    // other.
    return outcome(e);
  }
}

// Mirrors byTree for the conversion under test, with the same text for results and exceptions, so
// the two can be compared as plain strings.
std::string converted(const std::string& answer) {
  try {
    ResultSet result;
    XMLConverter().convertXMLResponse(result, answer);
    return outcome(result);
  } catch (const TELOException& e) {
    return outcome(e);
  }
}

const std::string kOpen = "<response xmlns=\"urn:tarnmin:telo:response:1\">";
const std::string kClose = "</response>";
const std::string kMeta = "<rowMetaData><column>a</column><column>b</column></rowMetaData>";

// Wraps the given rows in a response with the two columns a and b. Rows with one or three values
// therefore test padding and cutting.
std::string rows(const std::string& inner) {
  return kOpen + "<resultSet>" + kMeta + inner + "</resultSet>" + kClose;
}

// The list is built on the first call, made from a running test, when the strings above that it is
// put together from already exist. A new input shape needs only one more entry here, since its
// expected outcome comes from the tree walk.
const std::vector<std::string>& answers() {
  static const std::vector<std::string> all = {
      // result sets as servlets write them
      rows("<row><value>1</value><value>x</value></row><row><value>2</value><value>y</value></row>"),
      kOpen + "\n  <resultSet>\n    <rowMetaData>\n      <column>a</column>\n    </rowMetaData>\n"
              "    <row>\n      <value>v</value>\n    </row>\n  </resultSet>\n" + kClose + "\n",
      kOpen + "<resultSet/>" + kClose,
      kOpen + "<resultSet><rowMetaData/></resultSet>" + kClose,
      rows("<row><value>only</value></row><row><value>1</value><value>2</value><value>3</value></row>"),
      rows("<row><value/><value></value></row>"),
      // text: escapes, non-ASCII, comments, processing instructions, CDATA
      rows("<row><value>a &amp; b &lt;c&gt; &#233;t&#233;</value><value>日本 é</value></row>"),
      rows("<row><value>a<!-- note -->b</value><value><!-- x -->c</value></row>"),
      rows("<row><value><?pi data?>after</value><value>before<?pi?>after</value></row>"),
      rows("<row><value><![CDATA[x < y]]></value><value>a<![CDATA[b]]>c</value></row>"),
      rows("<row><value><![CDATA[]]>tail</value><value>  spaced  text  </value></row>"),
      rows("<row><value>line\none\r\ntwo</value><value>\t</value></row>"),
      // structure the schema does not allow, converted all the same
      rows("<row><value><b>bold</b>text</value><value>t<b>x</b></value></row>"),
      kOpen + "<resultSet><row><value>early</value></row>" + kMeta + "</resultSet>" + kClose,
      rows("<row><value>1</value><value><row><value>inner</value></row></value></row>"),
      kOpen + "<resultSet>" + kMeta + kMeta + "<row><value>1</value></row></resultSet>" + kClose,
      kOpen + "<resultSet xmlns:p=\"urn:other\"><p:rowMetaData><column>x</column></p:rowMetaData>" +
          kMeta + "<p:row><value>no</value></p:row><row><value>yes</value></row></resultSet>" + kClose,
      "<row xmlns=\"urn:tarnmin:telo:response:1\"><rowMetaData><column>c</column></rowMetaData>"
      "<value>v</value></row>",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE response [<!ENTITY e \"entity text\">]>\n" +
          rows("<row><value>&e;</value><value>x&e;y</value></row>"),
      // reports
      kOpen + "<XMLException type=\"T\" source=\"Servlet\" isRecoverable=\"TRUE\"><message>A</message>"
              "<cause type=\"U\"><message>B</message><cause><message>C</message></cause></cause>"
              "</XMLException>" + kClose,
      kOpen + "<XMLException isRecoverable=\"yes\"><message>only</message></XMLException>" + kClose,
      kOpen + "<xmlexception type=\"lower\"><message>m</message></xmlexception>" + kClose,
      kOpen + "<XMLException type=\"T\"/>" + kClose,
      kOpen + "<XMLException><message><b>x</b></message><cause/></XMLException>" + kClose,
      kOpen + "<XMLException><message>a<!--c-->b<?p?>c</message><cause><message><![CDATA[d]]>"
              "</message></cause></XMLException>" + kClose,
      kOpen + "\n <XMLException source=\"S\">\n  <message>pretty</message>\n </XMLException>\n" +
          kClose,
      // documents lacking what is read, and failures
      kOpen + kClose,
      kOpen + "text only" + kClose,
      kOpen + "<resultSet>" + kMeta + "<row><value>1</value></rowx></resultSet>" + kClose,
      "garbage",
      "\n\n",
  };
  return all;
}

// Both settings matter because kept whitespace adds text nodes between elements, which neither
// reading may take for content.
class ConversionLikeTree : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // With the schema, whitespace between elements is dropped; without it
    // (a location that cannot be loaded) it is kept as text.
    if (GetParam()) {
      testsupport::useTeloProps(dir, "http://127.0.0.1:9/unused");
    } else {
      // This file has no StreamProducer line; converting an answer does not need one.
      dir.write("telo.props", "XMLConverter = " + dir.path() + "/missing.xsd\n");
      // The last argument replaces a value that an earlier test may have left in the environment,
      // which would otherwise point to another directory.
      setenv("TELO_PROPS", dir.path().c_str(), 1);
    }
  }
  testsupport::TempDir dir;
};

}  // namespace

// Both sides parse the same answer under the same properties. An answer that fails passes too, as
// long as both raise the same exception.
TEST_P(ConversionLikeTree, EveryAnswerConvertsAsTheTreeReadsIt) {
  for (const std::string& answer : answers()) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(byTree(answer), converted(answer));
  }
}

INSTANTIATE_TEST_SUITE_P(Schema, ConversionLikeTree, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the run by its setting, so a failure shows at once whether the
                           // schema was in use.
                           return info.param ? "Validated" : "WithoutSchema";
                         });
