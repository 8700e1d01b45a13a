#pragma once

// Bits that no one can know in advance, for names that another account must not be able to take
// before the Hub makes them.

#include <cstdint>

namespace hub::support {

// 64 bits from the system's source of randomness; without one, the steady clock's count, which
// still differs from call to call.
uint64_t unguessable_bits();

}  // namespace hub::support
