// Answers that no sound servlet gives, for the tests of the client's limits:
// nesting hidden from a scan of the text, and HTML pages in encodings whose
// markup is not ASCII.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// An exception report whose deepest element sits at depth (the document
// element is level 1; at least 3): each level a message and the next level
// as its cause, the innermost message an empty-element tag.
std::string reportOfDepth(size_t depth);

// A report whose cause holds, through one internal entity, levels nested
// <cause> elements (written in the entity's value as character references
// when byReference, so that no "<" shows in it).
std::string deepInEntity(size_t levels, bool byReference = false);

// text (ASCII) in UTF-16, little- or big-endian, after its byte-order mark.
std::string utf16(const std::string& text, bool bigEndian);

// An XHTML page as a proxy sends it, titled title.
struct HtmlPage {
  const char* name;
  std::string page;
  std::string title;
};
// The page in the forms a proxy may send it: with a UTF-8 byte-order mark,
// in UTF-16 with its byte-order mark (both byte orders), each with and
// without a DOCTYPE, and a prefixed document element.
std::vector<HtmlPage> htmlPagesInEveryEncoding(const std::string& title);

}  // namespace testsupport
