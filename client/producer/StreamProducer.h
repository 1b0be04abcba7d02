// The producer that applications create: a stream producer instance on the
// servlet that the key "StreamProducer" of the properties set "telo" names.
//
// Every exception it raises from its own checks has the type
// "StreamProducerException".
#pragma once

#include <zaminfo/common/Export.h>

#include <zaminfo/common/APILogging.h>
#include <zaminfo/producer/Insertable.h>
#include <zaminfo/transport/ServletConnection.h>

namespace zam {
namespace info {

class ZAMINFO_API StreamProducer : public Insertable {
 public:
  static const APILogging cat;

  // Creates a new instance ("createInstance") and keeps its id. When this
  // fails after the servlet URL was read, unwinding sends "close" with
  // connection id 0 to that servlet.
  StreamProducer();
  // Re-attaches to the instance that connection names; reads the
  // configuration first all the same.
  explicit StreamProducer(ServletConnection connection);
  ~StreamProducer() override;

  void StreamProducerInit();

  // Raises "Cannot set maxBufferSize < 1" for size < 1 before anything else.
  void setMaxBufferSize(int size);
  int getMaxBufferSize();
};

}  // namespace info
}  // namespace zam
