// The state of one producer instance as the service keeps it.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "registry/Predicate.h"

namespace telod {

struct ProducerInstance {
  struct Declaration {
    Predicate predicate;
    std::string predicateText;
    std::string description;
  };

  int id = 0;
  bool connected = true;  // false between disconnect and reconnect
  long long terminationIntervalMs = 0;
  long long minRetentionPeriodMs = 0;
  int maxBufferSize = 1000;
  bool tupleChecking = true;
  bool autoInsertTimestamp = false;
  bool archiver = false;
  long long tuplesInserted = 0;
  std::chrono::steady_clock::time_point lastActivity;
  std::string clientIdentity;  // empty: not bound to a client
  std::string clientKey;       // the client that created it (Client::key()), which it counts against
  std::map<std::string, Declaration> declarations;  // by the schema's table name
};

}  // namespace telod
