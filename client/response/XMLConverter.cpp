#include <zaminfo/response/XMLConverter.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/dom/DOMNode.hpp>
#include <xercesc/dom/DOMNodeList.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLGrammarPoolImpl.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/Properties.h>
#include <zaminfo/response/ResultSet.h>
#include <zaminfo/response/XMLScanner.h>

namespace zam {
namespace info {

using xercesc::DOMDocument;
using xercesc::DOMElement;
using xercesc::DOMNode;
using xercesc::XercesDOMParser;
using xercesc::XMLPlatformUtils;
using xercesc::XMLString;

const APILogging XMLConverter::cat{"XMLConverter"};
const char* const XMLConverter::RESPONSE_NAMESPACE = "urn:tarnmin:telo:response:1";
const std::string XMLConverter::NESTED_TOO_DEEP =
    "Answer refused: its elements nest deeper than " + std::to_string(XMLScanner::MAX_DEPTH) +
    " levels";

namespace {

// The name of the in-memory input source; the parser uses it as the
// document's name in its own messages.
const char* const memBufId = "memBufId";
// Validate always.
const XercesDOMParser::ValSchemes valScheme = static_cast<XercesDOMParser::ValSchemes>(1);

// Entity expansions allowed in one answer. Answers use no entities of their
// own (the predefined ones and character references are not counted), so a
// modest bound costs nothing and stops expansion bombs early.
const XMLSize_t kEntityExpansionLimit = 1000;

// The text of a parser string in the local character set; null gives "".
std::string transcode(const XMLCh* text) {
  if (text == nullptr) return std::string();
  char* local = XMLString::transcode(text);
  if (local == nullptr) return std::string();
  std::string result;
  try {
    result = local;
  } catch (...) {
    XMLString::release(&local);
    throw;
  }
  XMLString::release(&local);
  return result;
}

// Structure is read from element nodes only. With the schema applied the
// parser drops whitespace between elements but keeps comments and processing
// instructions; without it (schema not found) whitespace text is kept too.
// Skipping every non-element node makes pretty-printed, compact and
// commented answers read alike in both cases.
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

// The text of an element: the value of its first child node, comments and
// processing instructions passed over; "" when it has none.
std::string textOf(const DOMNode* element) {
  for (const DOMNode* n = element->getFirstChild(); n != nullptr; n = n->getNextSibling()) {
    const auto type = n->getNodeType();
    if (type == DOMNode::COMMENT_NODE || type == DOMNode::PROCESSING_INSTRUCTION_NODE) continue;
    return transcode(n->getNodeValue());
  }
  return std::string();
}

bool equalsIgnoreCase(const std::string& text, size_t at, const char* word) {
  for (size_t i = 0; word[i] != '\0'; ++i) {
    if (at + i >= text.size()) return false;
    const unsigned char c = static_cast<unsigned char>(text[at + i]);
    if (std::tolower(c) != std::tolower(static_cast<unsigned char>(word[i]))) return false;
  }
  return true;
}

size_t findIgnoreCase(const std::string& text, size_t from, const char* word) {
  for (size_t at = from; at < text.size(); ++at)
    if (equalsIgnoreCase(text, at, word)) return at;
  return std::string::npos;
}

// Frees the tree of an answer on every way out of the conversion.
struct DocumentRelease {
  void operator()(DOMDocument* document) const { document->release(); }
};

}  // namespace

XMLConverter::XMLConverter() {
  cat.debug("Entering XMLConverter::XMLConverter");
  Properties properties("telo");
  schemaLocation = properties.getProperty("XMLConverter");
  cat.debug("schemaLocation " + schemaLocation);
  cat.debug("Exiting XMLConverter::XMLConverter");
}

XMLConverter::~XMLConverter() = default;

void XMLConverter::convertXMLResponse(ResultSet& result, const std::string& response) {
  cat.debug("%s %s", "cpp entering XMLConverter::convertXMLResponse for :", response.c_str());

  // "no text" is what the servlet connection hands over when no answer came.
  if (response.empty() || (response.size() == 7 && equalsIgnoreCase(response, 0, "no text")) ||
      response == "\n") {
    throw TELOException(MsgCat::MSG8, "XMLConverterException", MsgCat::API, false);
  }

  result = ResultSet();
  std::unique_ptr<DOMDocument, DocumentRelease> document(DOMParse(response));
  cat.debug("XML has been parsed");

  try {
    const DOMElement* root = document->getDocumentElement();
    const DOMElement* first = root != nullptr ? firstElement(root) : nullptr;
    if (first == nullptr) throw TELOException(MsgCat::MSG141);
    if (XMLString::compareIString(first->getNodeName(), u"XMLException") == 0) {
      raiseReport(*first);
    }
    readResultSet(result, *document);
  } catch (const TELOException&) {
    throw;
  } catch (const std::exception& failure) {
    // Out of memory while copying the answer out of the tree.
    result = ResultSet();
    throw TELOException(MsgCat::MSG139 + failure.what());
  } catch (...) {
    // The parser's own OutOfMemoryException, raised by transcoding.
    result = ResultSet();
    throw TELOException(MsgCat::MSG139 + "out of memory");
  }
}

void XMLConverter::readResultSet(ResultSet& result, const DOMDocument& document) {
  cat.debug("This is an XMLResultSet");

  const xercesc::DOMNodeList* metaData = document.getElementsByTagName(u"rowMetaData");
  if (metaData->getLength() == 0) {
    cat.debug("found an empty result set");
    return;
  }

  std::vector<std::string> names;
  for (const DOMElement* column = firstElement(metaData->item(0)); column != nullptr;
       column = nextElement(column)) {
    names.push_back(textOf(column));
  }
  const size_t columnCount = names.size();
  result = ResultSet(std::move(names));

  const xercesc::DOMNodeList* rows = document.getElementsByTagName(u"row");
  const XMLSize_t rowCount = rows->getLength();
  result.setRowCapacity(static_cast<int>(rowCount));
  std::vector<std::string> values;
  for (XMLSize_t r = 0; r < rowCount; ++r) {
    values.clear();
    const DOMElement* cell = firstElement(rows->item(r));
    for (; cell != nullptr && values.size() < columnCount; cell = nextElement(cell))
      values.push_back(textOf(cell));
    // A row with fewer cells than columns reads the missing ones as empty
    // values, as a cell without text does; every row then has exactly one
    // value per column and can be read and printed whole.
    values.resize(columnCount);
    result.addRow(values);
  }

  if (result.size() > 19) {
    cat.debug("resultSet contains %d rows", result.size());
  } else if (cat.debugEnabled()) {
    cat.debug("resultset : " + result.toString());
  }
  cat.debug("Exiting XMLConverter::convertXMLResponse");
}

void XMLConverter::raiseReport(const DOMElement& report) {
  cat.debug("This is an XMLException");

  std::vector<Helper> levels;
  const DOMElement* level = &report;
  while (level != nullptr) {
    const bool recoverable =
        XMLString::compareIString(level->getAttribute(u"isRecoverable"), u"true") == 0;
    if (!levels.empty()) cat.debug("isRecoverable is %s", recoverable ? "true" : "false");
    // A level without a message element still reports its type and source,
    // with an empty message; it has no cause either.
    const DOMElement* message = firstElement(level);
    levels.emplace_back(transcode(level->getAttribute(u"type")),
                        message != nullptr ? textOf(message) : std::string(), recoverable,
                        transcode(level->getAttribute(u"source")));
    level = message != nullptr ? nextElement(message) : nullptr;
  }

  // Chaining level by level (each exception built on the one below it) would
  // copy the inner texts once per level, quadratic in the depth of the
  // report. The chained text is the outer message followed by every deeper
  // message after the cause separator, so it is built in one pass.
  std::string text = levels.front().message;
  for (size_t i = 1; i < levels.size(); ++i) {
    text += TELOException::CAUSE_SEPARATOR;
    text += levels[i].message;
  }
  const Helper& outer = levels.front();
  throw TELOException(std::move(text), outer.type, outer.source, outer.recoverable);
}

namespace {

// An XHTML page, such as a proxy's error page, is XML whose document element
// is html (prefixed or not, in the XHTML namespace or none); parsing it would
// only fail on its DTD, so it is reported as the HTML page it is.
bool isXhtml(const std::string& response) {
  std::string name = XMLScanner::documentElement(response);
  const size_t colon = name.find(':');
  if (colon != std::string::npos) name.erase(0, colon + 1);
  return name.size() == 4 && equalsIgnoreCase(name, 0, "html");
}

}  // namespace

void XMLConverter::checkForHtml(const std::string& response) const {
  cat.debug("Entering checkForHtml");
  if (!equalsIgnoreCase(response, 0, "<HTML>") && !equalsIgnoreCase(response, 0, "<!DOCTYPE HTML") &&
      !isXhtml(response)) {
    cat.debug("Is not an HTML document");
    return;
  }
  cat.info("HTML document returned");

  std::string message = MsgCat::MSG120;
  const size_t tag = findIgnoreCase(response, 0, "<TITLE");
  if (tag != std::string::npos) {
    const size_t open = response.find('>', tag);
    if (open != std::string::npos) {
      const size_t close = findIgnoreCase(response, open + 1, "</TITLE");
      if (close != std::string::npos) message.append(response, open + 1, close - open - 1);
    }
  }
  throw TELOException(message);
}

xercesc::XMLGrammarPool* XMLConverter::grammarPool() {
  // Grammars stay for the process, one per schema location, so that a
  // changed location loads its own. A location that fails to load is not
  // remembered: it is tried again with the next answer.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<xercesc::XMLGrammarPool>> pools;
  std::lock_guard<std::mutex> lock(mutex);

  auto found = pools.find(schemaLocation);
  if (found != pools.end()) return found->second.get();

  auto pool = std::make_unique<xercesc::XMLGrammarPoolImpl>(XMLPlatformUtils::fgMemoryManager);
  {
    XercesDOMParser loader(nullptr, XMLPlatformUtils::fgMemoryManager, pool.get());
    loader.setDoNamespaces(true);
    loader.setDoSchema(true);
    loader.setValidationScheme(valScheme);
    // Problems of the schema itself are reported like those of an answer:
    // warnings and errors to the debug log; a fatal one ends the load.
    loader.setErrorHandler(this);
    try {
      const xercesc::Grammar* grammar =
          loader.loadGrammar(schemaLocation.c_str(), xercesc::Grammar::SchemaGrammarType, true);
      if (grammar == nullptr) return nullptr;  // missing: the loader has warned
    } catch (const TELOException& failure) {
      cat.debug(std::string("Schema not loaded: ") + failure.what());
      return nullptr;
    } catch (const xercesc::XMLException& failure) {
      // The string form: the text is not a format.
      cat.debug(std::string(makeTELOException("Error", "loading schema", failure).what()));
      return nullptr;
    }
  }
  // Locked, the pool serves its grammar to every parser and takes in none
  // that an answer might bring along.
  pool->lockPool();
  return pools.emplace(schemaLocation, std::move(pool)).first->second.get();
}

xercesc::XercesDOMParser& XMLConverter::parserFor(xercesc::XMLGrammarPool* pool) {
  // Building a parser (its scanner and their tables) costs more than parsing
  // a typical answer, so each thread keeps one per grammar pool and reuses
  // it; its settings never change. Thread-local, since a parser serves one
  // parse at a time.
  struct Cached {
    xercesc::SecurityManager security;
    std::unique_ptr<XercesDOMParser> parser;
  };
  thread_local std::map<xercesc::XMLGrammarPool*, std::unique_ptr<Cached>> parsers;
  std::unique_ptr<Cached>& cached = parsers[pool];
  if (cached) return *cached->parser;

  auto fresh = std::make_unique<Cached>();
  fresh->security.setEntityExpansionLimit(kEntityExpansionLimit);
  fresh->parser =
      std::make_unique<XercesDOMParser>(nullptr, XMLPlatformUtils::fgMemoryManager, pool);
  XercesDOMParser& parser = *fresh->parser;
  parser.setDoNamespaces(true);
  parser.setDoSchema(true);
  parser.setValidationScheme(valScheme);
  parser.setIncludeIgnorableWhitespace(false);
  // An answer comes from a remote peer. It is validated against the
  // configured schema only, taken from the locked pool; nothing it names is
  // loaded (external entities, external DTDs, schema location hints), and
  // its own entities expand only up to the limit above.
  if (pool != nullptr) parser.useCachedGrammarInParse(true);
  parser.setLoadSchema(false);
  parser.setDisableDefaultEntityResolution(true);
  parser.setSecurityManager(&fresh->security);
  parser.setCreateEntityReferenceNodes(false);
  parser.setCreateCommentNodes(false);
  cached = std::move(fresh);
  return parser;
}

DOMDocument* XMLConverter::DOMParse(const std::string& response) {
  cat.debug("Entering XMLConverter::DOMParse");
  checkForHtml(response);
  // Refused before the parser sees it: the parser's time per element grows
  // with the depth, so a deep answer would cost time quadratic in its size.
  if (XMLScanner::deepest(response) > XMLScanner::MAX_DEPTH) {
    throw TELOException(NESTED_TOO_DEEP, "XMLConverterException", MsgCat::API, false);
  }

  // Initialize only counts calls after the first; the platform is never
  // terminated, since trees and grammars may outlive any one parse.
  try {
    XMLPlatformUtils::Initialize();
  } catch (const xercesc::XMLException& failure) {
    throw makeTELOException("Error", "initialization", failure);
  }

  try {
    XercesDOMParser& parser = parserFor(grammarPool());
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(response.data()),
                                      response.size(), memBufId, false);
    // The parser outlives this converter: it must not call back into it
    // later, nor keep a tree that this answer left unadopted.
    struct Detach {
      XercesDOMParser& parser;
      ~Detach() {
        parser.setErrorHandler(nullptr);
        try {
          parser.resetDocumentPool();
        } catch (...) {
        }
      }
    } detach{parser};
    parser.setErrorHandler(this);
    parser.parse(source);
    return parser.adoptDocument();
  } catch (const TELOException&) {
    throw;
  } catch (const xercesc::XMLException& failure) {
    throw makeTELOException("Error", "parsing XML memory stream", failure);
  } catch (const xercesc::DOMException& failure) {
    char detail[100];
    std::snprintf(detail, sizeof detail, "DOM Error - DOMException code is %d",
                  static_cast<int>(failure.code));
    throw makeTELOException("Error", "parsing XML memory stream", detail);
  } catch (...) {
    throw TELOException("Exception during parsing of XML memory stream\n");
  }
}

TELOException XMLConverter::makeTELOException(const char* kind, const char* where,
                                              const char* detail) {
  char message[1000];
  std::snprintf(message, sizeof message, "%s in %s - Message: %s", kind, where, detail);
  return TELOException(message);
}

TELOException XMLConverter::makeTELOException(const char* kind, const char* where,
                                              const xercesc::SAXParseException& failure) {
  const std::string text = transcode(failure.getMessage());
  char detail[1000];
  std::snprintf(detail, sizeof detail, "line %d, char %d: %s",
                static_cast<int>(failure.getLineNumber()),
                static_cast<int>(failure.getColumnNumber()),
                text.empty() ? "No message" : text.c_str());
  return makeTELOException(kind, where, detail);
}

TELOException XMLConverter::makeTELOException(const char* kind, const char* where,
                                              const xercesc::XMLException& failure) {
  std::string detail = transcode(failure.getMessage());
  if (detail.empty()) detail = "No message";
  if (detail.size() > 999) detail.resize(999);
  return makeTELOException(kind, where, detail.c_str());
}

void XMLConverter::warning(const xercesc::SAXParseException& failure) {
  cat.debug(std::string(makeTELOException("Warning", "parsing XML", failure).what()));
}

void XMLConverter::error(const xercesc::SAXParseException& failure) {
  cat.debug(std::string(makeTELOException("Error", "parsing XML", failure).what()));
}

void XMLConverter::fatalError(const xercesc::SAXParseException& failure) {
  throw makeTELOException("Major error", "parsing XML", failure);
}

void XMLConverter::resetErrors() {}

std::ostream& operator<<(std::ostream& out, const XMLCh* text) {
  if (text == nullptr) return out;
  char* local = XMLString::transcode(text);
  if (local == nullptr) return out;
  try {
    out << local;
  } catch (...) {
    XMLString::release(&local);  // a stream that throws on failure
    throw;
  }
  XMLString::release(&local);
  return out;
}

}  // namespace info
}  // namespace zam
