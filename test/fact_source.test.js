'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine, probes } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { NativeGenerationLogFactSource: Source } = engine;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-facts-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
const mixed = probes.probeWriteFactLog(fs.mkdtempSync(path.join(tmp, 'm-')), { mixed: true });

function drain(source, limit) {
  const rows = [];
  for (;;) {
    const batch = source.nextBatch(limit);
    rows.push(...batch);
    if (batch.length < limit) return rows;
  }
}

test('class surface', () => {
  throwsWith(() => new Source(), 'GenericFailure', 'Use NativeGenerationLogFactSource.open() to create an instance');
  assert.deepEqual(Object.keys(Source.prototype), ['factsFrom', 'nextBatch']);
  throwsWith(() => Source.open('x'), 'InvalidArg', 'Given napi value is not an array');
  throwsWith(() => Source.open([1]), 'StringExpected', 'Failed to convert napi value Number 1 into rust type `String`');
  const empty = Source.open([]);
  assert.ok(empty instanceof Source);
  assert.deepEqual(empty.nextBatch(10), []);
  assert.deepEqual(empty.nextBatch(10), []);
});

test('rows keep their shape and the same stream whatever the batch size', () => {
  const rows = drain(Source.open(mixed), 1000);
  assert.ok(rows.length > 20);
  let last = 0n;
  for (const row of rows) {
    assert.ok(row.generation > last, 'generations ascend');
    last = row.generation;
    assert.equal(typeof row.denseInt, 'bigint');
    assert.match(row.id, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    assert.ok(row.op === 'update' || row.op === 'delete');
    const keys = Object.keys(row);
    if (row.op === 'delete') assert.deepEqual(keys, ['generation', 'op', 'id', 'denseInt']);
    if ('vector' in row) {
      assert.deepEqual(keys, ['generation', 'op', 'id', 'denseInt', 'vector']);
      assert.ok(row.vector.every((x) => typeof x === 'number'));
    }
  }
  assert.ok(rows.some((r) => r.op === 'delete') && rows.some((r) => 'vector' in r));
  assert.ok(rows.some((r) => r.op === 'update' && !('vector' in r)), 'a nil vector leg has no key');
  assert.deepEqual(drain(Source.open(mixed), 3), rows);
});

test('factsFrom windows and refusals', () => {
  const all = drain(Source.open(mixed), 1000);
  const source = Source.open(mixed);
  const from = all[5].generation;
  const until = all[10].generation;
  assert.equal(source.factsFrom(from, until), undefined);
  assert.deepEqual(drain(source, 4), all.slice(5, 11));
  assert.deepEqual(source.nextBatch(4), [], 'ended until the next restart');
  source.factsFrom(0n, null);
  assert.deepEqual(drain(source, 1000), all);
  const cases = [
    [() => source.factsFrom(-1n), 'GenericFailure', 'generation log fact source: from must be a non-negative u64 BigInt'],
    [() => source.factsFrom(0n, 2n ** 64n), 'GenericFailure', 'generation log fact source: until must be a non-negative u64 BigInt'],
    [() => source.factsFrom(1), 'BigintExpected', ''],
    [() => source.nextBatch(0), 'GenericFailure', 'generation log fact source: nextBatch limit must be >= 1'],
    [() => source.nextBatch('x'), 'NumberExpected', 'Failed to convert napi value String into rust type `u32`'],
  ];
  for (const [fn, code, message] of cases) throwsWith(fn, code, message);
});

test('a missing segment fails the batch, names the segment, and fails again', () => {
  const missing = path.join(tmp, 'missing.seg');
  const source = Source.open([missing]);
  for (let i = 0; i < 2; i++) {
    assert.throws(() => source.nextBatch(5), (e) => e.code === 'GenericFailure' &&
      e.message.startsWith(`generation log fact source: segment ${missing}: `));
  }
});
