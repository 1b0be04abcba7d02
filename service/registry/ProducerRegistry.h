// The live producer instances, by id, shared by all request threads.
//
// An instance ends when it is closed or when it has been idle (no command
// for it) for longer than its termination interval. Ids are drawn at random
// (positive 31-bit values, which the client keeps in an int) and never
// handed out twice, so an id that is not live is known to belong to an
// ended instance (or to none), and guessing the id of someone else's
// instance is hard.
//
// Two kinds: MemoryRegistry keeps the instances in this process (one telod
// with SQLite); PostgresRegistry keeps them in the shared database, so that
// every replica serves the same instances. Engine::serve gives the
// one that goes with the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "registry/ProducerInstance.h"
#include "storage/Storage.h"
#include <zaminfo/common/TELOException.h>

namespace telod {

class ProducerRegistry {
 public:
  // Live instances of the whole service at most: the last bound, past
  // every client's own.
  static constexpr size_t kMaxInstances = 100000;

  // A new instance's settings and whose it is.
  struct Creation {
    long long terminationIntervalMs = 0;
    std::string clientIdentity;  // bound to it at once; empty: not bound
    std::string clientKey;       // the client it counts against (Client::key())
    size_t maxPerClient = SIZE_MAX;  // live instances of clientKey at most; SIZE_MAX: no cap of its own
  };

  virtual ~ProducerRegistry() = default;

  // Creates a connected instance and returns its id (positive). Throws
  // TELOException, and makes nothing, when the client has maxPerClient
  // live instances ("... too many live instances for this client (N)"),
  // when kMaxInstances are live, or when the database fails. Across
  // replicas either cap may be passed by at most the creations in flight
  // at once.
  virtual int create(const Creation& creation) = 0;
  // An instance of no client in particular.
  int create(long long terminationIntervalMs) {
    Creation creation;
    creation.terminationIntervalMs = terminationIntervalMs;
    return create(creation);
  }

  // Runs work on the live instance with that id after marking it active,
  // and keeps what work changed. Returns false (nothing kept) when there is
  // no such instance or it has outlived its termination interval. work must
  // be quick and must not call back in. A shared registry may run it more
  // than once, again on fresher state when another thread or replica
  // changed the instance meanwhile; so work must set its results on every
  // run and do nothing else. Throws what work throws (nothing kept), and
  // TELOException when the database fails.
  virtual bool with(int id, const std::function<void(ProducerInstance&)>& work) = 0;

  // The rows of one insert command, made from the instance's state (its
  // declarations, its settings); throws the command's report when they
  // cannot be made. May be run more than once, on different copies.
  using RowBuilder = std::function<std::vector<Storage::Row>(const ProducerInstance&)>;

  // One insert command: marks the live instance active, makes its rows with
  // build and stores them in storage (all or none), and counts them in
  // the instance. Returns false (nothing stored) when the instance is not
  // live. Throws what build throws when run on the instance's current
  // state, and TELOException when storing fails. This form runs with() to
  // build, Storage::insert, and with() to count; a shared registry may do
  // it in fewer round trips.
  virtual bool insert(int id, const RowBuilder& build, Storage& storage);

  // True when the instances live in this process only. Then an insert's
  // rows may be made under with() and stored later by the storage writer
  // (batched with other commands): no other replica can change the instance
  // in between. A shared registry stores through insert() instead.
  virtual bool inProcess() const { return true; }

  // Ends the instance; false when it was not live.
  virtual bool close(int id) = 0;

  virtual size_t liveCount() = 0;
  // The live instances that count against the client key.
  virtual size_t liveCount(const std::string& clientKey) = 0;

  // A copy of every live instance, by id, for views of the service. Throws
  // TELOException when the database fails.
  virtual std::vector<ProducerInstance> liveInstances() = 0;

  // The refusals of create(), in one place for both kinds.
  static zam::info::TELOException tooManyForClient(size_t maxPerClient);
  static zam::info::TELOException tooMany();
};

}  // namespace telod
