'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { NativeAggregationEngine } = engine;

const sales = {
  name: 'sales',
  groupBy: ['category', { field: 'ts', window: 'day' }],
  metrics: {
    n: { op: 'count' },
    total: { op: 'sum', field: 'amount' },
    top: { op: 'max', field: 'amount' },
  },
};
const define = (e, def) => e.defineAggregate(JSON.stringify(def));
const update = (e, name, entity, op, previous) =>
  JSON.parse(e.incrementalUpdate(name, entity, op, previous));
const query = (e, params, groups = '[]') => JSON.parse(e.queryAggregate(groups, JSON.stringify(params)));
const day = Date.UTC(2024, 2, 5, 7, 8, 9, 123);

test('class shape: methods in byte order and a read-only stats getter', () => {
  assert.deepEqual(Object.getOwnPropertyNames(NativeAggregationEngine.prototype).filter((n) => n !== 'constructor'), [
    'computeGroupKey', 'defineAggregate', 'groupKeyMisses', 'incrementalUpdate', 'queryAggregate',
    'rebuildAggregate', 'removeAggregate', 'restoreState', 'restoreStateReported', 'serializeState',
    'setSourceGeneration', 'stats', 'watermark']);
  const stats = Object.getOwnPropertyDescriptor(NativeAggregationEngine.prototype, 'stats');
  assert.equal(typeof stats.get, 'function');
  assert.equal(stats.set, undefined);
  const e = new NativeAggregationEngine();
  assert.equal(e.stats, '{"definitionCount":0,"definitions":[],"groupKeyMisses":{},"totalGroups":0}');
  throwsWith(() => NativeAggregationEngine.prototype.watermark.call({}), 'InvalidArg',
    'Failed to unwrap exclusive reference of `NativeAggregationEngine` type from napi value');
});

test('definitions, watermark and source generation', () => {
  const e = new NativeAggregationEngine();
  throwsWith(() => e.defineAggregate('{"groupBy":[],"metrics":{}}'), 'GenericFailure',
    "Invalid definition: Definition requires 'name'");
  throwsWith(() => e.defineAggregate(5), 'StringExpected',
    'Failed to convert napi value Number 5 into rust type `String`');
  assert.equal(define(e, sales), undefined);
  assert.equal(e.removeAggregate('never'), undefined);
  assert.equal(e.watermark(), null);
  e.setSourceGeneration(0n);
  assert.equal(e.watermark(), 0n);
  throwsWith(() => e.setSourceGeneration(2n ** 64n), 'GenericFailure',
    'setSourceGeneration: generation exceeds u64 range');
  throwsWith(() => e.setSourceGeneration(-1n), 'GenericFailure',
    'setSourceGeneration: generation must be non-negative');
  assert.throws(() => e.setSourceGeneration(5), { code: 'BigintExpected' });
  assert.equal(e.watermark(), 0n);
  e.setSourceGeneration(2n ** 64n - 1n);
  assert.equal(e.watermark(), 2n ** 64n - 1n);
});

test('incremental updates return the touched groups in the change form', () => {
  const e = new NativeAggregationEngine();
  throwsWith(() => e.incrementalUpdate('sales', {}, 'add'), 'GenericFailure', "Aggregate 'sales' not defined");
  define(e, sales);
  const entity = { id: 'a', metadata: { category: 'books', amount: 12.5, ts: day } };
  const [added] = update(e, 'sales', entity, 'add');
  assert.deepEqual(added.groupKey, { category: 'books', ts: '2024-03-05' });
  assert.equal(added.materializedEntityId, null);
  assert.deepEqual(added.metrics.n, { count: 1, m2: 0, max: null, min: null, sum: 1 });
  assert.deepEqual(added.metrics.total, { count: 1, m2: 0, max: 12.5, min: 12.5, sum: 12.5 });
  assert.ok(Math.abs(added.lastUpdated - Date.now()) < 60000);

  // Moved to another day: the old group is emptied and removed.
  const moved = { ...entity, metadata: { ...entity.metadata, ts: day + 86400000 } };
  const out = update(e, 'sales', moved, 'update', entity);
  assert.deepEqual(out.map((g) => g.groupKey.ts), ['2024-03-06', '2024-03-05']);
  assert.equal(out[1].metrics.n.count, 0);
  assert.deepEqual(update(e, 'sales', entity, 'delete'), []);
  assert.equal(e.groupKeyMisses('sales'), 1);
  assert.equal(e.groupKeyMisses('other'), 0);
  // Marked entities of the aggregation service and other op texts change nothing.
  assert.deepEqual(update(e, 'sales', { service: 'tavrin:aggregation', metadata: entity.metadata }, 'add'), []);
  assert.deepEqual(update(e, 'sales', entity, 'ADD'), []);
  assert.equal(JSON.parse(e.stats).totalGroups, 1);
});

test('entities are read where the aggregate looks, with the conversion rules', () => {
  const e = new NativeAggregationEngine();
  define(e, sales);
  throwsWith(() => e.incrementalUpdate('sales', undefined, 'add'), 'InvalidArg',
    'Failed to convert napi value Undefined into a JSON value');
  throwsWith(() => e.incrementalUpdate('sales', () => 1, 'add'), 'InvalidArg',
    'Failed to convert napi value Function into a JSON value');
  throwsWith(() => e.incrementalUpdate('sales', { metadata: { amount: NaN } }, 'add'), 'InvalidArg',
    'Failed to convert napi value Number into a JSON number: not finite');
  throwsWith(() => e.incrementalUpdate('sales', { metadata: { category: [1, undefined] } }, 'add'), 'InvalidArg',
    'Failed to convert napi value Undefined into a JSON value');
  assert.equal(JSON.parse(e.stats).totalGroups, 0, 'a refused entity changes nothing');
  // Members the aggregate does not read are not converted.
  const [g] = update(e, 'sales', { other: NaN, fn() {}, metadata: { category: 'x', unread: Symbol('s') } }, 'add');
  assert.deepEqual(g.groupKey, { category: 'x', ts: '__null__' });
  // Members read as JavaScript reads them (inherited ones too), except what
  // every object inherits; undefined members are absent.
  const [h] = update(e, 'sales', { metadata: Object.assign(Object.create({ category: 'kept' }), { amount: undefined }) }, 'add');
  assert.equal(h.groupKey.category, 'kept');
  assert.equal(h.metrics.total.count, 0);
  define(e, { name: 'proto', groupBy: ['constructor', 'toString'], metrics: { n: { op: 'count' } } });
  const [p] = update(e, 'proto', { metadata: { toString: 'own' } }, 'add');
  assert.deepEqual(p.groupKey, { constructor: '__null__', toString: 'own' });
  // A BigInt reads as its integer; a getter is read like any member.
  const [b] = update(e, 'sales', { metadata: { category: 7n, get amount() { return 2; } } }, 'add');
  assert.deepEqual([b.groupKey.category, b.metrics.total.sum], [7, 2]);
});

test('one group key text whichever path made the entity', () => {
  const e = new NativeAggregationEngine();
  const def = { name: 'k', groupBy: ['tag', 'n'], metrics: { c: { op: 'count' } } };
  // Parsed JSON keeps 1.0, 1e10 and 2.50 as written; JavaScript has 1, 1e10 and 2.5.
  const built = JSON.parse(e.rebuildAggregate(JSON.stringify(def),
    '[{"tag":{"b":[1.0,1e10],"a":2.50},"n":5.0},{"tag":[3],"n":1e300}]'));
  assert.equal(built.length, 2);
  const removed = update(e, 'k', { tag: { a: 2.5, b: [1, 10000000000] }, n: 5 }, 'delete');
  assert.equal(removed.length, 1);
  assert.deepEqual(removed[0].groupKey, { n: 5, tag: '{"a":2.5,"b":[1,10000000000]}' });
  assert.equal(update(e, 'k', { tag: [3], n: 1e300 }, 'delete').length, 1);
  assert.equal(e.groupKeyMisses('k'), 0);
  assert.equal(JSON.parse(e.stats).totalGroups, 0);
});

// The bucket texts JavaScript's Date gives for a timestamp.
function buckets(t) {
  const d = new Date(t);
  const p2 = (v) => String(v).padStart(2, '0');
  const Y = d.getUTCFullYear();
  const date = `${Y}-${p2(d.getUTCMonth() + 1)}-${p2(d.getUTCDate())}`;
  const midnight = Date.UTC(Y, d.getUTCMonth(), d.getUTCDate());
  const thursday = new Date(midnight + (3 - ((d.getUTCDay() + 6) % 7)) * 86400000);
  const G = thursday.getUTCFullYear();
  const week = Math.floor((thursday.getTime() - Date.UTC(G, 0, 1)) / 86400000 / 7) + 1;
  const start = new Date(t - (t % 900000));
  const seconds = `${String(start.getUTCFullYear()).padStart(4, '0')}-${p2(start.getUTCMonth() + 1)}-` +
    `${p2(start.getUTCDate())}T${p2(start.getUTCHours())}:${p2(start.getUTCMinutes())}:00.000Z`;
  return {
    hour: `${date}T${p2(d.getUTCHours())}`, day: date, week: `${G}-W${p2(week)}`,
    month: `${Y}-${p2(d.getUTCMonth() + 1)}`, quarter: `${Y}-Q${Math.floor(d.getUTCMonth() / 3) + 1}`,
    year: `${Y}`, seconds,
  };
}

test('time buckets of random timestamps agree with Date, ISO weeks included', () => {
  const e = new NativeAggregationEngine();
  const groupBy = JSON.stringify(['hour', 'day', 'week', 'month', 'quarter', 'year']
    .map((w) => ({ field: `t.${w}`, window: w }))
    .concat([{ field: 't.seconds', window: { seconds: 900 } }]));
  let seed = 12345;
  const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const stamps = [0, Date.UTC(2021, 0, 1, 12), Date.UTC(2019, 11, 30), 8.64e15, 253402300799999];
  for (let i = 0; i < 2000; i++) stamps.push(Math.floor(random() * random() * 8.64e15));
  for (const t of stamps) {
    const values = Object.fromEntries(['hour', 'day', 'week', 'month', 'quarter', 'year', 'seconds'].map((w) => [w, t]));
    const key = JSON.parse(e.computeGroupKey({ metadata: { t: values } }, groupBy));
    const want = buckets(t);
    for (const w of Object.keys(want)) assert.equal(key[`t.${w}`], want[w], `${w} of ${t}`);
  }
});

test('computeGroupKey: first key, messages and unnest', () => {
  const e = new NativeAggregationEngine();
  assert.equal(e.computeGroupKey({ metadata: { category: 'x' } }, '["category"]'), '{"category":"x"}');
  assert.equal(e.computeGroupKey({ n: 5 }, '["n"]'), '{"n":5.0}');
  assert.equal(e.computeGroupKey({ tags: ['a', 'b', 'a'] }, '[{"field":"tags","unnest":true}]'), '{"tags":"a"}');
  assert.equal(e.computeGroupKey({ tags: [] }, '["z",{"field":"tags","unnest":true}]'), '{}');
  throwsWith(() => e.computeGroupKey({}, '{}'), 'GenericFailure', 'groupBy must be an array');
  assert.throws(() => e.computeGroupKey({}, '['), (err) => err.message.startsWith('Invalid groupBy JSON: '));
  throwsWith(() => e.computeGroupKey(undefined, '[]'), 'InvalidArg',
    'Failed to convert napi value Undefined into a JSON value');
});

test('rebuild, query and the state envelope through the module', () => {
  const e = new NativeAggregationEngine();
  const entities = [];
  for (let i = 0; i < 1500; i++)
    entities.push({ type: i % 10 === 0 ? 'other' : 'sale', metadata: { category: `c${i % 4}`, amount: i % 50, ts: day } });
  const def = { ...sales, source: { type: 'sale' } };
  const state = JSON.parse(e.rebuildAggregate(JSON.stringify(def), JSON.stringify(entities)));
  assert.equal(state.length, 4);
  assert.ok(state.every((g) => Array.isArray(g.metrics.total.valueCounts)));
  assert.equal(state.reduce((s, g) => s + g.metrics.n.count, 0), 1350);

  const top = query(e, { name: 'sales', orderBy: 'total', order: 'desc', limit: 2 });
  assert.equal(top.length, 2);
  assert.ok(top[0].metrics.total >= top[1].metrics.total);
  assert.deepEqual(query(e, { name: 'sales', where: { category: 'c1' } }).map((r) => r.groupKey.category), ['c1']);
  throwsWith(() => e.queryAggregate('[]', '{}'), 'GenericFailure', "Query params require 'name'");

  e.setSourceGeneration(9n);
  const blob = e.serializeState();
  const copy = new NativeAggregationEngine();
  assert.equal(copy.restoreState(blob), undefined);
  assert.equal(copy.watermark(), 9n);
  assert.equal(copy.serializeState(), blob);
  throwsWith(() => copy.queryAggregate('[]', '{"name":"sales"}'), 'GenericFailure', "Aggregate 'sales' not defined");
  throwsWith(() => copy.restoreState('{"_fmt":2,"aggregates":{}}'), 'GenericFailure',
    'Invalid state JSON: state envelope format 2 is unknown to this engine (understands 1) — refusing to guess at its contents');
  assert.equal(copy.watermark(), 9n);
  assert.deepEqual(JSON.parse(copy.restoreStateReported('{"_fmt":1,"stamp":{"family":"x"},"aggregates":{}}')), {
    discarded: [{ reason: "state envelope stamp family is 'x' — expected 'qel-aggregation'; adopting another family's state would serve wrong answers", scope: '(all)' }],
    format: 'discarded', restored: [], sourceGeneration: null,
  });
  assert.deepEqual(JSON.parse(copy.restoreStateReported('{}')).format, 'legacy');
  assert.equal(copy.watermark(), null);
});
