// V8's String(x) over the same doubles as BM_JsNumberToString in
// bench/cpp/durable_misc_bench.cpp (splitmix64, seed 42): ns per number.
'use strict';

const MASK = (1n << 64n) - 1n;
function splitmix64(seed) {
  let state = seed;
  return () => {
    state = (state + 0x9e3779b97f4a7c15n) & MASK;
    let z = state;
    z = ((z ^ (z >> 30n)) * 0xbf58476d1ce4e5b9n) & MASK;
    z = ((z ^ (z >> 27n)) * 0x94d049bb133111ebn) & MASK;
    return z ^ (z >> 31n);
  };
}

const COUNT = 1 << 16;
const KINDS = ['bit_patterns', 'unit_interval', 'cents'];

function numbers(kind) {
  const next = splitmix64(42n);
  const out = new Float64Array(COUNT);
  const view = new DataView(new ArrayBuffer(8));
  let n = 0;
  while (n < COUNT) {
    const r = next();
    let x;
    if (kind === 0) {
      view.setBigUint64(0, r, true);
      x = view.getFloat64(0, true);
      if (!Number.isFinite(x)) continue;
    } else if (kind === 1) {
      x = Number(r >> 11n) * 2 ** -53;
    } else {
      x = Number(r % 100000000n) / 100;
    }
    out[n++] = x;
  }
  return out;
}

function timeOnce(xs) {
  let chars = 0;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < xs.length; i++) chars += String(xs[i]).length;
  const t1 = process.hrtime.bigint();
  return [Number(t1 - t0) / xs.length, chars];
}

for (let kind = 0; kind < KINDS.length; kind++) {
  const xs = numbers(kind);
  for (let i = 0; i < 5; i++) timeOnce(xs);  // warm up
  const runs = [];
  let chars = 0;
  for (let i = 0; i < 31; i++) {
    const [ns, c] = timeOnce(xs);
    runs.push(ns);
    chars = c;
  }
  runs.sort((a, b) => a - b);
  console.log(
    `String(x) ${KINDS[kind].padEnd(14)} median ${runs[15].toFixed(1)} ns/number` +
      `  best ${runs[0].toFixed(1)}  (${(chars / xs.length).toFixed(1)} chars avg)`
  );
}
