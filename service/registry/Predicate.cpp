/*
 * Tests a row against the predicate's terms; a position past its end refuses it.
 */
#include "registry/Predicate.h"

namespace telod {

bool Predicate::accepts(const std::vector<SqlValue>& row) const {
  for (const auto& term : terms_) {
    if (term.first >= row.size() || !row[term.first].matches(term.second)) return false;
  }
  return true;
}

}  // namespace telod
