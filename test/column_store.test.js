'use strict';
// NativeColumnStore as JavaScript sees it: the class, single-row writes and
// their BigInt rules, deletions and revivals, counters and the watermark,
// flushing tails into segment Buffers and loading them back (by path and by
// Buffer), revival records, and the segment parity functions.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { NativeColumnStore } = engine;

const roots = [];
function freshDir() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-columns-'));
  roots.push(root);
  return root;
}
test.after(() => {
  for (const root of roots) fs.rmSync(root, { recursive: true, force: true });
});

const ID_MESSAGE = "column segment id '%s' for field 'f' is not a non-negative integer — segment ids are the manifest's ordered allocation and double as the write epoch that decides which of a revived entity's values are current";

// The (entity, epoch) records of revivedPairs.
function revived(store, field) {
  const b = store.revivedPairs(field);
  const out = [];
  for (let at = 0; at < b.length; at += 16) out.push([b.readBigUInt64LE(at), b.readBigUInt64LE(at + 8)]);
  return out;
}

test('the class: a plain constructor and its methods', () => {
  assert.deepEqual(Object.keys(NativeColumnStore.prototype), [
    'addFloat', 'addNumeric', 'addString', 'columnAddValuesBatch', 'columnBatchCounters',
    'currentGeneration', 'deleteEntity', 'distinctValues', 'fieldPresence', 'filterFloat',
    'filterNumeric', 'filterString', 'filteredSortTopK', 'filteredSortTopKWithValues',
    'flushTailBuffer', 'hasField', 'loadSegmentFromBuffer', 'loadSegmentFromPath',
    'rangeQueryFloat', 'rangeQueryNumeric', 'rangeQueryString', 'restoreRevived',
    'revivedPairs', 'scalarsForIds', 'setWatermark', 'sortTopK', 'tailBufferSize',
    'watermark']);
  const store = new NativeColumnStore('ignored', 42);
  assert.equal(store.hasField('f'), false);
  assert.equal(store.watermark(), null);
  assert.equal(store.currentGeneration(), 0n);
  assert.deepEqual(store.columnBatchCounters(), { pages: 0n, rows: 0n, refused: 0n });
  throwsWith(() => NativeColumnStore.prototype.hasField.call({}, 'f'), 'InvalidArg',
    'Failed to unwrap exclusive reference of `NativeColumnStore` type from napi value');
});

test('entity ints: strict BigInts named by the method', () => {
  const store = new NativeColumnStore();
  store.addFloat('f', 1.5, 2n ** 64n - 1n);
  store.addString('s', 'x', 0n);
  for (const [name, call] of [
    ['addFloat', (s, id) => s.addFloat('f', 1, id)],
    ['addString', (s, id) => s.addString('f', 'v', id)],
    ['addNumeric', (s, id) => s.addNumeric('f', 1, id)],
    ['deleteEntity', (s, id) => s.deleteEntity('f', id)],
  ]) {
    throwsWith(() => call(store, -1n), 'GenericFailure', `${name}: entity int id must be non-negative`);
    throwsWith(() => call(store, 2n ** 64n), 'GenericFailure', `${name}: entity int id exceeds u64 range`);
    assert.throws(() => call(store, 5), (e) => e.code === 'BigintExpected');
  }
  assert.equal(store.currentGeneration(), 2n);  // nothing refused changed it
  assert.equal(store.tailBufferSize('f'), 1);
  assert.throws(() => store.addNumeric('f', 5n, 1n), (e) => e.code === 'NumberExpected');
  // A field that is not well-formed UTF-16 would collide with another.
  assert.throws(() => store.addFloat('a\uD800', 1, 1n), (e) => e.code === 'InvalidArg');
});

test('numbers: floats kept bit for bit, integers by the host int64 conversion', () => {
  const store = new NativeColumnStore();
  store.addNumeric('n', 2.9, 1n);
  store.addNumeric('n', -2.9, 2n);
  store.addNumeric('n', NaN, 3n);
  store.addNumeric('n', 2 ** 70, 4n);
  assert.equal(store.scalarsForIds(['n'], [1n, 2n, 3n, 4n]),
    '[{"n":2},{"n":-2},{"n":0},{"n":9223372036854775807}]');
  store.addFloat('x', -0, 1n);
  store.addFloat('x', Infinity, 2n);
  assert.equal(store.filteredSortTopKWithValues('x', candidates([1, 2]), 'asc', 5), '[[1,-0.0],[2,null]]');
});

test('deletions, revivals and generations', () => {
  const store = new NativeColumnStore();
  store.addFloat('f', 1, 7n);
  store.addFloat('f', 2, 7n);
  assert.equal(store.tailBufferSize('f'), 2);
  store.deleteEntity('f', 7n);
  assert.equal(store.tailBufferSize('f'), 2);
  assert.equal(store.hasField('f'), true);
  assert.equal(store.currentGeneration(), 3n);
  store.addNumeric('f', 3, 7n);  // revives: both float rows go
  assert.equal(store.tailBufferSize('f'), 1);
  assert.deepEqual(revived(store, 'f'), [[7n, 1n]]);
  store.deleteEntity('f', 7n);
  assert.deepEqual(revived(store, 'f'), []);
  store.deleteEntity('never', 1n);
  assert.equal(store.hasField('never'), false);
});

test('the watermark only rises', () => {
  const store = new NativeColumnStore();
  store.setWatermark(0n);
  assert.equal(store.watermark(), 0n);
  store.setWatermark(5n);
  store.setWatermark(3n);
  assert.equal(store.watermark(), 5n);
  throwsWith(() => store.setWatermark(-1n), 'GenericFailure', 'setWatermark: generation must be non-negative');
  throwsWith(() => store.setWatermark(2n ** 64n), 'GenericFailure', 'setWatermark: generation exceeds u64 range');
  assert.equal(store.currentGeneration(), 0n);
});

test('flushTailBuffer: one lane per call, sorted rows, the tag in byte 41', () => {
  const store = new NativeColumnStore();
  store.addNumeric('f', 4, 1n);
  store.addFloat('f', NaN, 9n);
  store.addFloat('f', Infinity, 8n);
  store.addFloat('f', 0, 3n);
  store.addFloat('f', -0, 4n);
  store.addString('f', 'b', 2n);
  throwsWith(() => store.flushTailBuffer('f', 256, 0), 'GenericFailure', 'Failed to convert u32 to u8');
  assert.throws(() => store.flushTailBuffer('f', 1), (e) => e.code === 'NumberExpected');
  assert.equal(store.tailBufferSize('f'), 6);  // nothing drained

  const strings = store.flushTailBuffer('f', 255, 0);
  assert.equal(strings[40], 2);
  assert.equal(strings[41], 255);
  const floats = store.flushTailBuffer('f', 0, 7);
  assert.equal(floats[40], 1);
  assert.deepEqual(engine.parityReadSegmentEntityIdsBig(floats), [4n, 3n, 8n, 9n]);
  assert.equal(floats.length, 80 + 16 * 4);
  const numbers = store.flushTailBuffer('f', 0, 0);
  assert.equal(numbers[40], 0);
  assert.equal(store.flushTailBuffer('f', 0, 0), null);
  assert.equal(store.hasField('f'), false);
  assert.equal(store.flushTailBuffer('unknown', 0, 0), null);
});

test('segments load from Buffers and from files, under ids of their own text', () => {
  const store = new NativeColumnStore();
  store.addNumeric('n', 5, 1n);
  const seg = store.flushTailBuffer('n', 0, 0);
  for (const id of ['7', '+7', '007']) store.loadSegmentFromBuffer('n', id, seg);
  assert.equal(store.sortTopK('n', 'asc', 10).length, 1);  // one entity
  for (const id of ['-0', '', '7 ', '18446744073709551616', '+', '1.5'])
    throwsWith(() => store.loadSegmentFromBuffer('n', id, seg), 'GenericFailure',
      ID_MESSAGE.replace('%s', id).replace("field 'f'", "field 'n'"));

  const dir = freshDir();
  const file = path.join(dir, 'seg.xdic');
  fs.writeFileSync(file, seg);
  store.loadSegmentFromPath('m', '3', file);
  assert.equal(store.scalarsForIds(['m'], [1n]), '[{"m":5}]');
  const missing = path.join(dir, 'missing');
  throwsWith(() => store.loadSegmentFromPath('m', '4', missing), 'GenericFailure',
    `Failed to open segment ${missing}: No such file or directory (os error 2)`);
  fs.writeFileSync(path.join(dir, 'empty'), '');
  throwsWith(() => store.loadSegmentFromPath('m', '4', path.join(dir, 'empty')), 'GenericFailure',
    'Segment too small: 0 < 80');
  throwsWith(() => store.loadSegmentFromPath('m', '4', dir), 'GenericFailure',
    `Failed to open segment ${dir}: Invalid argument (os error 22)`);
  assert.throws(() => store.loadSegmentFromPath('m', '4', 'a\0b'), (e) => e.code === 'InvalidArg');
  throwsWith(() => store.loadSegmentFromBuffer('m', '4', seg.subarray(0, 79)), 'GenericFailure',
    'Segment too small: 79 < 80');
  const damaged = Buffer.from(seg);
  damaged[64] ^= 1;
  assert.throws(() => store.loadSegmentFromBuffer('m', '4', damaged), /^Error: CRC32 mismatch: computed 0x[0-9a-f]{8} != stored 0x[0-9a-f]{8}$/);
  // The loaded copy is the store's: changing the Buffer changes nothing.
  const copy = Buffer.from(seg);
  store.loadSegmentFromBuffer('c', '1', copy);
  copy.fill(0);
  assert.equal(store.scalarsForIds(['c'], [1n]), '[{"c":5}]');
});

test('revival records round-trip and partial records are refused', () => {
  const store = new NativeColumnStore();
  for (const id of [9n, 3n]) {
    store.deleteEntity('f', id);
    store.addFloat('f', 1, id);
  }
  const records = store.revivedPairs('f');
  assert.equal(records.length, 32);
  assert.deepEqual(revived(store, 'f'), [[3n, 1n], [9n, 1n]]);

  const other = new NativeColumnStore();
  assert.equal(other.restoreRevived('f', records), 0);
  assert.deepEqual(other.revivedPairs('f'), records);
  assert.equal(other.currentGeneration(), 1n);
  assert.equal(other.restoreRevived('g', Buffer.alloc(0)), 0);
  assert.equal(other.currentGeneration(), 2n);
  throwsWith(() => other.restoreRevived('f', Buffer.alloc(17)), 'GenericFailure',
    "restoreRevived('f'): buffer is 17 bytes — revival records are 16-byte (id, epoch) pairs, so this artifact is truncated and cannot be applied honestly");
  assert.equal(other.currentGeneration(), 2n);
  other.deleteEntity('h', 3n);
  assert.equal(other.restoreRevived('h', records), 1);  // entity 3 is deleted there
});

test('parity functions write what a flush writes and read ids back', () => {
  const a = engine.parityWriteU64FloatSegment('f', [], []);
  assert.equal(a.length, 80);
  assert.equal(engine.paritySegmentIsU64Ids(a), true);
  assert.deepEqual(engine.parityReadSegmentEntityIdsBig(a), []);

  const store = new NativeColumnStore();
  store.addFloat('score', 2.5, 1n);
  store.addFloat('score', 0.5, 2n);
  const flushed = store.flushTailBuffer('score', 0, 0);
  assert.deepEqual(engine.parityWriteU64FloatSegment('score', [0.5, 2.5], [2n, 1n]), flushed);
  store.addString('t', 'b', 1n);
  store.addString('t', 'a', 2n);
  assert.deepEqual(engine.parityWriteU64StringSegment('t', ['a', 'b'], [2n, 1n]), store.flushTailBuffer('t', 0, 0));
  store.addNumeric('n', -3, 5n);
  assert.deepEqual(engine.parityWriteU64NumericSegment('n', [-3.7], [5n]), store.flushTailBuffer('n', 0, 0));

  assert.deepEqual(engine.parityReadSegmentEntityIdsBig(engine.parityWriteU64NumericSegment('n', [1], [2n ** 64n + 5n])), [5n]);
  throwsWith(() => engine.parityWriteU64FloatSegment('f', [1, 2], [1n]), 'GenericFailure',
    'Values (2) and entity_ids (1) must have the same length');
  throwsWith(() => engine.parityWriteU64FloatSegment('f', [1, 2], [-1n]), 'GenericFailure',
    'parityWriteU64FloatSegment: BigInt must be non-negative');
  throwsWith(() => engine.parityWriteU64NumericSegment('f', [1, 2], [1n]), 'GenericFailure',
    'Timestamps (2) and entity_ids (1) must have the same length');
  throwsWith(() => engine.parityWriteU64StringSegment('f', ['x'], [-2n]), 'GenericFailure',
    'parityWriteU64StringSegment: BigInt must be non-negative');
  throwsWith(() => engine.paritySegmentIsU64Ids(Buffer.alloc(79)), 'GenericFailure', 'Segment too small: 79 < 80');

  // A segment with 4-byte ids (flags bit 0 clear), made by hand.
  const u32 = Buffer.alloc(64 + 8 * 2 + 4 * 2 + 16);
  u32.write('XDIC', 0, 'latin1');
  u32.writeUInt16LE(1, 4);
  u32.writeBigUInt64LE(2n, 48);
  u32.writeUInt32LE(0xffffffff, 80);
  u32.writeUInt32LE(4, 84);
  u32.writeUInt32LE(crc32(u32.subarray(0, 88)), u32.length - 8);
  assert.equal(engine.paritySegmentIsU64Ids(u32), false);
  assert.deepEqual(engine.parityReadSegmentEntityIdsBig(u32), [0xffffffffn, 4n]);
});

// CRC-32 (IEEE), for hand-made segments.
function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function candidates(ids) {
  return require('./support/id_sets').encode32(ids);
}
