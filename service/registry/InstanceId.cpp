#include "registry/InstanceId.h"

#include <openssl/rand.h>

#include <cstdint>
#include <random>

namespace telod {

int randomInstanceId() {
  for (;;) {
    uint32_t bits = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&bits), sizeof bits) != 1) {
      // The system's generator is a sound second choice; ids only need to
      // be hard to guess, not secret keys.
      static std::random_device device;
      bits = device();
    }
    const int id = static_cast<int>(bits & 0x7fffffffu);
    if (id != 0) return id;
  }
}

}  // namespace telod
