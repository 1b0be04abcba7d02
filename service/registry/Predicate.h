// The condition a producer instance declared for one table: equalities
// column = literal, all of which every inserted tuple must satisfy. Columns
// are held by their position in the table. An empty predicate accepts every
// tuple.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "storage/SqlValue.h"

namespace telod {

class Predicate {
 public:
  Predicate() = default;
  explicit Predicate(std::vector<std::pair<size_t, SqlValue>> terms) : terms_(std::move(terms)) {}

  // row holds one value per column of the table, in table order.
  bool accepts(const std::vector<SqlValue>& row) const;

  const std::vector<std::pair<size_t, SqlValue>>& terms() const { return terms_; }

 private:
  std::vector<std::pair<size_t, SqlValue>> terms_;
};

}  // namespace telod
