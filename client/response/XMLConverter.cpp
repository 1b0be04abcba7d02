#include <zaminfo/response/XMLConverter.h>

#include <cctype>
#include <cstdio>
#include <deque>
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
#include <xercesc/framework/XMLElementDecl.hpp>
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
#include <xercesc/validators/DTD/DTDElementDecl.hpp>
#include <xercesc/validators/common/Grammar.hpp>
#include <xercesc/validators/schema/ComplexTypeInfo.hpp>
#include <xercesc/validators/schema/SchemaElementDecl.hpp>
#include <xercesc/validators/schema/SchemaGrammar.hpp>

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

// The local part of a qualified name: what follows its prefix, if any.
const XMLCh* localPart(const XMLCh* name) {
  const XMLCh* local = name;
  for (const XMLCh* c = name; *c != 0; ++c)
    if (*c == u':') local = c + 1;
  return local;
}

// An HTML page, such as a proxy's error page, names its document element
// html: prefixed or not, in the XHTML namespace or none, in any case.
bool isHtmlName(const XMLCh* name) {
  return name != nullptr && XMLString::compareIString(localPart(name), u"html") == 0;
}

// Thrown out of a parse that meets an HTML page (its document element, or
// the DOCTYPE, is named html); the conversion reports it as such.
struct HtmlAnswer {};

// Whether the parse is to look for an HTML page. As in checkForHtml, a page
// is recognised only when it begins with markup at its first character
// (after a byte-order mark); checkForHtml reads the encodings whose markup
// is ASCII, the parse all the others.
bool recogniseHtml(const std::string& response) { return XMLScanner::beginsWithMarkup(response); }

[[noreturn]] void refuseDeepNesting() {
  throw TELOException(XMLConverter::NESTED_TOO_DEEP, "XMLConverterException", MsgCat::API, false);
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

// What the conversion reads from an answer, gathered as the parser meets
// it: no copy of the document's structure is kept beside the values, whose
// strings are later moved, not copied, into the result set.
struct Answer {
  enum Kind {
    kEmpty,      // the document element has no element child
    kResultSet,  // its first element child is anything but a report
    kReport,     // its first element child is named "XMLException" in any case
  };
  Kind kind = kEmpty;
  // A result set: the texts of the element children of the first
  // "rowMetaData" (when hasMetaData), and every "row" element in document
  // order with the texts of its element children, the first
  // columns.size() of them once the columns are known, all before.
  bool hasMetaData = false;
  std::vector<std::string> columns;
  // In blocks: no reallocation while they grow, and each block can be given
  // back as soon as its rows have moved into the result set.
  std::deque<std::vector<std::string>> rows;
  // A report: its levels, outermost first. Each level's first element child
  // is its message (the text of that element), its second the next deeper
  // level.
  std::vector<Helper> levels;
};

// Fills an Answer from a SAX2 parse. Reading this instead of a DOM tree
// gives the same values: the text of an element is that of its first child
// node that is not a processing instruction (comments are not reported), an
// element (no text: ""), or a text or CDATA node, whose text runs to the
// next node boundary. Building the DOM tree cost more than parsing and
// validating.
//
// Depth is counted as the parser meets elements, those that entities expand
// to and empty ones included, and the parse ends at the first element past
// XMLScanner::MAX_DEPTH: the parser's time per element grows with the depth
// of the element stack, so going on would cost time quadratic in the size
// of the answer. When recogniseHtml, an HTML page ends the parse at its
// DOCTYPE or its document element, in whatever encoding it came.
class AnswerReader : public xercesc::DefaultHandler {
 public:
  AnswerReader(Answer& answer, bool recogniseHtml)
      : answer_(answer), recogniseHtml_(recogniseHtml) {}

  void startDocument() override {
    answer_ = Answer();
    open_.clear();
    run_.clear();
    state_ = kDone;
    inCdata_ = false;
    metaDataDone_ = false;
  }

  void startDTD(const XMLCh* const name, const XMLCh* const, const XMLCh* const) override {
    if (recogniseHtml_ && isHtmlName(name)) throw HtmlAnswer();
  }

  void startElement(const XMLCh* const /*uri*/, const XMLCh* const /*localname*/,
                    const XMLCh* const qname, const xercesc::Attributes& attributes) override {
    if (open_.size() >= XMLScanner::MAX_DEPTH) refuseDeepNesting();
    Open element;
    if (open_.empty()) {
      if (recogniseHtml_ && isHtmlName(qname)) throw HtmlAnswer();
    } else {
      endRun();  // an element as first child gives no text
      state_ = kDone;
      const size_t position = open_.back().children++;
      if (open_.size() == 1 && position == 0) decideKind(qname);
      if (answer_.kind == Answer::kReport) {
        placeInReport(element, position, attributes);
      } else {
        placeInResultSet(element);
      }
    }
    if (answer_.kind != Answer::kReport) markResultSetElement(element, qname);
    open_.push_back(element);
    state_ = kNone;
  }

  void endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) override {
    endRun();
    if (open_.back().metaData) metaDataDone_ = true;
    open_.pop_back();
    state_ = kDone;  // the parent's first child is over
  }

  void characters(const XMLCh* const chars, const XMLSize_t length) override {
    if (open_.empty() || state_ == kDone || open_.back().target == kNoText) return;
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
  enum State { kNone, kText, kCdata, kDone };  // of the open element's first child
  enum Target { kNoText, kColumn, kCell, kMessage };  // where its text goes

  // An open element: what it is to the conversion.
  struct Open {
    size_t children = 0;  // element children met so far
    Target target = kNoText;
    size_t targetRow = 0;  // kCell: the row
    size_t targetIndex = 0;  // the column, cell or level
    bool row = false;
    size_t rowIndex = 0;
    bool metaData = false;  // the first "rowMetaData"
    bool level = false;
    size_t levelIndex = 0;
  };

  void decideKind(const XMLCh* qname) {
    // The case-blind comparison is costly; most names differ in length.
    const bool report = XMLString::stringLen(qname) == XMLString::stringLen(kXMLException) &&
                        XMLString::compareIString(qname, kXMLException) == 0;
    answer_.kind = report ? Answer::kReport : Answer::kResultSet;
    if (report) {
      // Whatever the document element held for a result set is of no use.
      answer_.hasMetaData = false;
      answer_.columns.clear();
      answer_.rows.clear();
    }
  }

  void placeInReport(Open& element, size_t position, const xercesc::Attributes& attributes) {
    const Open& parent = open_.back();
    const bool outermost = open_.size() == 1 && position == 0;
    if (outermost || (parent.level && position == 1)) {
      element.level = true;
      element.levelIndex = answer_.levels.size();
      const XMLCh* recoverable = attributes.getValue(kIsRecoverable);
      answer_.levels.emplace_back(
          transcode(attributes.getValue(kType)), std::string(),
          XMLString::compareIString(recoverable != nullptr ? recoverable : u"", kTrue) == 0,
          transcode(attributes.getValue(kSource)));
    } else if (parent.level && position == 0) {
      element.target = kMessage;
      element.targetIndex = parent.levelIndex;
    }
  }

  void placeInResultSet(Open& element) {
    const Open& parent = open_.back();
    if (parent.metaData) {
      element.target = kColumn;
      element.targetIndex = answer_.columns.size();
      answer_.columns.emplace_back();
    } else if (parent.row) {
      std::vector<std::string>& cells = answer_.rows[parent.rowIndex];
      if (!metaDataDone_ || cells.size() < answer_.columns.size()) {
        element.target = kCell;
        element.targetRow = parent.rowIndex;
        element.targetIndex = cells.size();
        cells.emplace_back();
      }
    }
  }

  void markResultSetElement(Open& element, const XMLCh* qname) {
    if (XMLString::equals(qname, kRow)) {
      element.row = true;
      element.rowIndex = answer_.rows.size();
      answer_.rows.emplace_back();
      if (metaDataDone_) answer_.rows.back().reserve(answer_.columns.size());
    } else if (!answer_.hasMetaData && XMLString::equals(qname, kRowMetaData)) {
      answer_.hasMetaData = true;
      element.metaData = true;
    }
  }

  void endRun() {
    if ((state_ == kText || state_ == kCdata) && !open_.empty()) {
      const Open& element = open_.back();
      switch (element.target) {
        case kColumn:
          answer_.columns[element.targetIndex] = transcode(run_.c_str());
          break;
        case kCell:
          answer_.rows[element.targetRow][element.targetIndex] = transcode(run_.c_str());
          break;
        case kMessage:
          answer_.levels[element.targetIndex].message = transcode(run_.c_str());
          break;
        case kNoText:
          break;
      }
    }
    run_.clear();
  }

  Answer& answer_;
  const bool recogniseHtml_;
  std::vector<Open> open_;
  std::u16string run_;
  State state_ = kDone;
  bool inCdata_ = false;
  bool metaDataDone_ = false;  // the first "rowMetaData" has ended: the columns are known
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

// Parses text with reader, its events to handler (content and lexical) and
// its errors to errors; detaches them again whatever happens, since the
// reader outlives this parse.
void parseWith(xercesc::SAX2XMLReader& reader, const std::string& text,
               xercesc::DefaultHandler& handler, xercesc::ErrorHandler& errors) {
  xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(),
                                    memBufId, false);
  // The parser reads the text where it is: by default it would copy it all.
  source.setCopyBufToStream(false);
  struct Detach {
    xercesc::SAX2XMLReader& reader;
    ~Detach() {
      reader.setContentHandler(nullptr);
      reader.setLexicalHandler(nullptr);
      reader.setErrorHandler(nullptr);
    }
  } detach{reader};
  reader.setContentHandler(&handler);
  reader.setLexicalHandler(&handler);
  reader.setErrorHandler(&errors);
  reader.parse(source);
}

// Reads the title of an HTML page the parser recognised, in whatever
// encoding it came: the text of its first element named "title" (any case,
// no prefix, as the text search of checkForHtml finds it). The page is
// parsed leniently (no validation, no namespaces, no DTD loaded: XHTML
// pages name one) and no further than that element; a fault before its
// end, or nesting past XMLScanner::MAX_DEPTH, gives no title.
class TitleReader : public xercesc::DefaultHandler {
 public:
  struct Stop {};

  void startElement(const XMLCh* const, const XMLCh* const, const XMLCh* const qname,
                    const xercesc::Attributes&) override {
    if (++depth_ > XMLScanner::MAX_DEPTH) throw Stop();
    if (titleDepth_ == 0 && XMLString::compareIString(qname, u"title") == 0) titleDepth_ = depth_;
  }
  void endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) override {
    if (depth_ == titleDepth_) {
      complete_ = true;
      throw Stop();
    }
    --depth_;
  }
  void characters(const XMLCh* const chars, const XMLSize_t length) override {
    if (titleDepth_ != 0) title_.append(chars, length);
  }
  void fatalError(const xercesc::SAXParseException&) override { throw Stop(); }

  // The title, or "" when none was read to its end.
  std::string title() const { return complete_ ? transcode(title_.c_str()) : std::string(); }

 private:
  size_t depth_ = 0;
  size_t titleDepth_ = 0;
  bool complete_ = false;
  std::u16string title_;
};

std::string pageTitle(const std::string& page) {
  using xercesc::XMLUni;
  thread_local xercesc::SecurityManager security;
  thread_local std::unique_ptr<xercesc::SAX2XMLReader> reader;
  if (!reader) {
    security.setEntityExpansionLimit(kEntityExpansionLimit);
    reader.reset(xercesc::XMLReaderFactory::createXMLReader(XMLPlatformUtils::fgMemoryManager));
    reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, false);
    reader->setFeature(XMLUni::fgSAX2CoreValidation, false);
    reader->setFeature(XMLUni::fgXercesSchema, false);
    reader->setFeature(XMLUni::fgXercesLoadSchema, false);
    reader->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
    reader->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
    reader->setProperty(XMLUni::fgXercesSecurityManager, &security);
  }
  TitleReader title;
  try {
    parseWith(*reader, page, title, title);
  } catch (const TitleReader::Stop&) {
  } catch (...) {
    return std::string();  // whatever else failed, the page is still HTML
  }
  return title.title();
}

// The refusal of an HTML page: the HTML message and the page's title.
TELOException htmlRefusal(const std::string& title) {
  XMLConverter::cat.info("HTML document returned");
  return TELOException(MsgCat::MSG120 + title);
}

// The first "rowMetaData" element of the document gives the columns; every
// "row" element, in document order, one row of the first cells.
void readResultSet(ResultSet& result, Answer& answer) {
  XMLConverter::cat.debug("This is an XMLResultSet");
  if (!answer.hasMetaData) {
    XMLConverter::cat.debug("found an empty result set");
    return;
  }
  // A row with fewer cells than columns reads the missing ones as empty
  // values, as a cell without text does; every row then has exactly one
  // value per column and can be read and printed whole. Rows met before the
  // columns were known kept all their cells.
  const size_t columnCount = answer.columns.size();
  std::vector<std::vector<std::string>> rows;
  rows.reserve(answer.rows.size());
  while (!answer.rows.empty()) {
    rows.push_back(std::move(answer.rows.front()));
    answer.rows.pop_front();
    rows.back().resize(columnCount);
  }
  result = ResultSet(std::move(answer.columns), std::move(rows));

  if (result.size() > 19) {
    XMLConverter::cat.debug("resultSet contains %d rows", result.size());
  } else if (XMLConverter::cat.debugEnabled()) {
    XMLConverter::cat.debug("resultset : " + result.toString());
  }
  XMLConverter::cat.debug("Exiting XMLConverter::convertXMLResponse");
}

// Initialises the parser platform once for the process, whichever thread
// gets here first; the others wait until it is done. Initialize itself is
// not safe to call from two threads (its first call builds static tables
// behind a plain counter), so every use of the parser goes through here.
// A failure is kept: every later call throws the same TELOException. The
// platform is never terminated, since trees and grammars may outlive any
// one parse; the one hold taken here also keeps a caller's own
// Initialize/Terminate pair from tearing it down.
void initialisePlatform() {
  static const std::unique_ptr<const TELOException> failure =
      []() -> std::unique_ptr<const TELOException> {
    try {
      XMLPlatformUtils::Initialize();
      return nullptr;
    } catch (const xercesc::XMLException& error) {
      return std::make_unique<const TELOException>(
          XMLConverter::makeTELOException("Error", "initialization", error));
    } catch (const xercesc::OutOfMemoryException&) {
      return std::make_unique<const TELOException>(XMLConverter::makeTELOException(
          "Error", "initialization", "out of memory"));
    } catch (...) {
      return std::make_unique<const TELOException>(XMLConverter::makeTELOException(
          "Error", "initialization", "unknown failure"));
    }
  }();
  if (failure) throw *failure;
}

// A level without a message element still reports its type and source,
// with an empty message; it has no cause either.
[[noreturn]] void raiseReport(const std::vector<Helper>& levels) {
  XMLConverter::cat.debug("This is an XMLException");
  for (size_t i = 1; i < levels.size(); ++i)
    XMLConverter::cat.debug("isRecoverable is %s", levels[i].recoverable ? "true" : "false");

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
// reported through the error handler, an answer nested too deep) passes
// unchanged; an HTML page the parser met is refused with its title.
template <typename Parse>
auto guardedParse(const std::string& response, Parse&& parse) -> decltype(parse()) {
  initialisePlatform();
  try {
    return parse();
  } catch (const TELOException&) {
    throw;
  } catch (const HtmlAnswer&) {
    throw htmlRefusal(pageTitle(response));
  } catch (const xercesc::XMLException& failure) {
    throw XMLConverter::makeTELOException("Error", "parsing XML memory stream", failure);
  } catch (const xercesc::DOMException& failure) {
    char detail[100];
    std::snprintf(detail, sizeof detail, "DOM Error - DOMException code is %d",
                  static_cast<int>(failure.code));
    throw XMLConverter::makeTELOException("Error", "parsing XML memory stream", detail);
  } catch (const std::bad_alloc& failure) {
    // Out of memory while gathering the answer's values.
    throw TELOException(MsgCat::MSG139 + failure.what());
  } catch (...) {
    throw TELOException("Exception during parsing of XML memory stream\n");
  }
}

// Builds, ahead of any parse, what the parser otherwise builds inside a
// grammar at its first use: every complex type's content model and its
// formatted form (which validity messages quote). A locked pool shares its
// grammars between threads as they are, so two threads' first parses would
// build the same model at once, one leaking or tearing the other's.
void buildContentModels(const xercesc::XMLGrammarPool& pool) {
  auto build = [](xercesc::ComplexTypeInfo* type) {
    if (type == nullptr) return;
    type->getContentModel();
    type->getFormattedContentModel();
  };
  auto grammars = pool.getGrammarEnumerator();
  while (grammars.hasMoreElements()) {
    xercesc::Grammar& grammar = grammars.nextElement();
    if (grammar.getGrammarType() != xercesc::Grammar::SchemaGrammarType) continue;
    auto& schema = static_cast<xercesc::SchemaGrammar&>(grammar);
    auto elements = schema.getElemEnumerator();
    while (elements.hasMoreElements()) build(elements.nextElement().getComplexTypeInfo());
    // Types that no element declares, for answers that name them.
    using Types = xercesc::RefHashTableOf<xercesc::ComplexTypeInfo>;
    if (Types* types = schema.getComplexTypeRegistry()) {
      xercesc::RefHashTableOfEnumerator<xercesc::ComplexTypeInfo> all(
          types, false, XMLPlatformUtils::fgMemoryManager);
      while (all.hasMoreElements()) build(&all.nextElement());
    }
  }
}

// The fast path for answers nested too deep, before any parse: a scan of
// the text, for the encodings it can read. The parse counts again, entity
// expansions included.
void scanForDeepNesting(const std::string& response) {
  if (XMLScanner::asciiCompatible(response) &&
      XMLScanner::deepest(response) > XMLScanner::MAX_DEPTH) {
    refuseDeepNesting();
  }
}

// The DOM parser of DOMParse, with the checks of AnswerReader: depth counted
// as elements are met, and, when told to, an HTML page refused at its
// DOCTYPE or document element.
class BoundedDOMParser : public XercesDOMParser {
 public:
  using XercesDOMParser::XercesDOMParser;

  // For the next parse.
  void setRecogniseHtml(bool recognise) { recogniseHtml_ = recognise; }

  void startDocument() override {
    depth_ = 0;
    XercesDOMParser::startDocument();
  }

  void doctypeDecl(const xercesc::DTDElementDecl& elemDecl, const XMLCh* const publicId,
                   const XMLCh* const systemId, const bool hasIntSubset,
                   const bool hasExtSubset) override {
    if (recogniseHtml_ && isHtmlName(elemDecl.getFullName())) throw HtmlAnswer();
    XercesDOMParser::doctypeDecl(elemDecl, publicId, systemId, hasIntSubset, hasExtSubset);
  }

  void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                    const XMLCh* const elemPrefix,
                    const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                    const XMLSize_t attrCount, const bool isEmpty, const bool isRoot) override {
    if (depth_ >= XMLScanner::MAX_DEPTH) refuseDeepNesting();
    if (recogniseHtml_ && isRoot && isHtmlName(elemDecl.getBaseName())) throw HtmlAnswer();
    ++depth_;
    // The base class may close an empty element itself, through endElement.
    closingEmpty_ = isEmpty;
    XercesDOMParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty,
                                  isRoot);
    if (closingEmpty_) --depth_;
    closingEmpty_ = false;
  }

  void endElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                  const bool isRoot, const XMLCh* const elemPrefix) override {
    if (closingEmpty_) {
      closingEmpty_ = false;
      --depth_;
    } else if (depth_ > 0) {
      --depth_;
    }
    XercesDOMParser::endElement(elemDecl, urlId, isRoot, elemPrefix);
  }

 private:
  size_t depth_ = 0;
  bool closingEmpty_ = false;
  bool recogniseHtml_ = false;
};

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
  // The answer is read by a SAX2 parse instead of a DOM tree (DOMParse
  // gives the tree to those who want it): same validation, same values, a
  // fraction of the cost and of the memory. The log reads as before.
  cat.debug("Entering XMLConverter::DOMParse");
  // The depth scan first: it stops within the first levels past the limit,
  // where the HTML check may have to pass a whole DOCTYPE.
  scanForDeepNesting(response);
  checkForHtml(response);
  Answer answer;
  guardedParse(response, [&] {
    AnswerReader events(answer, recogniseHtml(response));
    parseWith(readerFor(grammarPool()), response, events, *this);
  });
  cat.debug("XML has been parsed");

  try {
    switch (answer.kind) {
      case Answer::kEmpty:
        throw TELOException(MsgCat::MSG141);
      case Answer::kReport:
        raiseReport(answer.levels);
      case Answer::kResultSet:
        readResultSet(result, answer);
        break;
    }
  } catch (const TELOException&) {
    throw;
  } catch (const std::exception& failure) {
    // Out of memory while building the result set.
    result = ResultSet();
    throw TELOException(MsgCat::MSG139 + failure.what());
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
  // A UTF-8 byte-order mark is not part of the page. Pages in encodings
  // whose markup is not ASCII are recognised by the parse instead.
  const size_t start = XMLScanner::utf8BomSize(response);
  if (!equalsIgnoreCase(response, start, "<HTML>") &&
      !equalsIgnoreCase(response, start, "<!DOCTYPE HTML") && !isXhtml(response)) {
    cat.debug("Is not an HTML document");
    return;
  }

  std::string title;
  const size_t tag = findIgnoreCase(response, start, "<TITLE");
  if (tag != std::string::npos) {
    const size_t open = response.find('>', tag);
    if (open != std::string::npos) {
      const size_t close = findIgnoreCase(response, open + 1, "</TITLE");
      if (close != std::string::npos) title.assign(response, open + 1, close - open - 1);
    }
  }
  throw htmlRefusal(title);
}

xercesc::XMLGrammarPool* XMLConverter::grammarPool() {
  initialisePlatform();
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
  // that an answer might bring along; complete, it is only read.
  try {
    buildContentModels(*pool);
  } catch (const xercesc::XMLException& failure) {
    cat.debug(std::string(makeTELOException("Error", "loading schema", failure).what()));
    return nullptr;
  } catch (const xercesc::OutOfMemoryException&) {
    cat.debug("Schema not loaded: out of memory");
    return nullptr;
  }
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
      std::make_unique<BoundedDOMParser>(nullptr, XMLPlatformUtils::fgMemoryManager, pool);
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
  scanForDeepNesting(response);
  checkForHtml(response);
  return guardedParse(response, [&] {
    // parserFor makes every parser a BoundedDOMParser.
    BoundedDOMParser& parser = static_cast<BoundedDOMParser&>(parserFor(grammarPool()));
    parser.setRecogniseHtml(recogniseHtml(response));
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(response.data()),
                                      response.size(), memBufId, false);
    source.setCopyBufToStream(false);  // read in place, not copied
    // The parser outlives this converter: it must not call back into it
    // later, nor keep a tree that this answer left unadopted.
    struct Detach {
      BoundedDOMParser& parser;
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
