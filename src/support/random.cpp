/*
 * Joins two std::random_device draws into 64 bits, the first shifted high, or uses the steady
 * clock's count when the device throws.
 */
#include "support/random.h"

#include <chrono>
#include <exception>
#include <random>

namespace hub::support {

uint64_t unguessable_bits() {
  try {
    std::random_device random;
    return (uint64_t{random()} << 32) | random();
  } catch (const std::exception&) {
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

}  // namespace hub::support
