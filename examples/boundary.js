'use strict';
// The module itself: what it exports, the process's open-file limit, and
// opaque id sets (entity ints in a compact Buffer that JavaScript hands
// between methods without reading). `node examples/boundary.js`
const tavrin = require('tavrin');

async function main() {
  const set = tavrin.opaqueIdSetFromInts([7n, 3n, 2n ** 32n + 1n, 3n], 'U64');
  console.log(`${set.length} bytes:`, tavrin.opaqueIdSetToInts(set));  // [3n, 7n, 4294967297n]
  try {
    tavrin.opaqueIdSetFromInts([2n ** 32n], 'U32');
  } catch (e) {
    console.log(`refused (${e.code}): ${e.message}`);
  }

  const keys = Object.keys(tavrin);
  console.log('functions:', keys.filter((k) => !/^[A-Z]/.test(k)).join(', '));
  console.log('classes:  ', keys.filter((k) => /^[A-Z]/.test(k)).join(', '));
  const limits = tavrin.raiseOpenFileLimit();
  console.log(`open files: soft ${limits.softAfter} / hard ${limits.hard}; max memory maps ${limits.vmMaxMapCount}`);
}

module.exports = main;
if (require.main === module) require('./run')(main);
