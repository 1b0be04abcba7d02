#include <zaminfo/response/XMLScanner.h>

#include <strings.h>

#include <cstring>

namespace zam {
namespace info {

constexpr size_t XMLScanner::MAX_DEPTH;

namespace {

bool startsWith(const std::string& text, size_t at, const char* prefix) {
  const size_t length = std::strlen(prefix);
  return text.size() - at >= length && std::memcmp(text.data() + at, prefix, length) == 0;
}

// The position just after the first `end` from `from`, or npos.
size_t after(const std::string& text, size_t from, const char* end) {
  const size_t found = text.find(end, from);
  return found == std::string::npos ? std::string::npos : found + std::strlen(end);
}

// Just after the ">" that ends a tag begun at from, with quoted attribute
// values passed over; npos when it never ends.
size_t afterTag(const std::string& text, size_t from) {
  const char* const data = text.data();
  const size_t size = text.size();
  for (size_t i = from; i < size; ++i) {
    const char c = data[i];
    if (c == '>') return i + 1;
    if (c == '"' || c == '\'') {
      const void* close = std::memchr(data + i + 1, c, size - i - 1);
      if (close == nullptr) return std::string::npos;
      i = static_cast<size_t>(static_cast<const char*>(close) - data);
    }
  }
  return std::string::npos;
}

// The deepest element nesting of the markup in the quoted literal that
// begins at text[begin] and ends at the next quote (the replacement text of
// an internal entity, which must itself be balanced, so that whatever
// references it nests at least this much), with the position of that quote
// in end (npos when there is none). Stops as soon as it passes stopAbove,
// without looking for the end: the caller refuses at once.
size_t literalDepth(const std::string& text, size_t begin, char quote, size_t stopAbove,
                    size_t& end) {
  const char stops[] = {'<', quote, '\0'};
  size_t depth = 0;
  size_t deepestSeen = 0;
  for (size_t pos = text.find_first_of(stops, begin);; pos = text.find_first_of(stops, pos + 1)) {
    if (pos == std::string::npos || text[pos] == quote) {
      end = pos;
      return deepestSeen;
    }
    const char kind = pos + 1 < text.size() ? text[pos + 1] : '\0';
    if (kind == '/') {
      if (depth > 0) --depth;
    } else if (kind != '!' && kind != '?' && kind != quote) {
      // A tag in a literal cannot hold its quote: it ends at the first ">",
      // or is no tag when the quote comes first.
      const size_t gt = text.find('>', pos + 1);
      if (gt == std::string::npos ||
          std::memchr(text.data() + pos + 1, quote, gt - pos - 1) != nullptr) {
        continue;
      }
      if (depth + 1 > deepestSeen) deepestSeen = depth + 1;
      if (deepestSeen > stopAbove) return stopAbove + 1;
      if (text[gt - 1] != '/') ++depth;
      pos = gt;
    }
  }
}

// Just after the DOCTYPE begun at from: its internal subset, between "["
// and "]", may hold declarations, comments and quoted text with ">" in them.
// With nesting, also the deepest nesting of markup in any quoted literal
// of the subset (an internal entity's value), stopping above stopAbove:
// an answer that hides deep nesting in an entity is then refused as early
// as one that writes it out.
size_t afterDoctype(const std::string& text, size_t from, size_t* nesting = nullptr,
                    size_t stopAbove = 0) {
  int subset = 0;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      size_t close = std::string::npos;
      if (nesting != nullptr && subset > 0) {
        const size_t depth = literalDepth(text, i + 1, c, stopAbove, close);
        if (depth > *nesting) *nesting = depth;
        if (*nesting > stopAbove) return std::string::npos;
      } else {
        close = text.find(c, i + 1);
      }
      if (close == std::string::npos) return close;
      i = close;
    } else if (startsWith(text, i, "<!--")) {
      i = text.find("-->", i + 4);
      if (i == std::string::npos) return i;
      i += 2;
    } else if (startsWith(text, i, "<?")) {
      i = text.find("?>", i + 2);
      if (i == std::string::npos) return i;
      i += 1;
    } else if (c == '[') {
      ++subset;
    } else if (c == ']') {
      if (subset > 0) --subset;
    } else if (c == '>' && subset == 0) {
      return i + 1;
    }
  }
  return std::string::npos;
}

}  // namespace

size_t XMLScanner::utf8BomSize(const std::string& text) {
  return startsWith(text, 0, "\xEF\xBB\xBF") ? 3 : 0;
}

bool XMLScanner::asciiCompatible(const std::string& text) {
  // What an XML text may begin with in the encodings that are not: a
  // UTF-16 or UTF-32 byte-order mark, the "<" of UTF-16 or UTF-32 without
  // one, or "<?xm" in EBCDIC.
  if (text.size() < 2) return true;
  const unsigned char b0 = static_cast<unsigned char>(text[0]);
  const unsigned char b1 = static_cast<unsigned char>(text[1]);
  if (b0 == 0 || b1 == 0) return false;
  if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0xFF && b1 == 0xFE)) return false;
  return !startsWith(text, 0, "\x4C\x6F\xA7\x94");
}

bool XMLScanner::beginsWithMarkup(const std::string& text) {
  // The byte-order marks of UTF-8, UTF-32 and UTF-16 (UTF-32LE's begins
  // with UTF-16LE's, so it comes first).
  static const char* const kMarks[] = {"\xEF\xBB\xBF", "\xFF\xFE\0\0", "\0\0\xFE\xFF",
                                       "\xFF\xFE", "\xFE\xFF"};
  static const size_t kMarkSizes[] = {3, 4, 4, 2, 2};
  size_t at = 0;
  for (size_t i = 0; i < sizeof kMarks / sizeof kMarks[0]; ++i) {
    if (text.compare(0, kMarkSizes[i], kMarks[i], kMarkSizes[i]) == 0) {
      at = kMarkSizes[i];
      break;
    }
  }
  // The first character's code unit: "<" with the zero bytes of the wider
  // encodings before or after it.
  while (at < text.size() && text[at] == '\0') ++at;
  return at < text.size() && text[at] == '<';
}

size_t XMLScanner::deepest(const std::string& text, size_t stopAbove) {
  size_t depth = 0;
  size_t deepestSeen = 0;
  size_t pos = text.find('<');
  while (pos != std::string::npos && pos < text.size()) {
    // Told apart by the character after "<", so that ordinary tags, nearly
    // all of an answer, cost one comparison.
    const char kind = pos + 1 < text.size() ? text[pos + 1] : '\0';
    size_t next;
    if (kind == '!') {
      if (startsWith(text, pos, "<!--")) {
        next = after(text, pos + 4, "-->");
      } else if (startsWith(text, pos, "<![CDATA[")) {
        next = after(text, pos + 9, "]]>");
      } else if (startsWith(text, pos, "<!DOCTYPE")) {
        size_t nesting = 0;
        next = afterDoctype(text, pos + 9, &nesting, stopAbove);
        if (nesting > deepestSeen) deepestSeen = nesting;
        if (deepestSeen > stopAbove) return stopAbove + 1;
      } else {
        next = afterTag(text, pos + 2);
      }
    } else if (kind == '?') {
      next = after(text, pos + 2, "?>");
    } else if (kind == '/') {
      next = afterTag(text, pos + 2);
      if (depth > 0) --depth;
    } else {
      next = afterTag(text, pos + 1);
      if (next != std::string::npos) {
        // An empty-element tag ("<a/>") opens and closes at once: its
        // element is one level deeper all the same.
        const bool empty = text[next - 2] == '/';
        if (depth + 1 > deepestSeen) deepestSeen = depth + 1;
        if (deepestSeen > stopAbove) return stopAbove + 1;
        if (!empty) ++depth;
      }
    }
    if (next == std::string::npos) break;
    pos = text.find('<', next);
  }
  return deepestSeen;
}

std::string XMLScanner::documentElement(const std::string& text) {
  const size_t start = utf8BomSize(text);
  size_t pos = start;
  while (pos < text.size()) {
    if (text[pos] != '<') {
      // Only white space may stand between the constructs of the prolog.
      if (pos == start || std::strchr(" \t\r\n", text[pos]) == nullptr) return std::string();
      ++pos;
      continue;
    }
    size_t next;
    if (startsWith(text, pos, "<!--")) {
      next = after(text, pos + 4, "-->");
    } else if (startsWith(text, pos, "<?")) {
      next = after(text, pos + 2, "?>");
    } else if (text.size() - pos >= 9 && strncasecmp(text.c_str() + pos, "<!DOCTYPE", 9) == 0) {
      next = afterDoctype(text, pos + 9);
    } else if (startsWith(text, pos, "<!") || startsWith(text, pos, "</")) {
      return std::string();
    } else {
      const size_t end = text.find_first_of(" \t\r\n/>", pos + 1);
      return text.substr(pos + 1, (end == std::string::npos ? text.size() : end) - pos - 1);
    }
    if (next == std::string::npos) return std::string();
    pos = next;
  }
  return std::string();
}

}  // namespace info
}  // namespace zam
