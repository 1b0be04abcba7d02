// Turns the text of one servlet answer into a filled ResultSet or a thrown
// TELOException.
//
// Empty answers ("", "no text" in any case, a lone newline) and HTML pages
// (XHTML ones too: a document element named html, after an optional
// byte-order mark, in any encoding the parser reads) are refused with their
// own messages, and so is an answer nested deeper than XMLScanner::MAX_DEPTH:
// the parse counts the levels as it meets elements, those that entities
// expand to included, and stops at the first one too deep. The XML is
// parsed as an answer from an untrusted peer: it is validated against the
// schema that the property "XMLConverter" of the properties set "telo"
// names, and nothing else is loaded (no external entity, DTD or in-document
// schema hint), while entity expansion is bounded. Warnings and validity
// errors go to the debug log; a fatal error ends the conversion. The schema
// is loaded once per location and kept for the process; a location that
// cannot be loaded is logged and the answer parsed without it.
//
// Structure is read from element nodes only (comments and whitespace between
// elements are passed over); a row with fewer cells than columns gets empty
// values for the missing ones.
#pragma once

#include <zaminfo/common/Export.h>

#include <ostream>
#include <string>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/framework/XMLGrammarPool.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLException.hpp>

#include <zaminfo/common/APILogging.h>
#include <zaminfo/common/TELOException.h>

namespace zam {
namespace info {

class ResultSet;

class ZAMINFO_API XMLConverter : public xercesc::ErrorHandler {
 public:
  static const APILogging cat;
  // The namespace of every answer document.
  static const char* const RESPONSE_NAMESPACE;
  // The message of an answer refused for nesting deeper than
  // XMLScanner::MAX_DEPTH (type "XMLConverterException", source "API"), by
  // convertXMLResponse and DOMParse alike.
  static const std::string NESTED_TOO_DEEP;

  // Reads the schema location; throws what Properties throws.
  XMLConverter();
  ~XMLConverter() override;

  void convertXMLResponse(ResultSet& result, const std::string& response);
  // The parsed document, owned by the caller (release() it).
  xercesc::DOMDocument* DOMParse(const std::string& response);
  void checkForHtml(const std::string& response) const;

  static TELOException makeTELOException(const char* kind, const char* where, const char* detail);
  static TELOException makeTELOException(const char* kind, const char* where,
                                         const xercesc::SAXParseException& failure);
  static TELOException makeTELOException(const char* kind, const char* where,
                                         const xercesc::XMLException& failure);

  // Sets the parser up for this converter's answers, as their first
  // conversion would: the parser platform (once per process) and the
  // grammar of the schema location, loaded once per location and kept for
  // the process. Returns the locked pool that serves the grammar, owned by
  // the library, or null when the schema cannot be loaded (answers are then
  // parsed without it). Throws TELOException when the platform cannot be
  // initialised. Safe from any thread at any time: a program may call it on
  // a thread of its own so that its first answer finds the set-up done.
  xercesc::XMLGrammarPool* grammarPool();

  void warning(const xercesc::SAXParseException& failure) override;
  void error(const xercesc::SAXParseException& failure) override;
  void fatalError(const xercesc::SAXParseException& failure) override;
  void resetErrors() override;

 private:
  // This thread's parser for answers validated by pool (null: no grammar).
  static xercesc::XercesDOMParser& parserFor(xercesc::XMLGrammarPool* pool);

  std::string schemaLocation;
};

// Writes parser text in the local character set; null writes nothing.
ZAMINFO_API std::ostream& operator<<(std::ostream& out, const XMLCh* text);

}  // namespace info
}  // namespace zam
