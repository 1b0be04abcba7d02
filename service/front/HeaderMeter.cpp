#include "front/HeaderMeter.h"

namespace telod {

HeaderMeter::Verdict HeaderMeter::take(const char* data, size_t size) {
  for (size_t i = 0; i < size && verdict_ == Verdict::Reading; ++i) step(data[i]);
  return verdict_;
}

void HeaderMeter::step(char c) {
  if (inFields_ && ++section_ > sectionLimit_) {
    verdict_ = Verdict::SectionTooLarge;
    return;
  }
  if (c == '\n') {
    const size_t content = lineBytes_ - (lastWasCr_ ? 1 : 0);
    item_ -= lastWasCr_ ? 1 : 0;
    if (!inFields_) {
      if (item_ > lineLimit_) verdict_ = Verdict::LineTooLong;
      inFields_ = true;
      item_ = 0;
    } else if (content == 0) {
      verdict_ = Verdict::Done;
    } else if (item_ > fieldLimit_) {
      verdict_ = Verdict::FieldTooLong;
    }
    lineBytes_ = 0;
    lastWasCr_ = false;
    return;
  }
  // A field line that does not begin with a blank begins a new field.
  if (inFields_ && lineBytes_ == 0 && c != ' ' && c != '\t') item_ = 0;
  ++lineBytes_;
  ++item_;
  lastWasCr_ = c == '\r';
  // Over the limit now, unless this is the CR of a CRLF just at it.
  const size_t limit = inFields_ ? fieldLimit_ : lineLimit_;
  if (item_ > limit + 1 || (item_ == limit + 1 && !lastWasCr_)) {
    verdict_ = inFields_ ? Verdict::FieldTooLong : Verdict::LineTooLong;
  }
}

}  // namespace telod
