// Producer instances kept in the shared PostgreSQL database, so that every
// telod replica serves every instance.
//
// One row per instance in telod_instance: the id (primary key, so ids are
// unique across replicas; rows of ended instances stay, so an id is never
// handed out again), whether it was closed, its last activity and
// termination interval in milliseconds on the database's clock (so that
// any replica decides expiry alike, whatever its own clock says), the count
// of tuples stored, a version bumped by every change, the key of the client
// it counts against, and the rest of the instance's state (settings,
// declarations, client identity and key) as bytes.
//
// Each command first marks the instance active and checks it is live in
// one statement, which also returns its state unless this replica's copy
// has the current version (the copy is thus never used unchecked). A
// change is written only if the version is still the one read; otherwise
// the command's work is run again on the fresh state. An insert makes its
// rows from the copy and stores them in the same transaction as the check
// that the copy is current: one round trip. Instances found
// expired are marked closed by whichever replica next creates one (at most
// once a second each, and before a cap refuses), through an index of the
// open instances by deadline; the caps count open instances through an
// index of them by client and of them all, so that at most kMaxInstances
// are open, and at most each client's cap of its own.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engines/postgres/PgPool.h"
#include "engines/postgres/PostgresStorage.h"
#include "registry/ProducerRegistry.h"

namespace telod {

class PostgresRegistry : public ProducerRegistry {
 public:
  // The instance table, created when the storage opens the database.
  static const char* const kTableSql;

  // storage must outlive the registry.
  explicit PostgresRegistry(PostgresStorage& storage) : storage_(storage), pool_(storage.pool()) {}

  using ProducerRegistry::create;
  int create(const Creation& creation) override;
  bool with(int id, const std::function<void(ProducerInstance&)>& work) override;
  // In one round trip when this replica's copy of the instance is current.
  bool insert(int id, const RowBuilder& build, Storage& storage) override;
  bool inProcess() const override { return false; }
  bool close(int id) override;
  size_t liveCount() override;
  size_t liveCount(const std::string& clientKey) override;
  std::vector<ProducerInstance> liveInstances() override;

  // The instance's state as stored (everything but the id, the closed
  // flag, the activity and the count of tuples) and back; decode throws
  // TELOException on bytes it did not write.
  static std::string encode(const ProducerInstance& instance);
  static void decode(const std::string& bytes, ProducerInstance& instance);

 private:
  struct Cached {
    long long version;
    ProducerInstance instance;
  };

  PostgresStorage& storage_;
  PgPool& pool_;
  std::mutex mutex_;  // guards cache_ and lastSweep_
  std::unordered_map<int, Cached> cache_;
  std::chrono::steady_clock::time_point lastSweep_{};
};

}  // namespace telod
