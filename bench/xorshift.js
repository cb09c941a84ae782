'use strict';
// The benchmarks' random numbers: a 32-bit xorshift generator from a fixed
// seed, so that engine and peers see the same data in every run.
function xorshift32(start = 0x9e3779b9) {
  let seed = start;
  return () => {
    seed ^= seed << 13; seed >>>= 0;
    seed ^= seed >>> 17;
    seed ^= seed << 5; seed >>>= 0;
    return seed;
  };
}

module.exports = { xorshift32 };
