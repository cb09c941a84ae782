'use strict';
// NativeUnifiedCache: the ledger of what a host keeps cached (its bytes,
// type and rebuild cost), which says what to evict to stay within a budget.
// It holds no data itself. `node examples/cache.js`
const tavrin = require('tavrin');

async function main() {
  const VECTORS = 0, METADATA = 1;  // item types: 0 vectors, 1 metadata, 2 embeddings, 3 other
  const cache = new tavrin.NativeUnifiedCache(1000);  // a budget of 1000 bytes
  cache.insert('vec:a', VECTORS, 600, 5);  // (key, type, bytes, rebuild cost)
  cache.recordAccess('vec:a');
  const r = cache.insert('meta:b', METADATA, 600, 1);  // does not fit: the ledger evicts
  console.log('evicted', r.evictedKeys, `(${r.bytesFreed} bytes); items ${cache.itemCount()}`);  // drop those from the host's cache

  cache.reportNativeMemory(4096, 0, 0);  // memory the host's native parts hold, counted beside the items
  const s = cache.getStats();
  console.log(`${s.totalSize} of ${s.maxSize} bytes; by type ${s.typeSizes}; managed in all ${s.totalManagedMemory}`);
  cache.insert('meta:c', METADATA, 100, 1);
  console.log('removed by prefix:', cache.removeByPrefix('meta:'), '; fairness check', cache.checkFairness());
  const patterns = cache.saveAccessPatterns();  // JSON, loaded by the next ledger
  const next = new tavrin.NativeUnifiedCache(1000);
  next.loadAccessPatterns(patterns);
  console.log(`access patterns: ${patterns.length} bytes of JSON`);
}

module.exports = main;
if (require.main === module) require('./run')(main);
