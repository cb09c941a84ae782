'use strict';
// NativeUnifiedCache beside lru-cache on one trace: 1M accesses drawn from a
// Zipf(0.9) distribution over 200k keys, with a budget of 10% of all keys'
// bytes. A hit is has + recordAccess (lru-cache: get); a miss is insert,
// which evicts to fit (lru-cache: set with the item's size). Prints ns per
// access, the hit rate of each, and memory per resident item.
// The ledger's figure includes the access history of every key it has seen,
// which it keeps by design.
const os = require('node:os');
const { execFileSync } = require('node:child_process');
const { LRUCache } = require('lru-cache');
const { NativeUnifiedCache } = require('../build/tavrin.node');
const { xorshift32 } = require('./xorshift');

const keyCount = Number(process.argv[2] || 200000);
const accessCount = Number(process.argv[3] || 1000000);
const skew = 0.9;
const rounds = 5;

// ---- The trace -----------------------------------------------------------

const rand = xorshift32(0x51ed2701);
const uniform = () => rand() / 4294967296;
// Keys as a host's caches name them; a key's rank in popularity is not
// its order in the text.
const keys = new Array(keyCount);
const sizes = new Float64Array(keyCount);
const costs = new Uint32Array(keyCount);
const types = new Uint32Array(keyCount);
for (let i = 0; i < keyCount; i++) {
  keys[i] = `entity:${(rand() >>> 0).toString(16).padStart(8, '0')}:${i}`;
  sizes[i] = 256 + (rand() % 16129);  // 256 B .. 16 KiB
  types[i] = rand() % 4;
  costs[i] = 1 + (rand() % 8);
}
let totalBytes = 0;
for (let i = 0; i < keyCount; i++) totalBytes += sizes[i];
const budget = Math.floor(totalBytes / 10);

// Zipf by the inverse of its cumulative distribution.
const cdf = new Float64Array(keyCount);
let acc = 0;
for (let r = 0; r < keyCount; r++) { acc += 1 / Math.pow(r + 1, skew); cdf[r] = acc; }
const trace = new Uint32Array(accessCount);
for (let i = 0; i < accessCount; i++) {
  const u = uniform() * acc;
  let lo = 0, hi = keyCount - 1;
  while (lo < hi) { const mid = (lo + hi) >>> 1; if (cdf[mid] < u) lo = mid + 1; else hi = mid; }
  trace[i] = lo;
}

// ---- The two caches --------------------------------------------------------

function runLedger() {
  const c = new NativeUnifiedCache(budget);
  let hits = 0;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < accessCount; i++) {
    const k = trace[i];
    const key = keys[k];
    if (c.has(key)) { c.recordAccess(key); hits++; }
    else c.insert(key, types[k], sizes[k], costs[k]);
  }
  const ns = Number(process.hrtime.bigint() - t0);
  return { ns, hits, cache: c, resident: c.itemCount() };
}

function runLru() {
  const c = new LRUCache({ maxSize: budget });
  let hits = 0;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < accessCount; i++) {
    const k = trace[i];
    if (c.get(keys[k]) !== undefined) hits++;
    else c.set(keys[k], k + 1, { size: sizes[k] });
  }
  const ns = Number(process.hrtime.bigint() - t0);
  return { ns, hits, cache: c, resident: c.size };
}

// Bytes the process gains (resident set) by running one cache over the
// trace, per resident item, measured in a fresh process so that neither
// cache's garbage or freed pages count for the other.
function memoryPerItem(which) {
  const out = execFileSync(process.execPath,
    ['--expose-gc', __filename, String(keyCount), String(accessCount), '--memory', which]);
  return Number(out.toString().trim());
}

if (process.argv[4] === '--memory') {
  global.gc();
  const before = process.memoryUsage().rss;
  const { cache, resident } = process.argv[5] === 'ledger' ? runLedger() : runLru();
  global.gc();
  const grown = process.memoryUsage().rss - before;
  console.log(String(grown / resident));
  if (cache === null) console.log('');
  process.exit(0);
}

const range = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `${s[0].toFixed(0)}-${s[s.length - 1].toFixed(0)}`;
};

console.log(`unified cache: ${accessCount.toLocaleString('en-US')} Zipf(${skew}) accesses over ` +
            `${keyCount.toLocaleString('en-US')} keys, budget ${(budget / 2 ** 20).toFixed(0)} MiB ` +
            `(10% of the bytes); load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
const ledger = [], lru = [];
let ledgerHits = 0, lruHits = 0, ledgerResident = 0, lruResident = 0;
for (let round = 0; round < rounds; round++) {
  // Alternate so that both see the same machine state.
  const a = runLedger(); ledger.push(a.ns / accessCount); ledgerHits = a.hits; ledgerResident = a.resident;
  const b = runLru(); lru.push(b.ns / accessCount); lruHits = b.hits; lruResident = b.resident;
}
const best = (xs) => Math.min(...xs);
console.log(`${'NativeUnifiedCache (has + recordAccess | insert)'.padEnd(52)} ${range(ledger).padStart(9)} ns/access  ` +
            `hit rate ${(100 * ledgerHits / accessCount).toFixed(1)}%  ${ledgerResident} resident`);
console.log(`${'lru-cache (get | set with size)'.padEnd(52)} ${range(lru).padStart(9)} ns/access  ` +
            `hit rate ${(100 * lruHits / accessCount).toFixed(1)}%  ${lruResident} resident`);
console.log(`memory per resident item (resident set growth): NativeUnifiedCache ` +
            `${memoryPerItem('ledger').toFixed(0)} B, lru-cache ${memoryPerItem('lru').toFixed(0)} B`);
console.log(`ratio unified cache per access (lru-cache / ledger): ${(best(lru) / best(ledger)).toFixed(2)}`);
