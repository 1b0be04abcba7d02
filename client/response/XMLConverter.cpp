#include <zaminfo/response/XMLConverter.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/dom/DOMNode.hpp>
#include <xercesc/dom/DOMNodeList.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLGrammarPoolImpl.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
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
// ASCII is the same in every local character set and is copied as it is;
// anything else goes through the parser's transcoder.
std::string transcode(const XMLCh* text) {
  if (text == nullptr) return std::string();
  const XMLCh* end = text;
  while (*end != 0 && *end < 0x80) ++end;
  if (*end == 0) return std::string(text, end);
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

// Names the conversion looks for, in the parser's own characters.
const XMLCh kRow[] = u"row";
const XMLCh kRowMetaData[] = u"rowMetaData";
const XMLCh kXMLException[] = u"XMLException";
const XMLCh kType[] = u"type";
const XMLCh kSource[] = u"source";
const XMLCh kIsRecoverable[] = u"isRecoverable";
const XMLCh kTrue[] = u"true";

// The part of an answer the conversion reads, as a SAX2 parse leaves it:
// the elements in document order (the document element first), each with
// its element children, the three attributes of a report level, and the
// text of its first child node. Reading this instead of a DOM tree gives
// the same values: the first child node that is not a processing
// instruction (comments are not kept, as in the tree) is either an element
// (no text: "") or a text or CDATA node, whose text runs to the next node
// boundary. Building the DOM tree cost more than parsing and validating.
struct AnswerOutline {
  struct Element {
    int firstChild = -1;   // first element child
    int lastChild = -1;
    int nextSibling = -1;  // next element sibling
    bool row = false;
    bool rowMetaData = false;
    bool report = false;  // named "XMLException" in any case
    bool recoverable = false;
    std::string type;
    std::string source;
    std::string text;
  };
  std::vector<Element> elements;
};

// Fills an AnswerOutline from the parser's events. The text of the open
// element's first child is gathered while it lasts.
class OutlineReader : public xercesc::DefaultHandler {
 public:
  explicit OutlineReader(AnswerOutline& outline) : outline_(outline) {}

  void startDocument() override {
    outline_.elements.clear();
    open_.clear();
    run_.clear();
    state_ = kDone;
  }

  void startElement(const XMLCh* const /*uri*/, const XMLCh* const /*localname*/,
                    const XMLCh* const qname, const xercesc::Attributes& attributes) override {
    if (!open_.empty()) {
      endRun();  // an element as first child gives no text
      state_ = kDone;
    }
    const int index = static_cast<int>(outline_.elements.size());
    outline_.elements.emplace_back();
    AnswerOutline::Element& element = outline_.elements.back();
    element.row = XMLString::equals(qname, kRow);
    element.rowMetaData = XMLString::equals(qname, kRowMetaData);
    // The case-blind comparison is costly; most names differ in length.
    element.report = XMLString::stringLen(qname) == XMLString::stringLen(kXMLException) &&
                     XMLString::compareIString(qname, kXMLException) == 0;
    if (attributes.getLength() > 0) {
      element.type = transcode(attributes.getValue(kType));
      element.source = transcode(attributes.getValue(kSource));
      const XMLCh* recoverable = attributes.getValue(kIsRecoverable);
      element.recoverable =
          XMLString::compareIString(recoverable != nullptr ? recoverable : u"", kTrue) == 0;
    }
    if (!open_.empty()) {
      AnswerOutline::Element& parent = outline_.elements[static_cast<size_t>(open_.back())];
      if (parent.lastChild < 0) {
        parent.firstChild = index;
      } else {
        outline_.elements[static_cast<size_t>(parent.lastChild)].nextSibling = index;
      }
      parent.lastChild = index;
    }
    open_.push_back(index);
    state_ = kNone;
  }

  void endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) override {
    endRun();
    open_.pop_back();
    state_ = kDone;  // the parent's first child is over
  }

  void characters(const XMLCh* const chars, const XMLSize_t length) override {
    if (open_.empty() || state_ == kDone) return;
    if (state_ == kNone) state_ = inCdata_ ? kCdata : kText;
    run_.append(chars, length);
  }

  void processingInstruction(const XMLCh* const, const XMLCh* const) override {
    // Passed over as the first child; it ends a text node.
    if (state_ == kText || state_ == kCdata) {
      endRun();
      state_ = kDone;
    }
  }

  void startCDATA() override {
    inCdata_ = true;
    if (open_.empty()) return;
    if (state_ == kNone) {
      state_ = kCdata;  // even an empty section is a node of its own
    } else if (state_ == kText) {
      endRun();
      state_ = kDone;
    }
  }

  void endCDATA() override {
    inCdata_ = false;
    if (state_ == kCdata) {
      endRun();
      state_ = kDone;
    }
  }

 private:
  enum State { kNone, kText, kCdata, kDone };

  void endRun() {
    if ((state_ == kText || state_ == kCdata) && !open_.empty()) {
      outline_.elements[static_cast<size_t>(open_.back())].text = transcode(run_.c_str());
    }
    run_.clear();
  }

  AnswerOutline& outline_;
  std::vector<int> open_;
  std::u16string run_;
  State state_ = kDone;
  bool inCdata_ = false;
};

// This thread's SAX2 reader for answers validated by pool (null: no
// grammar), set up like the DOM parsers of parserFor: the configured schema
// only, nothing loaded that an answer names, bounded entity expansion.
// Kept for the thread's life: building one costs more than a parse.
xercesc::SAX2XMLReader& readerFor(xercesc::XMLGrammarPool* pool) {
  struct Cached {
    xercesc::SecurityManager security;
    std::unique_ptr<xercesc::SAX2XMLReader> reader;
  };
  thread_local std::map<xercesc::XMLGrammarPool*, std::unique_ptr<Cached>> readers;
  std::unique_ptr<Cached>& cached = readers[pool];
  if (cached) return *cached->reader;

  using xercesc::XMLUni;
  auto fresh = std::make_unique<Cached>();
  fresh->security.setEntityExpansionLimit(kEntityExpansionLimit);
  fresh->reader.reset(
      xercesc::XMLReaderFactory::createXMLReader(XMLPlatformUtils::fgMemoryManager, pool));
  xercesc::SAX2XMLReader& reader = *fresh->reader;
  reader.setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
  reader.setFeature(XMLUni::fgXercesSchema, true);
  reader.setFeature(XMLUni::fgSAX2CoreValidation, true);
  reader.setFeature(XMLUni::fgXercesDynamic, false);  // validate always
  if (pool != nullptr) reader.setFeature(XMLUni::fgXercesUseCachedGrammarInParse, true);
  reader.setFeature(XMLUni::fgXercesLoadSchema, false);
  reader.setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
  reader.setProperty(XMLUni::fgXercesSecurityManager, &fresh->security);
  cached = std::move(fresh);
  return reader;
}

// Parses response into outline, reporting to errors.
void parseOutline(const std::string& response, xercesc::XMLGrammarPool* pool,
                  xercesc::ErrorHandler& errors, AnswerOutline& outline) {
  xercesc::SAX2XMLReader& reader = readerFor(pool);
  OutlineReader events(outline);
  xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(response.data()),
                                    response.size(), memBufId, false);
  // The reader outlives this parse: it must not call back into handlers
  // that are gone.
  struct Detach {
    xercesc::SAX2XMLReader& reader;
    ~Detach() {
      reader.setContentHandler(nullptr);
      reader.setLexicalHandler(nullptr);
      reader.setErrorHandler(nullptr);
    }
  } detach{reader};
  reader.setContentHandler(&events);
  reader.setLexicalHandler(&events);
  reader.setErrorHandler(&errors);
  reader.parse(source);
}

// The first "rowMetaData" element of the document gives the columns (the
// texts of its element children); every "row" element, in document order,
// one row of the first cells of its element children.
void readResultSet(ResultSet& result, const AnswerOutline& outline) {
  XMLConverter::cat.debug("This is an XMLResultSet");
  const std::vector<AnswerOutline::Element>& elements = outline.elements;

  const auto metaData = std::find_if(elements.begin(), elements.end(),
                                     [](const AnswerOutline::Element& e) { return e.rowMetaData; });
  if (metaData == elements.end()) {
    XMLConverter::cat.debug("found an empty result set");
    return;
  }

  std::vector<std::string> names;
  for (int column = metaData->firstChild; column >= 0;
       column = elements[static_cast<size_t>(column)].nextSibling) {
    names.push_back(elements[static_cast<size_t>(column)].text);
  }
  const size_t columnCount = names.size();
  result = ResultSet(std::move(names));

  const auto rowCount = std::count_if(elements.begin(), elements.end(),
                                      [](const AnswerOutline::Element& e) { return e.row; });
  result.setRowCapacity(static_cast<int>(rowCount));
  std::vector<std::string> values;
  for (const AnswerOutline::Element& row : elements) {
    if (!row.row) continue;
    values.clear();
    for (int cell = row.firstChild; cell >= 0 && values.size() < columnCount;
         cell = elements[static_cast<size_t>(cell)].nextSibling) {
      values.push_back(elements[static_cast<size_t>(cell)].text);
    }
    // A row with fewer cells than columns reads the missing ones as empty
    // values, as a cell without text does; every row then has exactly one
    // value per column and can be read and printed whole.
    values.resize(columnCount);
    result.addRow(values);
  }

  if (result.size() > 19) {
    XMLConverter::cat.debug("resultSet contains %d rows", result.size());
  } else if (XMLConverter::cat.debugEnabled()) {
    XMLConverter::cat.debug("resultset : " + result.toString());
  }
  XMLConverter::cat.debug("Exiting XMLConverter::convertXMLResponse");
}

// One level of an exception report while the report is read.
struct Helper {
  Helper(std::string type, std::string message, bool recoverable, std::string source)
      : message(std::move(message)),
        recoverable(recoverable),
        source(std::move(source)),
        type(std::move(type)) {}
  std::string message;
  bool recoverable;
  std::string source;
  std::string type;
};

// Each level of a report: its attributes, its first element child (the
// message) and that element's text; the element after the message is the
// next deeper level.
[[noreturn]] void raiseReport(const AnswerOutline& outline, int report) {
  XMLConverter::cat.debug("This is an XMLException");
  const std::vector<AnswerOutline::Element>& elements = outline.elements;

  std::vector<Helper> levels;
  for (int level = report; level >= 0;) {
    const AnswerOutline::Element& element = elements[static_cast<size_t>(level)];
    if (!levels.empty()) {
      XMLConverter::cat.debug("isRecoverable is %s", element.recoverable ? "true" : "false");
    }
    // A level without a message element still reports its type and source,
    // with an empty message; it has no cause either.
    const int message = element.firstChild;
    levels.emplace_back(element.type,
                        message >= 0 ? elements[static_cast<size_t>(message)].text : std::string(),
                        element.recoverable, element.source);
    level = message >= 0 ? elements[static_cast<size_t>(message)].nextSibling : -1;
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

// Runs parse with the parser platform initialised, turning the parser's
// failures into the conversion's messages. A TELOException (a fatal error
// reported through the error handler) passes unchanged.
template <typename Parse>
auto guardedParse(Parse&& parse) -> decltype(parse()) {
  // Initialize only counts calls after the first; the platform is never
  // terminated, since trees and grammars may outlive any one parse.
  try {
    XMLPlatformUtils::Initialize();
  } catch (const xercesc::XMLException& failure) {
    throw XMLConverter::makeTELOException("Error", "initialization", failure);
  }
  try {
    return parse();
  } catch (const TELOException&) {
    throw;
  } catch (const xercesc::XMLException& failure) {
    throw XMLConverter::makeTELOException("Error", "parsing XML memory stream", failure);
  } catch (const xercesc::DOMException& failure) {
    char detail[100];
    std::snprintf(detail, sizeof detail, "DOM Error - DOMException code is %d",
                  static_cast<int>(failure.code));
    throw XMLConverter::makeTELOException("Error", "parsing XML memory stream", detail);
  } catch (...) {
    throw TELOException("Exception during parsing of XML memory stream\n");
  }
}

}  // namespace

namespace {

// Refused before the parser sees it: the parser's time per element grows
// with the depth, so a deep answer would cost time quadratic in its size.
void refuseDeepNesting(const std::string& response) {
  if (XMLScanner::deepest(response) > XMLScanner::MAX_DEPTH) {
    throw TELOException(XMLConverter::NESTED_TOO_DEEP, "XMLConverterException", MsgCat::API,
                        false);
  }
}

}  // namespace

XMLConverter::XMLConverter() {
  cat.debug("Entering XMLConverter::XMLConverter");
  Properties properties("telo");
  schemaLocation = properties.getProperty("XMLConverter");
  if (cat.debugEnabled()) cat.debug("schemaLocation " + schemaLocation);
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
  // The answer is read by a SAX2 parse into an outline instead of a DOM
  // tree (DOMParse gives the tree to those who want it): same validation,
  // same values, a fraction of the cost. The log reads as before.
  cat.debug("Entering XMLConverter::DOMParse");
  checkForHtml(response);
  refuseDeepNesting(response);
  thread_local AnswerOutline outline;  // reused: its storage stays allocated
  guardedParse([&] { parseOutline(response, grammarPool(), *this, outline); });
  cat.debug("XML has been parsed");

  try {
    const int first = outline.elements.empty() ? -1 : outline.elements[0].firstChild;
    if (first < 0) throw TELOException(MsgCat::MSG141);
    if (outline.elements[static_cast<size_t>(first)].report) raiseReport(outline, first);
    readResultSet(result, outline);
  } catch (const TELOException&) {
    throw;
  } catch (const std::exception& failure) {
    // Out of memory while copying the answer out of the outline.
    result = ResultSet();
    throw TELOException(MsgCat::MSG139 + failure.what());
  } catch (...) {
    // The parser's own OutOfMemoryException, raised by transcoding.
    result = ResultSet();
    throw TELOException(MsgCat::MSG139 + "out of memory");
  }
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
  refuseDeepNesting(response);
  return guardedParse([&] {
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
  });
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
