// BigIntWord: a JavaScript BigInt as the engine takes it for ids, sizes and
// generations: its sign and its lowest 64-bit word (one host call, no
// allocation). Higher words are dropped, so 2^64 + 5 reads as 5 with
// single_word false; whoever needs a strict u64 refuses that.
#pragma once

#include <cstdint>

namespace tavrin {

struct BigIntWord {
  bool negative = false;
  uint64_t low = 0;
  bool single_word = true;  // no higher word is set
};

}  // namespace tavrin
