#include "registry/ProducerRegistry.h"

namespace telod {

bool ProducerRegistry::insert(int id, const RowBuilder& build, Storage& storage) {
  // A copy, so that the rows are made and stored without holding the
  // instance.
  ProducerInstance copy;
  if (!with(id, [&](ProducerInstance& p) { copy = p; })) return false;
  const std::vector<Storage::Row> rows = build(copy);
  storage.insert(rows);
  with(id, [&](ProducerInstance& p) { p.tuplesInserted += static_cast<long long>(rows.size()); });
  return true;
}

}  // namespace telod
