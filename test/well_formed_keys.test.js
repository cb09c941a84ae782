'use strict';
// Texts that become keys, names or field names refuse a lone surrogate: the
// UTF-8 conversion would turn it into U+FFFD, so that 'a\uD800' and
// 'a\uDBFF' would name one key. The same calls with a well-formed text reach
// the engine as before.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { NativeGraphAdjacencyIndex: Graph, NativeJobRuntime, NativeColumnStore, NativeAggregationEngine } = engine;

const u64s = (xs) => Buffer.from(new BigUint64Array(xs).buffer);
const f64s = (xs) => Buffer.from(new Float64Array(xs).buffer);
const LONE = 'String is not well-formed UTF-16: lone surrogate at index 1';
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-well-formed-'));
const rt = new NativeJobRuntime(root, 1);
test.after(async () => {
  await rt.shutdown();
  fs.rmSync(root, { recursive: true, force: true });
});

test('a lone surrogate in a key, name or field name is refused; a well-formed one is taken', () => {
  const g = new Graph({});
  const g2 = new Graph({});
  const store = new NativeColumnStore();
  const agg = new NativeAggregationEngine();
  agg.defineAggregate(JSON.stringify({ name: 'a', groupBy: ['category'], metrics: { n: { op: 'count' } } }));
  // Each call takes the text `t`: 'a' (well-formed; `good` says what it
  // gives: undefined for no error, else a pattern of the engine's own
  // refusal) or 'a\uD800' (refused before the engine is reached; an option
  // field's refusal names the field, `where`).
  const cases = [
    ['addVerbWithEndpoints id', (t) => g.addVerbWithEndpoints(t, 1n, 2n, 'relatedTo', '', 1n)],
    ['addVerbWithEndpoints type', (t) => g2.addVerbWithEndpoints('v', 1n, 2n, t, '', 1n)],
    ['addVerbWithEndpoints subtype', (t) => g2.addVerbWithEndpoints('w', 1n, 2n, 'relatedTo', t, 1n)],
    ['addVerbWithEndpointsByIndex id', (t) => g2.addVerbWithEndpointsByIndex(t, 1n, 2n, 3, '', 1n)],
    ['trackVerbId id', (t) => g.trackVerbId(t, 'relatedTo')],
    ['trackVerbId type', (t) => g.trackVerbId('b', t)],
    ['trackVerbIdFull', (t) => g.trackVerbIdFull(t, 1, 's')],
    ['untrackedVerbIds', (t) => assert.deepEqual(g.untrackedVerbIds(['zz', t]), ['zz'])],
    ['getVerbEndpoints', (t) => assert.deepEqual(g.getVerbEndpoints(t), { sourceInt: 1n, targetInt: 2n, verbType: 3 })],
    ['getVerbEndpointsAtGeneration', (t) => assert.equal(g.getVerbEndpointsAtGeneration(t, -1n), null)],
    ['removeVerb', (t) => g.removeVerb(t, 3, '', 1n)],
    ['removeVerbByIdOnly', (t) => assert.equal(g.removeVerbByIdOnly(t, 1n), false)],
    ['flushTreeToBinary', (t) => g.flushTreeToBinary(t === 'a' ? 'source' : t)],
    ['compactTreeToBinary', (t) => g.compactTreeToBinary(t === 'a' ? 'source' : t, 0)],
    ['flushShadowTreeToBinary', (t) => g.flushShadowTreeToBinary(t), /no shadow generation is open/],
    ['loadSstableFromBinary tree', (t) => g.loadSstableFromBinary(t === 'a' ? 'source' : t, 'x', 0, Buffer.alloc(0)),
      /GRAPH-SST-TORN/],
    ['loadSstableFromBinary id', (t) => g.loadSstableFromBinary('source', t, 0, Buffer.alloc(0)), /GRAPH-SST-TORN/],
    ['registerMaintenanceJob', (t) => g.registerMaintenanceJob(rt, `${t}-maint`, 0, 60000)],
    ['registerHostJob', (t) => rt.registerHostJob({ name: t }), undefined, 'NativeJobSpecJs.name'],
    ['isRegistered', (t) => assert.equal(rt.isRegistered(t), true)],
    ['hostYieldCheck', (t) => assert.equal(rt.hostYieldCheck(t), false)],
    ['scheduleIn', (t) => rt.scheduleIn(t, 60000)],
    ['requestRerun', (t) => rt.requestRerun(t)],
    ['hostProgress', (t) => rt.hostProgress(t, 0)],
    ['hostFinish', (t) => rt.hostFinish(t, 0)],
    ['addFloat', (t) => store.addFloat(t, 1, 1n)],
    ['columnAddValuesBatch', (t) => store.columnAddValuesBatch([{ field: t, kind: 'float', entityInts: u64s([2n]), values: f64s([2]) }]),
      undefined, 'ColumnValueLaneJs.field'],
    ['hasField', (t) => assert.equal(store.hasField(t), true)],
    ['tailBufferSize', (t) => assert.equal(store.tailBufferSize(t), 2)],
    ['scalarsForIds', (t) => assert.equal(JSON.parse(store.scalarsForIds([t], [1n]))[0].a, 1)],
    ['sortTopK', (t) => assert.deepEqual(store.sortTopK(t, 'desc', 1), [2n])],
    ['filteredSortTopK', (t) => store.filteredSortTopK(t, Buffer.alloc(0), 'asc', 1), /candidate bitmap/],
    ['fieldPresence', (t) => store.fieldPresence(t, Buffer.alloc(0)), /candidate bitmap/],
    ['filterFloat', (t) => store.filterFloat(t, 1)],
    ['rangeQueryFloat', (t) => store.rangeQueryFloat(t, 0, 3)],
    ['distinctValues', (t) => store.distinctValues(t)],
    ['revivedPairs', (t) => store.revivedPairs(t)],
    ['flushTailBuffer', (t) => store.flushTailBuffer(t, 0, 0)],
    ['loadSegmentFromBuffer', (t) => store.loadSegmentFromBuffer(t, 'x', Buffer.alloc(0)), /segment id 'x'/],
    ['incrementalUpdate', (t) => agg.incrementalUpdate(t, { metadata: { category: 'c' } }, 'add')],
    ['groupKeyMisses', (t) => assert.equal(agg.groupKeyMisses(t), 0)],
    ['removeAggregate', (t) => agg.removeAggregate(t)],
  ];
  for (const [name, call, good, where] of cases) {
    throwsWith(() => call('a\uD800'), 'InvalidArg', where ? `${LONE} on ${where}` : LONE);
    if (good) assert.throws(() => call('a'), (e) => e.code !== 'InvalidArg' && good.test(e.message), name);
    else call('a');
  }
});
