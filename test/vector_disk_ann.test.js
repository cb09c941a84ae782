'use strict';
// NativeDiskAnn as JavaScript sees it: the factories, the silent slot-map
// attach of openExisting, the membership and slot doors, vector chunks,
// searches, the retained-slot fold, and the errors of bad arguments.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { NativeDiskAnn } = engine;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-dann-'));
test.after(() => fs.rmSync(root, { recursive: true, force: true }));

const DIM = 8;
const N = 200;
// Deterministic vectors: slot s is well away from every other slot.
const data = new Float32Array(N * DIM);
for (let s = 0; s < N; s++) for (let d = 0; d < DIM; d++) data[s * DIM + d] = Math.sin(s * 7.3 + d * 1.9) * 20 + s * 0.01;
const vector = (s) => Array.from(data.subarray(s * DIM, (s + 1) * DIM));

// The slot-map side files beside an index: forward (one u64 per slot) and
// reverse (one u32 slot + 1 per int, 0 for none).
function writeSlotMaps(indexPath, ints, { reverse = true } = {}) {
  const base = indexPath.replace(/\.dkan$/, '');
  const header = (magic, count) => {
    const h = Buffer.alloc(64);
    h.write(magic, 0, 'latin1');
    h.writeUInt32LE(1, 4);
    h.writeBigUInt64LE(BigInt(count), 8);
    return h;
  };
  const fwd = Buffer.alloc(8 * ints.length);
  ints.forEach((v, i) => fwd.writeBigUInt64LE(BigInt(v), 8 * i));
  fs.writeFileSync(`${base}.slotmap`, Buffer.concat([header('SLTF', ints.length), fwd]));
  if (!reverse) return;
  const count = ints.reduce((m, v) => Math.max(m, v), 0) + 1;
  const rev = Buffer.alloc(4 * count);
  ints.forEach((v, slot) => rev.writeUInt32LE(slot + 1, 4 * v));
  fs.writeFileSync(`${base}.slotrev`, Buffer.concat([header('SLTR', count), rev]));
}

const built = path.join(root, 'base.dkan');
const index = NativeDiskAnn.build(Buffer.from(data.buffer), DIM, built, { mode: 'in-memory' });
// A copy with both maps: slot s holds the int 1000 + s.
function copyWithMaps(name, ints, options) {
  const p = path.join(root, `${name}.dkan`);
  fs.copyFileSync(built, p);
  if (ints) writeSlotMaps(p, ints, options);
  return p;
}
const mappedInts = Array.from({ length: N }, (_, s) => 1000 + s);
const mapped = NativeDiskAnn.openExisting(copyWithMaps('mapped', mappedInts));
const bare = NativeDiskAnn.openExisting(copyWithMaps('bare'), null);

test('the class: members in byte order, no constructor from JavaScript', () => {
  assert.deepEqual(Object.keys(NativeDiskAnn.prototype), [
    'filePath', 'foldRetainedSlots', 'hasInt', 'hasIntBatch', 'hasIntBatchCounters', 'header',
    'lastRepairOutcome', 'readVectorChunk', 'search', 'searchExact', 'searchExactSlots',
    'searchFiltered', 'size', 'slotIdsForSlots', 'slotmapReady', 'slotsForInts', 'walkCounters', 'watermark']);
  assert.deepEqual(Object.getOwnPropertyNames(NativeDiskAnn).filter((k) => typeof NativeDiskAnn[k] === 'function'),
    ['build', 'buildFromBvecsFile', 'buildFromFile', 'openExisting', 'rebuildFromExisting',
      'rebuildFromExistingAsync']);
  assert.deepEqual(Object.keys(NativeDiskAnn), []);
  for (const args of [[], [Buffer.alloc(8), 2, '/tmp/x']]) {
    throwsWith(() => new NativeDiskAnn(...args), 'GenericFailure',
      'Use NativeDiskANN.build() or NativeDiskANN.openExisting() to create an instance');
  }
});

test('a built index: header, size, path, repair outcome, exact and walked search agree', () => {
  assert.deepEqual(index.header(), {
    version: 1, dim: DIM, nodeCount: N, pqM: 0, pqKsub: 0, pqDsub: 0, maxDegree: index.header().maxDegree,
    entryPoint: index.header().entryPoint });
  assert.equal(index.size(), N);
  assert.equal(index.filePath(), built);
  const outcome = index.lastRepairOutcome();
  assert.deepEqual(Object.keys(outcome), ['rounds', 'repaired', 'unreachable']);
  assert.equal(outcome.unreachable, 0);
  for (const s of [0, 57, 199]) {
    const [hit] = index.search(vector(s), 1);
    assert.deepEqual(Object.keys(hit), ['slot', 'distance', 'id']);
    assert.deepEqual(hit, { slot: s, distance: 0, id: BigInt(s) });
    assert.deepEqual(index.search(vector(s), 5, null, undefined), index.searchExact(vector(s), 5));
  }
  const exact = index.searchExactSlots(vector(10), 2, [10, 11, 500]);
  assert.deepEqual(exact.map((h) => h.slot), [10, 11]);
  const filtered = index.searchFiltered(vector(10), 3, [10, 12, 12, 4000]);
  assert.equal(filtered[0].slot, 10);
  assert.ok(filtered.every((h) => h.slot === 10 || h.slot === 12));
  assert.deepEqual(index.searchFiltered(vector(10), 3, []), []);
  const counters = index.walkCounters();
  assert.deepEqual(Object.keys(counters), ['walks', 'scans', 'visited', 'distanceEvals', 'expansions',
    'reranked', 'scanned', 'lastLSearch']);
  assert.equal(counters.walks, 7);  // three k=1, three k=5, one filtered
  assert.equal(counters.scans, 4);
  assert.equal(counters.lastLSearch, 30);
});

test('openExisting attaches the maps silently: both, forward only, none', () => {
  const forwardOnly = NativeDiskAnn.openExisting(copyWithMaps('fwd', mappedInts, { reverse: false }), 'in-memory');
  const wrongCount = NativeDiskAnn.openExisting(copyWithMaps('short', mappedInts.slice(1)));
  const cases = [
    // name, instance, slotmapReady, hasInt(1003), slotsForInts, slotIds of [3, 7, N]
    ['both maps', mapped, true, true, [3], [1003n, 1007n, BigInt(N)]],
    ['forward only', forwardOnly, true, false, [], [1003n, 1007n, BigInt(N)]],
    ['forward map of another count', wrongCount, false, false, [], [3n, 7n, BigInt(N)]],
    ['no side files', bare, false, false, [], [3n, 7n, BigInt(N)]],
  ];
  for (const [name, inst, ready, has, slots, ids] of cases) {
    assert.equal(inst.slotmapReady(), ready, name);
    assert.equal(inst.hasInt(1003n), has, name);
    assert.deepEqual(inst.slotsForInts([5n, 1003n]), slots, name);
    assert.deepEqual(inst.slotIdsForSlots([3, 7, N]), ids, name);
    assert.equal(inst.lastRepairOutcome(), null, name);
    assert.deepEqual(inst.search(vector(7), 1)[0].id, ready ? 1007n : 7n, name);
  }
  // Without a reverse map the ints are not examined.
  assert.deepEqual(bare.slotsForInts([-1n]), []);
  assert.equal(mapped.hasInt(2n ** 64n + 1003n), true);
  throwsWith(() => mapped.slotsForInts([1003n, -1n]), 'GenericFailure', 'BigInt must be non-negative');
});

test('hasIntBatch: 8 bytes, 0 bytes, 7 bytes refused whole', () => {
  const page = (...ints) => {
    const b = Buffer.alloc(8 * ints.length);
    ints.forEach((v, i) => b.writeBigUInt64LE(v, 8 * i));
    return b;
  };
  const before = mapped.hasIntBatchCounters();
  assert.deepEqual([...mapped.hasIntBatch(page(1003n))], [1]);
  assert.deepEqual([...mapped.hasIntBatch(page(999n, 1199n, 1200n, 0n))], [0, 1, 0, 0]);
  assert.equal(mapped.hasIntBatch(Buffer.alloc(0)).length, 0);
  throwsWith(() => mapped.hasIntBatch(Buffer.alloc(7)), 'GenericFailure',
    'hasIntBatch: REFUSED the whole page at index 0 (<page>) \u2014 ints is 7 bytes, which is not a whole ' +
    'number of 8-byte little-endian u64 elements. Nothing was applied: a half-applied page is ' +
    'indistinguishable afterwards from one that never started, so this door refuses the page whole ' +
    '(batch-apply law L3).');
  assert.deepEqual(mapped.hasIntBatchCounters(), {
    pages: before.pages + 3n, rows: before.rows + 5n, refused: before.refused + 1n });
  assert.deepEqual([...bare.hasIntBatch(page(1003n, 3n))], [0, 0]);
});

test('readVectorChunk edges', () => {
  const bytes = (from, to) => Buffer.from(data.buffer, from * DIM * 4, (to - from) * DIM * 4);
  const cases = [
    [0, 3, bytes(0, 3)],
    [N - 1, 4294967295, bytes(N - 1, N)],
    [N - 2, 10, bytes(N - 2, N)],
    [5, 0, Buffer.alloc(0)],
    [N, 1, Buffer.alloc(0)],
    [N + 10, 1, Buffer.alloc(0)],
    [4294967295, 4294967295, Buffer.alloc(0)],
  ];
  for (const [start, count, expected] of cases) {
    assert.deepEqual(mapped.readVectorChunk(start, count), expected, `${start}+${count}`);
  }
});

test('foldRetainedSlots plans over the forward map', () => {
  const small = path.join(root, 'small.dkan');
  NativeDiskAnn.build(Buffer.from(new Float32Array([0, 0, 1, 1, 2, 2]).buffer), 2, small, { mode: 'in-memory' });
  writeSlotMaps(small, [5, 7, 5]);
  const fold = NativeDiskAnn.openExisting(small);
  const plan = (slots, ints, superseded, duplicate, unresolvable) =>
    ({ slots, ints, superseded, duplicate, unresolvable });
  const cases = [
    [[[]], plan([1, 2], [7n, 5n], 0, 1, 0)],
    [[[], null], plan([1, 2], [7n, 5n], 0, 1, 0)],
    [[[], undefined], plan([1, 2], [7n, 5n], 0, 1, 0)],
    [[[5n]], plan([1], [7n], 2, 0, 0)],
    [[[5n, 5n], [5n]], plan([1], [7n], 2, 0, 0)],
    [[[], [5n]], plan([1], [7n], 0, 0, 2)],
    [[[7n], [5n]], plan([], [], 1, 0, 2)],
    [[[2n ** 64n + 7n]], plan([2], [5n], 1, 1, 0)],
  ];
  for (const [args, expected] of cases) {
    const got = fold.foldRetainedSlots(...args);
    assert.deepEqual(Object.keys(got), ['slots', 'ints', 'superseded', 'duplicate', 'unresolvable']);
    assert.deepEqual(got, expected, JSON.stringify(args, (_, v) => (typeof v === 'bigint' ? `${v}n` : v)));
  }
  const all = mapped.foldRetainedSlots([]);
  assert.deepEqual(all.slots, Array.from({ length: N }, (_, s) => s));
  assert.deepEqual(all.ints, mappedInts.map(BigInt));
  throwsWith(() => fold.foldRetainedSlots([], [-1n]), 'GenericFailure', 'BigInt must be non-negative');
  throwsWith(() => bare.foldRetainedSlots([-1n]), 'GenericFailure',
    'foldRetainedSlots: no forward slotmap is attached to this index \u2014 its slot \u2192 entity-int ' +
    'mapping is unknown, so a fold planned from it would rewrite the entity int space. Discard the index and rebuild.');
});

test('bad arguments: method x argument -> code and message', () => {
  const notArray = ['InvalidArg', 'Given napi value is not an array'];
  const u32 = (type) => ['NumberExpected', `Failed to convert napi value ${type} into rust type \`u32\``];
  const cases = [
    ['search query not an array', () => mapped.search('x', 1), notArray],
    ['search k a string', () => mapped.search(vector(0), 'k'), u32('String')],
    ['search L a string', () => mapped.search(vector(0), 1, 'L'), u32('String')],
    ['search k 0', () => mapped.search(vector(0), 0), ['GenericFailure', 'search failed: k must be > 0']],
    ['search k -1', () => mapped.search(vector(0), -1),
      ['InvalidArg', 'k must be a whole number from 0 to 4294967295, got -1']],
    ['searchFiltered k 1.5', () => mapped.searchFiltered(vector(0), 1.5, [1]),
      ['InvalidArg', 'k must be a whole number from 0 to 4294967295, got 1.5']],
    ['searchExact k 2^32', () => mapped.searchExact(vector(0), 2 ** 32),
      ['InvalidArg', 'k must be a whole number from 0 to 4294967295, got 4294967296']],
    ['search NaN in the query', () => mapped.search(Object.assign(vector(0), { 1: NaN }), 1),
      ['InvalidArg', 'query component 1 is NaN, which is not a finite f32 number']],
    ['searchExact -Infinity in the query', () => mapped.searchExact(Object.assign(vector(0), { 0: -Infinity }), 1),
      ['InvalidArg', 'query component 0 is -Infinity, which is not a finite f32 number']],
    ['searchExactSlots a number past f32', () => mapped.searchExactSlots(Object.assign(vector(0), { 2: 1e39 }), 1, [0]),
      ['InvalidArg', 'query component 2 is 1e+39, which is not a finite f32 number']],
    ['search wrong dim', () => mapped.search([1, 2], 1),
      ['GenericFailure', `search failed: query dim 2 doesn't match index dim ${DIM}`]],
    ['searchFiltered k 0', () => mapped.searchFiltered(vector(0), 0, [1]),
      ['GenericFailure', 'filtered search failed: k must be > 0']],
    ['searchFiltered allowed not an array', () => mapped.searchFiltered(vector(0), 1, 3), notArray],
    ['searchExact wrong dim', () => mapped.searchExact([1], 1),
      ['GenericFailure', `exact search failed: query dim 1 doesn't match index dim ${DIM}`]],
    ['searchExactSlots k 0', () => mapped.searchExactSlots(vector(0), 0, []),
      ['GenericFailure', 'exact-slots search failed: k must be > 0']],
    ['slotIdsForSlots BigInt slot', () => mapped.slotIdsForSlots([1n]), u32('BigInt')],
    ['readVectorChunk count a string', () => mapped.readVectorChunk(0, 'a'), u32('String')],
    ['hasInt a number', () => mapped.hasInt(1), ['BigintExpected', '']],
    ['hasInt negative', () => mapped.hasInt(-1n), ['GenericFailure', 'BigInt must be non-negative']],
    ['hasIntBatch a string', () => mapped.hasIntBatch('ab'), ['InvalidArg', 'Failed to create reference from Buffer']],
    ['slotsForInts a number element', () => mapped.slotsForInts([1]), ['BigintExpected', '']],
    ['slotsForInts not an array', () => mapped.slotsForInts(1n), notArray],
    ['foldRetainedSlots a number element', () => mapped.foldRetainedSlots([1]), ['BigintExpected', '']],
    ['foldRetainedSlots second a number element', () => mapped.foldRetainedSlots([], [1]), ['BigintExpected', '']],
    ['size on a foreign this', () => mapped.size.call({}),
      ['InvalidArg', 'Failed to unwrap exclusive reference of `NativeDiskANN` type from napi value']],
    ['openExisting path a number', () => NativeDiskAnn.openExisting(1),
      ['StringExpected', 'Failed to convert napi value Number 1 into rust type `String`']],
    ['openExisting a path with a lone surrogate', () => NativeDiskAnn.openExisting(path.join(root, 'a\uD800.dkan')),
      ['InvalidArg', `String is not well-formed UTF-16: lone surrogate at index ${root.length + 2}`]],
    ['openExisting unknown mode (file untouched)', () => NativeDiskAnn.openExisting(path.join(root, 'none.dkan'), 'fast'),
      ['GenericFailure', "unknown DiskANN mode 'fast' (expected 'in-memory', 'hybrid', or 'on-disk')"]],
    ['openExisting missing file', () => NativeDiskAnn.openExisting(path.join(root, 'none.dkan')),
      ['GenericFailure', 'open failed: i/o error: No such file or directory (os error 2)']],
    ['build vectors not a Buffer', () => NativeDiskAnn.build('x', 2, path.join(root, 'b.dkan')),
      ['InvalidArg', 'Failed to create reference from Buffer']],
    ['build dim 0', () => NativeDiskAnn.build(Buffer.alloc(8), 0, path.join(root, 'b.dkan')),
      ['GenericFailure', 'dim must be > 0']],
    ['build unknown mode', () => NativeDiskAnn.build(Buffer.alloc(8), 2, path.join(root, 'b.dkan'), { mode: 'fast' }),
      ['GenericFailure', "unknown DiskANN mode 'fast' (expected 'in-memory', 'hybrid', or 'on-disk')"]],
    ['buildFromFile missing source', () => NativeDiskAnn.buildFromFile(path.join(root, 'no.f32'), 0, 2, path.join(root, 'b.dkan')),
      ['GenericFailure', 'open vectors file failed: file open failed: No such file or directory (os error 2)']],
    ['buildFromBvecsFile dim 0', () => NativeDiskAnn.buildFromBvecsFile(path.join(root, 'no.bvecs'), 0, 1,
      path.join(root, 's.f32'), path.join(root, 'b.dkan')), ['GenericFailure', 'dim must be > 0']],
  ];
  for (const [name, fn, [code, message]] of cases) {
    let caught;
    try { fn(); } catch (e) { caught = e; }
    assert.ok(caught instanceof Error, name);
    assert.deepEqual([caught.code, caught.message], [code, message], name);
  }
  assert.equal(fs.existsSync(path.join(root, 'b.dkan')), false);
});

test('buildFromFile over an f32 file with a header skip, PQ codes and a re-scored walk', () => {
  const src = path.join(root, 'vectors.f32');
  fs.writeFileSync(src, Buffer.concat([Buffer.alloc(16, 0xee), Buffer.from(data.buffer, 0, 50 * DIM * 4)]));
  const out = path.join(root, 'fromfile.dkan');
  const pq = { m: 4, ksub: 16, iterations: 4, trainingSample: 0 };
  const fromFile = NativeDiskAnn.buildFromFile(src, 16, DIM, out, { pq, mode: 'hybrid' });
  assert.equal(fromFile.size(), 50);
  assert.deepEqual([fromFile.header().pqM, fromFile.header().pqKsub, fromFile.header().pqDsub], [4, 16, 2]);
  const hits = fromFile.search(vector(20), 3, 20, 2);
  assert.deepEqual(hits[0], { slot: 20, distance: 0, id: 20n });
  assert.equal(fromFile.walkCounters().reranked, 6);
  assert.deepEqual(fromFile.readVectorChunk(0, 50), Buffer.from(data.buffer, 0, 50 * DIM * 4));
  assert.notEqual(fromFile.lastRepairOutcome(), null);
});

test('a damaged PQ shape is refused by the searcher load, with its own text', () => {
  const out = path.join(root, 'shape.dkan');
  NativeDiskAnn.build(Buffer.from(data.buffer), DIM, out,
    { pq: { m: 4, ksub: 16, iterations: 2, trainingSample: 0 }, mode: 'hybrid' });
  const good = fs.readFileSync(out);
  // Header fields: m at 16, ksub at 20, dsub at 24. The padding keeps each
  // layout inside the file, so only the shape can refuse it.
  const cases = [
    [20, 300, 'ksub (300) must be <= 256 so codes fit in u8'],
    [16, 3, `dim (${DIM}) must be divisible by m (3)`],
    [24, 1, 'centroid buffer length 64 doesn\'t match m*ksub*dsub = 128'],
  ];
  for (const [offset, value, detail] of cases) {
    const damaged = Buffer.concat([good, Buffer.alloc(65536, 0xab)]);
    damaged.writeUInt32LE(value, offset);
    const p = path.join(root, `shape-${offset}.dkan`);
    fs.writeFileSync(p, damaged);
    throwsWith(() => NativeDiskAnn.openExisting(p), 'GenericFailure',
      `searcher init failed: invalid index header: ${detail}`);
  }
});

test('buildFromBvecsFile: byte vectors through an f32 side file', () => {
  const count = 40;
  const records = [];
  for (let i = 0; i < count; i++) {
    const r = Buffer.alloc(4 + DIM);
    r.writeInt32LE(DIM, 0);
    for (let d = 0; d < DIM; d++) r[4 + d] = (i * 37 + d * 11) % 256;
    records.push(r);
  }
  const src = path.join(root, 'bytes.bvecs');
  fs.writeFileSync(src, Buffer.concat(records));
  const side = path.join(root, 'bytes.f32');
  const fromBytes = NativeDiskAnn.buildFromBvecsFile(src, DIM, count, side, path.join(root, 'bytes.dkan'), { mode: 'in-memory' });
  assert.equal(fromBytes.size(), count);
  assert.equal(fs.statSync(side).size, count * DIM * 4);
  const third = Array.from(records[3].subarray(4));
  assert.deepEqual(Array.from(new Float32Array(new Uint8Array(fromBytes.readVectorChunk(3, 1)).buffer)), third);
  assert.deepEqual(fromBytes.search(third, 1)[0], { slot: 3, distance: 0, id: 3n });
});
