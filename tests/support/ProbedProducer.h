// A stream producer whose state and connection id tests can read.
#pragma once

#include <zaminfo/producer/StreamProducer.h>

namespace testsupport {

class ProbedProducer : public zam::info::StreamProducer {
 public:
  using StreamProducer::StreamProducer;
  int currentState() const { return state; }
  int id() const { return connectionId; }
};

}  // namespace testsupport
