'use strict';
// Cost of one engine call through the native call frame (a trivial method:
// unwrap `this`, convert the result) beside a bare Node-API function and a
// plain JavaScript function. ns per call.
// TAVRIN_TEST_MODULE=<path> loads another build of the test module (to
// compare two commits in one session); default build/tavrin_test.node.
const path = require('node:path');
const m = require(path.resolve(process.env.TAVRIN_TEST_MODULE
  || path.join(__dirname, '..', 'build', 'tavrin_test.node')));

// Best of 5 rounds of wall time, and of CPU time (user + system: steadier
// than wall time on a loaded machine, where the process waits for a core).
function time(label, fn, n = 5e6) {
  for (let i = 0; i < 1e5; i++) fn();
  let best = Infinity;
  let bestCpu = Infinity;
  for (let round = 0; round < 5; round++) {
    const c0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < n; i++) fn();
    const ns = Number(process.hrtime.bigint() - t0) / n;
    const c = process.cpuUsage(c0);
    best = Math.min(best, ns);
    bestCpu = Math.min(bestCpu, (c.user + c.system) * 1000 / n);
  }
  console.log(`${label.padEnd(44)} ${best.toFixed(1)} ns/call ${bestCpu.toFixed(1).padStart(7)} ns CPU`);
}

const probe = new m.NativeProbe(5);
const plain = { v: 5, value() { return this.v; } };
let sink = 0;
time('plain JavaScript method', () => { sink += plain.value(); });
time('bare Node-API function (no frame)', () => { m.probeBare(); });
time('engine method through the frame', () => { sink += probe.value(); });
time('engine getter through the frame', () => { sink += probe.doubled; });
time('engine function reading a u32 argument', () => { sink += m.probeReadU32(7); });
if (sink === 42) console.log('');
