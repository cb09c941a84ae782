'use strict';
// The rows of the column store benchmarks, the same for every side: entity
// ints 0 .. n-1 with a float score in [0, 1), an integer of about 300,000
// distinct values, and a text of 1,000 distinct values (the first one
// holds about 0.4% of the rows, the others about 0.1% each).

function mulberry32(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = Array.from({ length: 1000 }, (_, i) => `value-${String((i * 7919) % 100000).padStart(5, '0')}`);

function makeRows(n, seed = 7) {
  const rand = mulberry32(seed);
  const ids = new BigUint64Array(n);
  const scores = new Float64Array(n);
  const ints = new BigInt64Array(n);
  const texts = new Array(n);
  for (let i = 0; i < n; i++) {
    ids[i] = BigInt(i);
    scores[i] = rand();
    ints[i] = BigInt(Math.floor(rand() * 350000));
    texts[i] = rand() < 0.003 ? WORDS[0] : WORDS[Math.floor(rand() * WORDS.length)];
  }
  return { n, ids, scores, ints, texts };
}

// A Buffer over part of a typed array (no copy).
function bytesOf(typed, start, end) {
  const width = typed.BYTES_PER_ELEMENT;
  return Buffer.from(typed.buffer, typed.byteOffset + start * width, (end - start) * width);
}

// The lanes of rows [start, end) as columnAddValuesBatch takes them.
function page(rows, start, end) {
  const entityInts = bytesOf(rows.ids, start, end);
  return [
    { field: 'score', kind: 'float', entityInts, values: bytesOf(rows.scores, start, end) },
    { field: 'count', kind: 'numeric', entityInts, values: bytesOf(rows.ints, start, end) },
    { field: 'name', kind: 'string', entityInts, strings: rows.texts.slice(start, end) },
  ];
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[s.length >> 1];
}
// "median (min–max)" of a list of figures.
function spread(values, digits = 2) {
  const s = [...values].sort((a, b) => a - b);
  return `${median(s).toFixed(digits)} (${s[0].toFixed(digits)}–${s[s.length - 1].toFixed(digits)})`;
}

// Times fn over `runs` runs after one warm-up; microseconds per call.
function timeUs(fn, runs, inner = 1) {
  fn();
  const out = [];
  for (let r = 0; r < runs; r++) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < inner; i++) fn();
    out.push(Number(process.hrtime.bigint() - t0) / 1e3 / inner);
  }
  return out;
}

module.exports = { makeRows, page, bytesOf, median, spread, timeUs, WORDS, mulberry32 };
