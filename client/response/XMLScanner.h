// Light scans of an answer's XML text, each one linear pass without
// parsing: how deeply its elements nest, and the name of its document
// element.
//
// The XML library's cost per element grows with the depth of the element
// stack, so an answer nested very deep costs time that grows with the square
// of its depth; answers are checked with this scanner first and refused
// beyond MAX_DEPTH. The scan passes over comments, CDATA sections,
// processing instructions, the DOCTYPE (internal subset included) and quoted
// attribute values, so that no "<" or ">" inside them counts. It does not
// check well-formedness: that stays the parser's task, and an unterminated
// construct simply ends the scan. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace zam {
namespace info {

class XMLScanner {
 public:
  // The deepest nesting of elements an answer may have (the document
  // element is level 1).
  static constexpr size_t MAX_DEPTH = 256;

  XMLScanner() = delete;

  // The deepest element nesting of text, an empty-element tag counting as
  // one level, and the nesting written inside the quoted literals of a
  // DOCTYPE's internal subset (an entity's value nests at least that deep
  // wherever it is referenced); the scan stops as soon as it passes
  // stopAbove, returning stopAbove + 1. Meaningful only for asciiCompatible
  // texts. A fast path only: the parse counts the nesting it really meets.
  static size_t deepest(const std::string& text, size_t stopAbove = MAX_DEPTH);

  // The name of the document element, as written (prefix included), when
  // text begins with markup at its very first character, after a UTF-8
  // byte-order mark if any: an XML declaration, comments, processing
  // instructions and a DOCTYPE may come before it. Empty when there is none
  // to be found that way.
  static std::string documentElement(const std::string& text);

  // Whether text may be in an encoding in which its markup is ASCII (UTF-8,
  // the ISO 8859 family and the like), as far as its first bytes tell: false
  // for UTF-16, UTF-32 and EBCDIC, which these scans cannot read.
  static bool asciiCompatible(const std::string& text);

  // Whether the first character of text, after a byte-order mark if any, is
  // "<", in UTF-8 (or any encoding whose markup is ASCII), UTF-16 or UTF-32.
  static bool beginsWithMarkup(const std::string& text);

  // 3 when text begins with a UTF-8 byte-order mark, else 0.
  static size_t utf8BomSize(const std::string& text);
};

}  // namespace info
}  // namespace zam
