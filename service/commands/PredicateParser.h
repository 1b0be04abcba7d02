// Reads a declaration predicate: an optional leading WHERE, then equalities
// <column> = <string or number> joined by AND, each and all of them
// optionally in parentheses. Blank text is the empty predicate. Anything
// else (OR, NOT, other operators, NULL, text after the end) is refused.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "storage/SqlValue.h"

namespace telod {

class PredicateParser {
 public:
  using Terms = std::vector<std::pair<std::string, SqlValue>>;

  // False when the text is not such a predicate; terms then is unspecified.
  static bool parse(const std::string& text, Terms& terms);
};

}  // namespace telod
