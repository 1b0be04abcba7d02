// Drawing producer instance ids, alike for every registry.
#pragma once

namespace telod {

// A random id in 1..2^31-1 (it fits the client's int). Hard to guess: taken
// from the cryptographic generator, or the system's when that fails.
int randomInstanceId();

}  // namespace telod
