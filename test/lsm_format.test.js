'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const {
  lsmFormatDecodeHeader: decodeHeader, lsmFormatEncodeHeader: encodeHeader,
  lsmFormatDecodeDirectoryEntry: decodeEntry, lsmFormatEncodeDirectoryEntry: encodeEntry,
  lsmFormatDecodePayload: decodePayload, lsmFormatEncodePayload: encodePayload,
  lsmFormatBuildSstable: build, lsmFormatParseSstable: parse,
} = engine;

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
// Portable 32-bit roaring bitmaps: empty, and {7}.
const EMPTY = Buffer.from('3a30000000000000', 'hex');
const SEVEN = Buffer.from('3a300000010000000000000010000000' + '0700', 'hex');

const header = (over = {}) => ({
  idSpace: 'u64', headerFlags: 1, entryCount: 2n, keysSize: 3n, payloadSize: 4n,
  bloomSize: 5n, minEpoch: 6n, maxEpoch: 2n ** 64n - 1n, sha256Hex: 'ab'.repeat(32), ...over,
});
const entry = (over = {}) => ({
  fieldLen: 1, valueLen: 2, fieldOffset: 3, valueOffset: 4, payloadOffset: 5n,
  payloadLen: 6n, epoch: 7n, flags: 1, ...over,
});
const spec = (over = {}) => ({
  idSpace: 'u32',
  entries: [
    { field: 'status', value: 'active', additions: SEVEN, deletions: EMPTY, epoch: 5n, tombstone: false },
    { field: 'status', value: 'gone', additions: EMPTY, deletions: SEVEN, epoch: 9n, tombstone: true },
  ],
  bloom: Buffer.from([8, 0, 0, 0, 1, 0, 0, 0, 0xff]),
  minEpoch: 5n,
  maxEpoch: 9n,
  ...over,
});

test('header and directory entry round trips', () => {
  const h = encodeHeader(header({ sha256Hex: 'AB'.repeat(32) }));
  assert.equal(h.length, 128);
  assert.equal(h.toString('latin1', 0, 4), 'MLSM');
  assert.deepEqual([h[4], h[5], h[6], h[7], h[8], h[9]], [1, 0, 0, 0, 1, 1]);
  assert.deepEqual(decodeHeader(h), header());  // digest comes back lowercase
  assert.deepEqual(Object.keys(decodeHeader(h)), Object.keys(header()));
  // Flags are cut to a byte and can be written unreadable.
  const unreadable = encodeHeader(header({ headerFlags: 0x110 }));
  assert.equal(unreadable[9], 0x10);
  throwsWith(() => decodeHeader(unreadable), 'GenericFailure',
    'decodeHeader: LsmHeader: table written by a newer engine declares must-understand header flags 0x10 this build does not know (known: 0x00); refusing to read it rather than under-report — roll forward, or restore the pre-upgrade snapshot (docs/rollback.md)');
  throwsWith(() => decodeHeader(Buffer.alloc(100)), 'GenericFailure',
    'decodeHeader: LsmHeader: buffer too small (100 < 128)');
  // The page the refusal points to exists and explains that very refusal.
  let refusal;
  try { decodeHeader(unreadable); } catch (e) { refusal = e.message; }
  const page = path.join(__dirname, '..', refusal.match(/\((docs\/[\w./-]+\.md)\)$/)[1]);
  const text = fs.readFileSync(page, 'utf8');
  assert.ok(text.includes('LsmHeader: table written by a newer engine declares must-understand'));
  assert.match(text, /## What to do/);

  const e = encodeEntry(entry());
  assert.equal(e.length, 40);
  assert.deepEqual(decodeEntry(e), entry());
  assert.equal(encodeEntry(entry({ fieldLen: 65537 })).readUInt16LE(0), 1);
  const rec = encodeEntry(entry({ flags: 0x0101 }));
  assert.equal(decodeEntry(rec).flags, 257);
  throwsWith(() => decodeEntry(encodeEntry(entry({ flags: 2 }))), 'GenericFailure',
    'decodeDirectoryEntry: LsmDirectoryEntry: unknown must-understand flag bits 0x0002 (this build supports 0x0001)');
  throwsWith(() => decodeEntry(Buffer.alloc(39)), 'GenericFailure',
    'decodeDirectoryEntry: LsmDirectoryEntry: buffer too small (39 < 40)');
});

test('value checks of the encoders', () => {
  const u64Keys = ['entryCount', 'keysSize', 'payloadSize', 'bloomSize', 'minEpoch', 'maxEpoch'];
  for (const key of u64Keys) {
    throwsWith(() => encodeHeader(header({ [key]: -1n })), 'GenericFailure', 'bigint must be non-negative');
    throwsWith(() => encodeHeader(header({ [key]: 2n ** 64n })), 'GenericFailure',
      'bigint exceeds u64::MAX (LSM format fields are u64)');
  }
  for (const key of ['payloadOffset', 'payloadLen', 'epoch']) {
    throwsWith(() => encodeEntry(entry({ [key]: -1n })), 'GenericFailure', 'bigint must be non-negative');
    throwsWith(() => encodeEntry(entry({ [key]: 2n ** 64n })), 'GenericFailure',
      'bigint exceeds u64::MAX (LSM format fields are u64)');
  }
  const cases = [
    [{ idSpace: 'U32' }, 'GenericFailure', 'id_space must be "u32" or "u64", got "U32"'],
    [{ idSpace: 'u"32' }, 'GenericFailure', 'id_space must be "u32" or "u64", got "u\\"32"'],
    [{ sha256Hex: 'a'.repeat(63) }, 'GenericFailure', 'sha256_hex must be exactly 64 lowercase-hex characters, got 63 chars'],
    [{ sha256Hex: 'zz' + 'a'.repeat(62) }, 'GenericFailure', 'sha256_hex parse at 0: invalid digit found in string'],
    [{ sha256Hex: 'aa+a' + 'a'.repeat(60) }, 'GenericFailure', 'sha256_hex parse at 2: invalid digit found in string'],
    // The id space is tested before the digest, the digest before BigInts.
    [{ idSpace: 'x', sha256Hex: '' }, 'GenericFailure', 'id_space must be "u32" or "u64", got "x"'],
    [{ sha256Hex: '', entryCount: -1n }, 'GenericFailure', 'sha256_hex must be exactly 64 lowercase-hex characters, got 0 chars'],
    [{ keysSize: undefined }, 'InvalidArg', 'Missing field `keysSize`'],
    [{ keysSize: null }, 'BigintExpected', ' on LsmHeaderJson.keysSize'],
    [{ headerFlags: '1' }, 'NumberExpected', 'Failed to convert napi value String into rust type `u32` on LsmHeaderJson.headerFlags'],
  ];
  for (const [over, code, message] of cases) {
    let caught;
    try { encodeHeader(header(over)); } catch (e) { caught = e; }
    assert.ok(caught, message);
    assert.equal(caught.code, code);
    if (code === 'NumberExpected') assert.match(caught.message, / on LsmHeaderJson\.headerFlags$/);
    else assert.equal(caught.message, message);
  }
});

test('payload codec', () => {
  const p = encodePayload(SEVEN, Buffer.alloc(0));
  assert.equal(p.length, 16 + SEVEN.length);
  assert.deepEqual(decodePayload(Buffer.concat([p, Buffer.alloc(5)])), { additions: SEVEN, deletions: Buffer.alloc(0) });
  assert.deepEqual(encodePayload(Buffer.alloc(0), Buffer.alloc(0)), Buffer.alloc(16));
  throwsWith(() => decodePayload(Buffer.alloc(7)), 'GenericFailure',
    'decodePayload: LsmPayload: buffer too small for additions length (7 < 8)');
});

test('build then parse', () => {
  const s = spec();
  const table = build(s);
  const parsed = parse(table);
  assert.deepEqual(Object.keys(parsed), ['header', 'entries', 'bloom', 'computedSha256Hex']);
  assert.equal(parsed.header.sha256Hex, sha(table.subarray(128)));
  assert.equal(parsed.computedSha256Hex, parsed.header.sha256Hex);
  assert.equal(parsed.header.headerFlags, 0);
  assert.equal(parsed.header.minEpoch, 5n);
  assert.deepEqual(parsed.bloom, s.bloom);
  assert.deepEqual(parsed.entries, s.entries);
  assert.equal(table.length, 128 + 2 * 40 + 'statusactivestatusgone'.length + 2 * 16 + 2 * (8 + 18) + 9);
  // Keys laid end to end; payloads back to back.
  const second = decodeEntry(table.subarray(168, 208));
  assert.deepEqual(second, { fieldLen: 6, valueLen: 4, fieldOffset: 12, valueOffset: 18,
    payloadOffset: 42n, payloadLen: 42n, epoch: 9n, flags: 1 });

  const damaged = Buffer.from(table);
  damaged[table.length - 1] ^= 1;  // a bloom byte: not parsed, only hashed
  const again = parse(damaged);
  assert.notEqual(again.computedSha256Hex, again.header.sha256Hex);

  const empty = build(spec({ entries: [], bloom: Buffer.alloc(0), headerFlags: 0x1ff }));
  assert.equal(empty.length, 128);
  assert.equal(empty[9], 0xff);
  assert.equal(decodeHeader(Buffer.from(build(spec({ entries: [], bloom: Buffer.alloc(0) })))).sha256Hex, sha(Buffer.alloc(0)));
});

test('build spec reading order and messages', () => {
  const e = spec().entries[0];
  const cases = [
    [spec({ entries: [e, e, { ...e, tombstone: undefined }] }), 'InvalidArg', 'Missing field `tombstone` on LsmSstableBuildSpec.entries'],
    [spec({ entries: [e, { ...e, epoch: 1 }] }), 'BigintExpected', ' on LsmSstableBuildEntry.epoch on LsmSstableBuildSpec.entries'],
    [spec({ entries: [{ ...e, epoch: -1n }], minEpoch: 2n ** 64n }), 'GenericFailure', 'bigint must be non-negative'],
    [spec({ minEpoch: 2n ** 64n, maxEpoch: -1n }), 'GenericFailure', 'bigint exceeds u64::MAX (LSM format fields are u64)'],
    [spec({ idSpace: 'U64', minEpoch: -1n }), 'GenericFailure', 'id_space must be "u32" or "u64", got "U64"'],
    [spec({ bloom: undefined, minEpoch: -1n }), 'InvalidArg', 'Missing field `bloom`'],
    [spec({ entries: [{ ...e, field: 3 }] }), 'StringExpected', null],
  ];
  for (const [s, code, message] of cases) {
    let caught;
    try { build(s); } catch (err) { caught = err; }
    assert.ok(caught, message);
    assert.equal(caught.code, code, message);
    if (message === null) assert.match(caught.message, / on LsmSstableBuildEntry\.field on LsmSstableBuildSpec\.entries$/);
    else if (code === 'BigintExpected') assert.ok(caught.message.endsWith(message), caught.message);
    else assert.equal(caught.message, message);
  }
});

test('parse refusals', () => {
  const table = build(spec());
  throwsWith(() => parse(table.subarray(0, table.length - 1)), 'GenericFailure',
    `parseSstable: buffer truncated (${table.length - 1} < ${table.length})`);
  const bad = Buffer.from(table);
  bad[128 + 80] = 0xff;  // the first field byte
  throwsWith(() => parse(bad), 'GenericFailure',
    'parseSstable.entry[0].field utf8: invalid utf-8 sequence of 1 bytes from index 0');
  throwsWith(() => parse(Buffer.alloc(10)), 'GenericFailure',
    'parseSstable.header: LsmHeader: buffer too small (10 < 128)');
});
