#pragma once

// Bits for names that another account must not be able to take before the Hub makes them.

#include <cstdint>

namespace hub::support {

// 64 bits from the system's source of randomness, which no one can know in advance. Where the
// process has no such source (the standard library cannot open one, as in a confined process
// without /dev/urandom), the bits are the steady clock's count instead: they still differ from
// call to call, but another account that watches the clock could guess them. Every name the Hub
// makes from them is created exclusively and never through a link, so a name that someone guessed
// and took first is never written through or taken for the Hub's own: the work that needed it
// takes another name or stops with an error.
uint64_t unguessable_bits();

}  // namespace hub::support
