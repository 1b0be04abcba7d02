/*
 * Holds the insert path of a registry that does not override it, and the reports create() refuses
 * with. The instance is visited twice, to copy its state and to count, with building and storing
 * in between.
 */
#include "registry/ProducerRegistry.h"

#include "storage/StorageError.h"

namespace telod {

bool ProducerRegistry::insert(int id, const RowBuilder& build, Storage& storage) {
  // A copy, so that the rows are made and stored without holding the
  // instance.
  ProducerInstance copy;
  if (!with(id, [&](ProducerInstance& p) { copy = p; })) return false;
  const std::vector<Storage::Row> rows = build(copy);
  storage.insert(rows);
  // Reached only once the rows are stored, so a throw above counts nothing.
  with(id, [&](ProducerInstance& p) { p.tuplesInserted += static_cast<long long>(rows.size()); });
  return true;
}

zam::info::TELOException ProducerRegistry::tooManyForClient(size_t maxPerClient) {
  return storageError(zam::info::MsgCat::MSG15,
                      "too many live instances for this client (" + std::to_string(maxPerClient) + ")");
}

zam::info::TELOException ProducerRegistry::tooMany() {
  return storageError(zam::info::MsgCat::MSG15,
                      "too many live instances (" + std::to_string(kMaxInstances) + ")");
}

}  // namespace telod
