// One literal of a client's statement or predicate: a string, a number or
// NULL. `text` is the literal's content (a string without its quotes and with
// doubled quotes made single, a number as written); it is empty for NULL.
#pragma once

#include <string>

namespace telod {

struct SqlValue {
  enum class Kind { String, Number, Null };

  Kind kind = Kind::Null;
  std::string text;

  // Equality as the declaration predicate means it: NULL equals nothing, two
  // texts are equal when they are the same text or when both read wholly as
  // numbers of the same value (so tarnJobId=7 accepts '7' and '7.0').
  bool matches(const SqlValue& other) const;
};

}  // namespace telod
