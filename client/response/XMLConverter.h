// Turns the text of one servlet answer into a filled ResultSet or a thrown
// TELOException.
//
// Empty answers ("", "no text" in any case, a lone newline) and HTML pages
// are recognised before parsing. The XML is parsed as an answer from an
// untrusted peer: it is validated against the schema that the property
// "XMLConverter" of the properties set "telo" names, and nothing else is
// loaded (no external entity, DTD or in-document schema hint), while entity
// expansion is bounded. Warnings and validity errors go to the debug log;
// a fatal error ends the conversion.
#pragma once

#include <string>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "common/APILogging.h"
#include "common/TELOException.h"

namespace zam {
namespace info {

class ResultSet;

class XMLConverter : public xercesc::ErrorHandler {
 public:
  static const APILogging cat;
  // The namespace of every answer document.
  static const char* const RESPONSE_NAMESPACE;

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

  void warning(const xercesc::SAXParseException& failure) override;
  void error(const xercesc::SAXParseException& failure) override;
  void fatalError(const xercesc::SAXParseException& failure) override;
  void resetErrors() override;

 private:
  std::string schemaLocation;
};

}  // namespace info
}  // namespace zam
