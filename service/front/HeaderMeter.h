// The head of a request measured byte by byte as it arrives, so that its
// limits hold whatever the reads' boundaries (the parser consumes the head
// in steps that depend on them, and cannot say how long a line was).
// Lengths leave out the line's CRLF (a bare LF ends a line too); a field
// continued on further lines (obsolete folding) counts them all. The
// section counts every byte after the request line, blank line included.
//
// One per request; not thread-safe.
#pragma once

#include <cstddef>

namespace telod {

class HeaderMeter {
 public:
  enum class Verdict { Reading, Done, LineTooLong, FieldTooLong, SectionTooLarge };

  HeaderMeter(size_t lineLimit, size_t fieldLimit, size_t sectionLimit)
      : lineLimit_(lineLimit), fieldLimit_(fieldLimit), sectionLimit_(sectionLimit) {}

  // Takes the connection's next bytes. Returns Reading until the head is
  // whole (Done: what follows is the body) or passes a limit; after either,
  // further bytes are not looked at.
  Verdict take(const char* data, size_t size);

 private:
  void step(char c);

  const size_t lineLimit_;
  const size_t fieldLimit_;
  const size_t sectionLimit_;
  Verdict verdict_ = Verdict::Reading;
  bool inFields_ = false;  // past the request line
  size_t lineBytes_ = 0;   // of the current line, before its LF
  bool lastWasCr_ = false;
  size_t item_ = 0;        // the request line's or the current field's length so far
  size_t section_ = 0;
};

}  // namespace telod
