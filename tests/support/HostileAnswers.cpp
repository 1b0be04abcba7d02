/*
 * Builds response texts as plain strings: exception reports nested to a chosen depth, directly or
 * through an XML entity, and XHTML pages in several encodings. The callers' text goes into the
 * markup unescaped, so a title must hold no markup characters, and must be ASCII for the UTF-16
 * forms.
 */
#include "support/HostileAnswers.h"

#include "support/ResponseXml.h"

namespace testsupport {

namespace {

std::string open() { return std::string("<response xmlns=\"") + kResponseNamespace + "\">"; }

std::string repeat(const std::string& text, size_t times) {
  std::string result;
  result.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) result += text;
  return result;
}

}  // namespace

std::string reportOfDepth(size_t depth) {
  // response (1), XMLException (2), depth - 3 causes, the innermost message.
  const size_t causes = depth - 3;
  const std::string head = open() + "<XMLException type=\"T\" source=\"S\">";
  if (causes == 0) return head + "<message/></XMLException></response>";
  // For depth 5 there are two causes: the first with a full message at level 3, the second at
  // level 4 with the empty message at level 5, then two closing tags.
  return head + "<message>outer</message>" + repeat("<cause><message>inner</message>", causes - 1) +
         "<cause><message/>" + repeat("</cause>", causes) + "</XMLException></response>";
}

std::string deepInEntity(size_t levels, bool byReference) {
  // An XML parser resolves character references while it reads the entity's value, so
  // "&#60;cause>" becomes a real start tag once &deep; is expanded.
  const std::string entity = byReference ? repeat("&#60;cause>", levels) + repeat("&#60;/cause>", levels)
                                         : repeat("<cause>", levels) + repeat("</cause>", levels);
  return "<!DOCTYPE response [<!ENTITY deep \"" + entity + "\">]>" + open() +
         "<XMLException><message>m</message>&deep;</XMLException></response>";
}

std::string utf16(const std::string& text, bool bigEndian) {
  std::string result = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  // ASCII needs only a zero byte beside each character: "A" becomes 00 41 in big-endian and 41 00
  // in little-endian order.
  for (char c : text) {
    if (bigEndian) result += '\0';
    result += c;
    if (!bigEndian) result += '\0';
  }
  return result;
}

std::vector<HtmlPage> htmlPagesInEveryEncoding(const std::string& title) {
  const std::string doctype =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
      "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n";
  const std::string page = "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\">\n"
                           "<head><title>" + title + "</title></head>\n"
                           "<body><h1>Unable to connect</h1><p>No route to host</p></body></html>\n";
  // Here the element is named x:html, so only its namespace shows that it is the XHTML root.
  const std::string prefixed = "<x:html xmlns:x=\"http://www.w3.org/1999/xhtml\">"
                               "<x:head><title>" + title + "</title></x:head></x:html>";
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string wide = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  const std::string bom = "\xEF\xBB\xBF";
  return {
      {"UTF-8 byte-order mark", bom + page, title},
      {"UTF-8 byte-order mark, declaration and DOCTYPE", bom + utf8 + doctype + page, title},
      {"UTF-16LE", utf16(page, false), title},
      {"UTF-16BE", utf16(page, true), title},
      {"UTF-16LE, declaration and DOCTYPE", utf16(wide + doctype + page, false), title},
      {"UTF-16BE, DOCTYPE", utf16(doctype + page, true), title},
      {"UTF-16LE, prefixed document element", utf16(prefixed, false), title},
  };
}

}  // namespace testsupport
