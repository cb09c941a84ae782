'use strict';
// NativeColumnStore: scalar fields of entity ints, for sorted and ranged
// reads. Writes land in a tail buffer; flushTailBuffer turns a field's tail
// into "XDIC" segment bytes that the host stores and loads back.
// `node examples/column_store.js`
const fs = require('node:fs');
const path = require('node:path');
const tavrin = require('tavrin');

async function main(dir) {
  const store = new tavrin.NativeColumnStore();
  [30, 12, 45, 20, 50, 8].forEach((count, n) => store.addNumeric('papers', count, BigInt(n)));  // (field, value, entity int)
  const segment = store.flushTailBuffer('papers', 0, 0);  // the tail's rows as segment bytes
  fs.writeFileSync(path.join(dir, 'papers-1.xdic'), segment);
  store.loadSegmentFromPath('papers', '1', path.join(dir, 'papers-1.xdic'));  // segment id 1: mapped
  console.log('most papers first:', store.sortTopK('papers', 'desc', 3));  // [4n, 2n, 0n]
  const between = tavrin.NativeRoaringBitmap64.deserialize(store.rangeQueryNumeric('papers', 10, 30));
  console.log('10..30 papers:', between.toArray());  // an id-set Buffer, read here as a 64-bit bitmap

  // Reads within candidates: a 32-bit roaring bitmap of entity ints.
  const candidates = new tavrin.NativeRoaringBitmap32([1, 3, 5]).serialize();
  console.log('top 2 of 1, 3, 5:', store.filteredSortTopK('papers', candidates, 'desc', 2));
  store.addString('team', 'compilers', 1n);
  store.addString('team', 'systems', 2n);
  store.addFloat('score', 0.5, 1n);
  console.log('teams:', store.distinctValues('team'), '; scalars:', store.scalarsForIds(['papers', 'team', 'score'], [1n, 2n]));
  store.deleteEntity('papers', 4n);
  console.log('after deleting 4:', store.sortTopK('papers', 'desc', 3), '; tail rows', store.tailBufferSize('team'));
  console.log('indexes of the best 2 scores:', tavrin.sortTopKScores([0.2, 0.9, 0.5], 2, true));
}

module.exports = main;
if (require.main === module) require('./run')(main);
