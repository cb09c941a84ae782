'use strict';
// NativeJobRuntime: host jobs end to end, events, settle and shutdown,
// resuming from markers left on disk, orphan markers, and a clean exit with
// a runtime left open.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawnSync } = require('node:child_process');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { collectGarbage } = require('./support/gc');

const { NativeJobRuntime } = engine;

const roots = [];
function freshRoot() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-jobs-'));
  roots.push(root);
  return root;
}
const runtimes = [];
function freshRuntime(root = freshRoot(), workers = 1) {
  const rt = new NativeJobRuntime(root, workers);
  runtimes.push(rt);
  return { rt, root, markers: path.join(root, '_qel_open', 'jobs') };
}
test.after(async () => {
  await Promise.all(runtimes.map((rt) => rt.shutdown()));
  for (const root of roots) fs.rmSync(root, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until `probe` returns something other than null/undefined.
async function until(probe, what) {
  const deadline = Date.now() + 5000;
  for (;;) {
    const value = probe();
    if (value !== null && value !== undefined) return value;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await sleep(2);
  }
}
const nextClaim = (rt) => until(() => rt.tryClaimHostJob(), 'a host claim');

// Registers and schedules a host job and returns its claim.
async function startHostJob(rt, spec) {
  rt.registerHostJob(spec);
  rt.schedule(spec.name);
  return nextClaim(rt);
}

function readMarker(markers, job) {
  return JSON.parse(zlib.gunzipSync(fs.readFileSync(path.join(markers, `${job}.json.gz`))));
}

function jobThreads() {
  return fs.readdirSync('/proc/self/task')
    .map((t) => { try { return fs.readFileSync(`/proc/self/task/${t}/comm`, 'utf8').trim(); } catch { return ''; } })
    .filter((name) => name.startsWith('tavrin-job'));
}

const METHODS = [
  'abort', 'aborted', 'doorCount', 'drainEvents', 'hostFinish', 'hostProgress', 'hostYieldCheck',
  'isRegistered', 'noteDoor', 'noteDoors', 'orphanMarkers', 'registerHostJob', 'requestRerun',
  'resumeIncomplete', 'schedule', 'scheduleIn', 'setNotifier', 'settle', 'shutdown', 'status',
  'tryClaimHostJob'];

test('the class: 21 enumerable methods in code-point order, no statics', () => {
  assert.deepEqual(Object.keys(NativeJobRuntime.prototype), METHODS);
  const own = ['length', 'name', 'prototype', 'arguments', 'caller'];
  assert.deepEqual(Object.getOwnPropertyNames(NativeJobRuntime).filter((n) => !own.includes(n)), []);
  for (const name of METHODS) {
    const d = Object.getOwnPropertyDescriptor(NativeJobRuntime.prototype, name);
    assert.equal(typeof d.value, 'function');
    assert.ok(d.writable && d.enumerable && d.configurable);
  }
  throwsWith(() => NativeJobRuntime.prototype.status.call({}), 'InvalidArg',
    'Failed to unwrap exclusive reference of `NativeJobRuntime` type from napi value');
});

test('constructor: worker threads by count, arguments checked, threads joined when collected', async () => {
  const before = jobThreads().length;
  const processors = Math.min(4, Math.max(1, os.availableParallelism()));
  for (const [workers, expected] of [[0, 1], [16, 4], [2, 2], [undefined, processors], [null, processors]]) {
    let rt = new NativeJobRuntime(freshRoot(), workers);
    // The threads name themselves once they run.
    await until(() => (jobThreads().length === before + expected + 1 ? true : null),
      `workers ${workers}: ${expected} workers and the scheduler`);
    rt = null;
    // The finaliser joins the threads; the system forgets a joined thread a
    // moment later.
    await collectGarbage();
    await until(() => (jobThreads().length === before ? true : null), `workers ${workers}: every thread joined by the finaliser`);
  }
  const root = freshRoot();
  runtimes.push(new NativeJobRuntime(root));
  assert.equal(fs.readdirSync(root).length, 0, 'nothing is created on disk');
  assert.throws(() => new NativeJobRuntime('/tmp/a\0b'), (e) => e.code === 'InvalidArg' && e.message.startsWith('path must not contain a NUL byte'));
  assert.throws(() => new NativeJobRuntime(freshRoot(), 'two'), (e) => e.code === 'NumberExpected');
  assert.throws(() => new NativeJobRuntime(42), (e) => e.code === 'StringExpected');
});

test('registerHostJob: job spec defaults and conversion errors', async () => {
  const cases = [
    // spec, a marker at the start, the installment seen by hostYieldCheck, an interval armed
    { spec: { name: 'plain' }, marker: true, installment: 50, interval: null },
    { spec: { name: 'ticking', intervalMs: 60000 }, marker: false, installment: 50, interval: 60000 },
    { spec: { name: 'ticking-backed', intervalMs: 60000, markerBacked: true }, marker: true, installment: 50, interval: 60000 },
    { spec: { name: 'unbacked', markerBacked: false }, marker: false, installment: 50, interval: null },
    { spec: { name: 'tiny', installmentMs: 0, intervalMs: undefined }, marker: true, installment: 1, interval: null },
  ];
  for (const c of cases) {
    const { rt, markers } = freshRuntime();
    const claim = await startHostJob(rt, c.spec);
    const name = c.spec.name;
    assert.equal(fs.existsSync(path.join(markers, `${name}.json.gz`)), c.marker, `${name}: start marker`);
    // The installment: a yield is asked for once it has elapsed, not before.
    rt.hostYieldCheck(name);  // a fresh installment starts now
    const started = Date.now();
    const answer = rt.hostYieldCheck(name);
    if (Date.now() - started < c.installment - 5) assert.equal(answer, false, `${name}: within its installment`);
    await sleep(c.installment + 5);
    assert.equal(rt.hostYieldCheck(name), true, `${name}: after its installment`);
    rt.drainEvents();
    rt.hostFinish(name, claim.runToken);
    const kinds = rt.drainEvents().map((e) => `${e.kind}: ${e.detail}`);
    if (c.interval === null) {
      assert.equal(rt.status()[0].nextRunInMs, undefined, name);
      assert.equal(kinds.length, 1, `${name}: ${kinds}`);
    } else {
      assert.equal(kinds[1], 'interval-armed: next tick in 60000 ms', name);
      assert.ok(rt.status()[0].nextRunInMs <= 60000);
    }
  }
  const { rt } = freshRuntime();
  throwsWith(() => rt.registerHostJob({ installmentMs: 5 }), 'InvalidArg', 'Missing field `name`');
  assert.throws(() => rt.registerHostJob({ name: 'x', installmentMs: null }),
    (e) => e.code === 'NumberExpected' && e.message.endsWith(' on NativeJobSpecJs.installmentMs'));
  assert.throws(() => rt.registerHostJob({ name: 'x', markerBacked: 1 }),
    (e) => e.code === 'BooleanExpected' && e.message.endsWith(' on NativeJobSpecJs.markerBacked'));
  assert.throws(() => rt.registerHostJob({ name: 7 }),
    (e) => e.code === 'StringExpected' && e.message.endsWith(' on NativeJobSpecJs.name'));
  assert.equal(rt.isRegistered('x'), false, 'a failed conversion registers nothing');
});

test('status: a fresh array of fresh objects with the documented keys', () => {
  const { rt } = freshRuntime();
  assert.deepEqual(rt.status(), []);
  rt.registerHostJob({ name: 'scan' });
  assert.equal(rt.isRegistered('scan'), true);
  const first = rt.status();
  assert.deepEqual(first, [{
    job: 'scan', state: 'idle', resumed: false, processed: 0, elapsedMs: 0, attempt: 0,
    consecutiveFailures: 0, latched: false, native: false,
  }]);
  assert.deepEqual(Object.keys(first[0]), ['job', 'state', 'resumed', 'processed', 'elapsedMs', 'attempt',
    'consecutiveFailures', 'latched', 'native']);
  first[0].state = 'changed';
  first.push('junk');
  const second = rt.status();
  assert.notEqual(second, first);
  assert.equal(second.length, 1);
  assert.equal(second[0].state, 'idle');

  rt.scheduleIn('scan', 5000);
  const [s] = rt.status();
  assert.equal(s.state, 'scheduled');
  assert.ok(s.nextRunInMs > 4000 && s.nextRunInMs <= 5000, `${s.nextRunInMs}`);
  assert.deepEqual(Object.keys(s).slice(-2), ['nextRunInMs', 'native']);
});

test('scheduling refusals carry the engine text', () => {
  const { rt } = freshRuntime();
  throwsWith(() => rt.schedule('nobody'), 'GenericFailure',
    "[tavrin] job runtime: cannot schedule 'nobody' — no body is registered for it. A scheduled job with no body would silently never run; register it first.");
  throwsWith(() => rt.requestRerun('nobody'), 'GenericFailure',
    "[tavrin] job runtime: cannot request a rerun of 'nobody' — no body is registered for it");
  assert.throws(() => rt.scheduleIn('nobody', 'soon'), (e) => e.code === 'NumberExpected');
});

test('drainEvents delivers each event once, in order, with its fields', async () => {
  const { rt } = freshRuntime();
  const claim = await startHostJob(rt, { name: 'scan', markerBacked: false });
  rt.hostProgress('scan', claim.runToken, null, 500, 1000, false);
  rt.hostFinish('scan', claim.runToken, 'disk gone');
  const events = rt.drainEvents();
  assert.deepEqual(events.map((e) => e.kind), ['started', 'failed', 'retry-armed']);
  assert.deepEqual(rt.drainEvents(), [], 'a second drain finds nothing new');
  const [started, failed, retry] = events;
  assert.deepEqual(Object.keys(started), ['atMs', 'job', 'kind', 'detail', 'processed', 'elapsedMs', 'attempt', 'fault']);
  assert.deepEqual(Object.keys(failed), ['atMs', 'job', 'kind', 'detail', 'processed', 'total', 'elapsedMs', 'attempt', 'fault']);
  assert.equal(started.detail, 'started behind the doors (attempt 1) — reads and writes are served throughout');
  assert.equal(started.fault, false);
  assert.equal(failed.fault, true);
  assert.equal(failed.processed, 500);
  assert.equal(failed.total, 1000);
  assert.match(failed.detail, /^FAILED after \d+\.\ds at 500 unit\(s\): disk gone\. Its progress marker STANDS/);
  assert.equal(retry.detail, 'retry armed in 2000 ms after 1 consecutive failure(s)');
  assert.equal(retry.fault, false);
  for (const e of events) {
    assert.equal(e.job, 'scan');
    assert.equal(e.attempt, 1);
    assert.ok(Math.abs(e.atMs - Date.now()) < 10000);
  }
  const [s] = rt.status();
  assert.equal(s.state, 'failed');
  assert.equal(s.error, 'disk gone');
  assert.ok(s.nextRunInMs <= 2000);
  // The same token again changes nothing.
  rt.hostFinish('scan', claim.runToken);
  assert.deepEqual(rt.drainEvents(), []);
  assert.equal(rt.status()[0].state, 'failed');
});

test('setNotifier: called soon after installing, then after events; the latest one only', async () => {
  const { rt } = freshRuntime();
  let first = 0;
  let second = 0;
  rt.setNotifier(() => { first++; });
  await until(() => (first > 0 ? true : null), 'the first notification');
  rt.registerHostJob({ name: 'scan', markerBacked: false });
  rt.setNotifier(() => { second++; });
  await until(() => (second > 0 ? true : null), 'the second notifier');
  const firstCalls = first;
  second = 0;
  rt.schedule('scan');
  await until(() => (second > 0 ? true : null), 'a notification after the run started');
  assert.equal(first, firstCalls, 'the replaced notifier is never called again');
  assert.equal(rt.tryClaimHostJob().job, 'scan');
  assert.equal(rt.tryClaimHostJob(), null);
  assert.throws(() => rt.setNotifier('not a function'),
    (e) => e.code === 'FunctionExpected' && e.message === 'setNotifier: the notifier must be a function, got String');
});

test('doors: noteDoor and noteDoors count, and ask a running host job to yield', async () => {
  const { rt } = freshRuntime();
  const steps = [[() => rt.noteDoor(), 1], [() => rt.noteDoors(2.9), 2], [() => rt.noteDoors(-1), 0],
    [() => rt.noteDoors(0.5), 0], [() => rt.noteDoors(NaN), 0], [() => rt.noteDoors(0), 0]];
  let count = 0;
  for (const [step, added] of steps) {
    step();
    count += added;
    assert.equal(rt.doorCount(), count, `${step}`);
  }
  assert.throws(() => rt.noteDoors('3'), (e) => e.code === 'NumberExpected');
  await startHostJob(rt, { name: 'long', installmentMs: 60000 });
  assert.equal(rt.hostYieldCheck('long'), false);
  rt.noteDoor();
  assert.equal(rt.hostYieldCheck('long'), true, 'a door asks at once');
  assert.equal(rt.hostYieldCheck('long'), false, 'once');
  rt.noteDoors(3);
  assert.equal(rt.hostYieldCheck('long'), true);
  assert.equal(rt.hostYieldCheck('nobody'), false);
});

test('hostProgress: checkpoints land when forced or after two seconds; a null cursor keeps the last', async () => {
  const { rt, markers } = freshRuntime();
  const claim = await startHostJob(rt, { name: 'scan' });
  assert.deepEqual(claim, { job: 'scan', runToken: claim.runToken, attempt: 1, resumeProcessed: 0, resumed: false });
  assert.ok(Number.isInteger(claim.runToken) && claim.runToken >= 1);
  const start = readMarker(markers, 'scan');
  assert.deepEqual([start._fmt, start.job, start.state, start.attempt, start.processed], [1, 'scan', 'running', 1, 0]);

  rt.hostProgress('scan', claim.runToken, 'k10', 10, 100);
  assert.equal(readMarker(markers, 'scan').processed, 0, 'too soon for a checkpoint');
  rt.hostProgress('scan', claim.runToken, null, 20, undefined, true);
  let m = readMarker(markers, 'scan');
  assert.deepEqual([m.cursor, m.processed, m.total, m.state], ['k10', 20, 100, 'running']);
  rt.hostProgress('scan', claim.runToken + 1, 'other', 99, 99, true);  // not this run's token
  assert.equal(readMarker(markers, 'scan').processed, 20);
  assert.equal(rt.status()[0].processed, 20);
  assert.throws(() => rt.hostProgress('scan', 'token'), (e) => e.code === 'NumberExpected');
  assert.throws(() => rt.hostProgress('scan', claim.runToken, 5), (e) => e.code === 'StringExpected');

  rt.hostFinish('scan', claim.runToken);
  m = readMarker(markers, 'scan');
  assert.deepEqual([m.cursor, m.processed, m.total, m.state], ['k10', 20, 100, 'done']);
  const [s] = rt.status();
  assert.deepEqual([s.state, s.processed, s.total], ['done', 20, 100]);
});

test('settle: idle at once, a claimed run that never ends reported when the time is up', async () => {
  const { rt } = freshRuntime();
  assert.deepEqual(await rt.settle(0), []);
  assert.deepEqual(await rt.settle(), []);
  const claim = await startHostJob(rt, { name: 'stuck' });
  rt.registerHostJob({ name: 'later' });
  rt.scheduleIn('later', 60000);  // not due: not busy
  assert.deepEqual(await rt.settle(0), ['stuck']);
  const started = Date.now();
  const pending = rt.settle(null);  // the default: two minutes
  setTimeout(() => rt.hostFinish('stuck', claim.runToken), 20);
  assert.deepEqual(await pending, []);
  assert.ok(Date.now() - started < 5000, 'the end of the run woke the wait');
  assert.throws(() => rt.settle('x'), (e) => e.code === 'NumberExpected', 'thrown, not a rejection');
});

test('shutdown: twice, both resolve; aborted, scheduling refused, reads still work', async () => {
  const { rt } = freshRuntime();
  rt.registerHostJob({ name: 'later' });
  rt.scheduleIn('later', 60000);
  assert.equal(rt.aborted(), false);
  const results = await Promise.all([rt.shutdown(), rt.shutdown()]);
  assert.deepEqual(results, [undefined, undefined]);
  await rt.shutdown();
  assert.equal(rt.aborted(), true);
  assert.equal(rt.status()[0].state, 'cancelled');
  throwsWith(() => rt.schedule('later'), 'GenericFailure',
    "[tavrin] job runtime: cannot schedule 'later' — the job runtime has been aborted; the engine is closing");
  rt.registerHostJob({ name: 'still' });
  assert.equal(rt.isRegistered('still'), true);
  assert.deepEqual(await rt.settle(0), []);
  assert.equal(rt.doorCount(), 0);
});

test('abort: queued claims cancelled, a claimed run ends without arming anything', async () => {
  const { rt } = freshRuntime();
  const claim = await startHostJob(rt, { name: 'claimed', markerBacked: false });
  rt.registerHostJob({ name: 'queued', markerBacked: false });
  rt.schedule('queued');
  await until(() => (rt.status()[1].state === 'running' ? true : null), 'the queued run to start');
  rt.drainEvents();
  rt.abort();
  assert.equal(rt.aborted(), true);
  assert.deepEqual(rt.drainEvents().map((e) => `${e.job} ${e.kind}`), ['queued cancelled']);
  assert.equal(rt.tryClaimHostJob(), null);
  rt.hostFinish('claimed', claim.runToken, 'late');
  assert.deepEqual(rt.drainEvents().map((e) => e.kind), ['failed'], 'no retry armed while closing');
  assert.equal(rt.status()[0].nextRunInMs, undefined);
});

// A marker document as the runtime writes it.
function markerDoc(job, over = {}) {
  return JSON.stringify({
    _fmt: 1, job, startedAt: '2026-01-02T03:04:05.006Z', updatedAt: '2026-01-02T03:04:07.008Z',
    attempt: 2, cursor: 'k500', processed: 500, total: 1000, state: 'running', lastError: null, ...over,
  });
}

test('resumeIncomplete: what each marker on disk leads to', async () => {
  const root = freshRoot();
  const markers = path.join(root, '_qel_open', 'jobs');
  fs.mkdirSync(markers, { recursive: true });
  const tail = ' — the applied prefix is not redone';
  const discarded = ' — DISCARDED; the job starts from the beginning instead of resuming';
  const cases = [
    { job: 'running', gz: markerDoc('running'), resumed: true,
      detail: `a durable progress marker from attempt 2 (2026-01-02T03:04:07.008Z) covers 500/1000 unit(s) at cursor k500${tail}` },
    { job: 'failed', gz: markerDoc('failed', { state: 'failed', cursor: null, total: null }), resumed: true,
      detail: `a durable progress marker from attempt 2 (2026-01-02T03:04:07.008Z) covers 500 unit(s) after failing with: no reason recorded${tail}` },
    { job: 'done', gz: markerDoc('done', { state: 'done' }) },
    { job: 'absent' },
    { job: 'garbage', json: 'not json', kind: 'marker-discarded', detailMatch: /^marker unparseable: .+ — DISCARDED; the job starts from the beginning instead of resuming$/ },
    { job: 'future', json: markerDoc('future', { _fmt: 2 }), kind: 'marker-discarded', detail: `marker _fmt=2, this build reads 1${discarded}` },
    { job: 'renamed', json: markerDoc('other'), kind: 'marker-discarded', detail: `marker names job 'other'${discarded}` },
  ];
  for (const c of cases) {
    if (c.gz) fs.writeFileSync(path.join(markers, `${c.job}.json.gz`), zlib.gzipSync(c.gz));
    if (c.json) fs.writeFileSync(path.join(markers, `${c.job}.json`), c.json);
  }
  const { rt } = freshRuntime(root);
  for (const c of cases) rt.registerHostJob({ name: c.job });
  assert.deepEqual(rt.resumeIncomplete(), ['running', 'failed']);
  // The scheduler may already have started the resumed jobs: its own resumed
  // events begin "RESUMED behind the doors".
  const events = rt.drainEvents().filter((e) => e.kind === 'marker-discarded' ||
    (e.kind === 'resumed' && !e.detail.startsWith('RESUMED')));
  const expected = cases.filter((c) => c.resumed || c.kind);
  assert.equal(events.length, expected.length, events.map((e) => e.detail).join('\n'));
  expected.forEach((c, i) => {
    const e = events[i];
    assert.equal(e.job, c.job);
    assert.equal(e.kind, c.kind || 'resumed');
    assert.equal(e.fault, false);
    if (c.detailMatch) assert.match(e.detail, c.detailMatch);
    else assert.equal(e.detail, c.detail);
  });
  // The scheduler then resumes from the marker.
  const claims = [await nextClaim(rt), await nextClaim(rt)];
  assert.deepEqual(claims.map((c) => [c.job, c.resumed, c.attempt, c.resumeProcessed, c.resumeCursor, c.resumeTotal]),
    [['running', true, 3, 500, 'k500', 1000], ['failed', true, 3, 500, undefined, undefined]]);
  for (const c of cases.filter((x) => !x.resumed)) assert.equal(rt.status().find((s) => s.job === c.job).state, 'idle');
  assert.ok(fs.existsSync(path.join(markers, 'garbage.json')), 'unusable markers are left alone');
});

test('orphanMarkers: unregistered marker names, sorted, once', () => {
  const { rt, markers } = freshRuntime();
  assert.deepEqual(rt.orphanMarkers(), [], 'no marker directory yet');
  fs.mkdirSync(markers, { recursive: true });
  for (const name of ['mine.json.gz', 'mine.json', 'gone.json.gz', 'gone.json', 'gone.json.gz.tmp.4242',
    'notes.txt', 'b.json', 'a.json.gz'])
    fs.writeFileSync(path.join(markers, name), 'x');
  rt.registerHostJob({ name: 'mine' });
  assert.deepEqual(rt.orphanMarkers(), ['a', 'b', 'gone']);
  assert.ok(fs.existsSync(path.join(markers, 'gone.json')), 'nothing is removed');
});

test('the process exits promptly with runtimes left open', () => {
  const script = `
    const engine = require(${JSON.stringify(path.join(__dirname, '..', 'build', 'tavrin.node'))});
    const root = ${JSON.stringify(freshRoot())};
    const rt = new engine.NativeJobRuntime(root, 4);
    let notified = 0;
    rt.setNotifier(() => { notified++; });
    rt.registerHostJob({ name: 'never-finished' });
    rt.schedule('never-finished');
    rt.registerHostJob({ name: 'ticking', intervalMs: 10 });
    rt.schedule('ticking');
    const quiet = new engine.NativeJobRuntime(root, 1);  // no notifier at all
    quiet.registerHostJob({ name: 'later' });
    quiet.scheduleIn('later', 100000);
    const claimUntil = () => {
      const claim = rt.tryClaimHostJob();
      if (!claim) return setTimeout(claimUntil, 2);
      if (claim.job === 'ticking') rt.hostFinish('ticking', claim.runToken);
      if (notified > 0 && claim.job === 'never-finished') console.log('claimed');
      else setTimeout(claimUntil, 2);
    };
    claimUntil();
  `;
  const started = Date.now();
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.equal(child.error, undefined, 'the child ended by itself');
  assert.equal(child.stderr, '');
  assert.equal(child.stdout, 'claimed\n');
  assert.equal(child.status, 0);
  assert.ok(Date.now() - started < 10000);
});

test('a notifier that throws raises an uncaught exception, as a throwing timer would', () => {
  const script = `
    const engine = require(${JSON.stringify(path.join(__dirname, '..', 'build', 'tavrin.node'))});
    const rt = new engine.NativeJobRuntime(${JSON.stringify(freshRoot())}, 1);
    process.on('uncaughtException', (e) => { console.log('uncaught:', e.message); process.exit(0); });
    rt.setNotifier(() => { throw new Error('boom'); });
    setTimeout(() => { console.log('never thrown'); process.exit(1); }, 5000);
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.equal(child.stdout, 'uncaught: boom\n');
  assert.equal(child.status, 0);
});
