'use strict';
// Timing of the JavaScript benchmarks: each figure is the best of `rounds`
// runs, shown with the range of all runs.

// Runs fn `rounds` times; best and worst wall time in milliseconds divided
// by `per` (1 for whole runs, the item count for per-item figures), and the
// last run's result.
function time(fn, { rounds = 5, per = 1 } = {}) {
  const runs = [];
  let out;
  for (let r = 0; r < rounds; r++) {
    const t0 = process.hrtime.bigint();
    out = fn();
    runs.push(Number(process.hrtime.bigint() - t0) / 1e6 / per);
  }
  runs.sort((a, b) => a - b);
  return { best: runs[0], worst: runs[runs.length - 1], out };
}

// "1.23 ms (1.23-4.56)" in `unit`, scaled by `scale` from milliseconds.
function fmt(t, unit = 'ms', scale = 1) {
  return `${(t.best * scale).toFixed(2)} ${unit} (${(t.best * scale).toFixed(2)}-${(t.worst * scale).toFixed(2)})`;
}

// Median wall time in milliseconds of `runs` runs of fn after one warm-up,
// and the last run's result as `count`.
function median(fn, runs) {
  fn();
  const times = [];
  let count = 0;
  for (let r = 0; r < runs; r++) {
    const t0 = process.hrtime.bigint();
    count = fn();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  return { ms: times[runs >> 1], count };
}

module.exports = { time, fmt, median };
