'use strict';
// NativeLsmEngine and NativeLsmSnapshot: options, the opening factories and
// their manifests, writes and reads through snapshots, accounting, flushes
// (synchronous and to a path), registration and the reader cache.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { NativeLsmEngine, NativeLsmSnapshot } = engine;

const roots = [];
function freshDir() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-lsm-'));
  roots.push(root);
  return root;
}
test.after(() => {
  for (const root of roots) fs.rmSync(root, { recursive: true, force: true });
});

// The ints of a U32 posting-list Buffer (portable roaring, array and bitmap
// containers; enough for the small lists written here).
function u32Ints(buffer) {
  const out = [];
  const view = new DataView(buffer.buffer, buffer.byteOffset, buffer.length);
  const cookie = view.getUint32(0, true);
  assert.equal(cookie, 12346, 'no-run portable form');
  const n = view.getUint32(4, true);
  let at = 8;
  const keys = [];
  for (let i = 0; i < n; ++i, at += 4)
    keys.push([view.getUint16(at, true), view.getUint16(at + 2, true) + 1]);
  at += 4 * n;  // offsets
  for (const [key, card] of keys) {
    if (card > 4096) {
      for (let w = 0; w < 1024; ++w, at += 8) {
        const word = view.getBigUint64(at, true);
        for (let b = 0n; b < 64n; ++b)
          if ((word >> b) & 1n) out.push(key * 65536 + w * 64 + Number(b));
      }
    } else {
      for (let i = 0; i < card; ++i, at += 2) out.push(key * 65536 + view.getUint16(at, true));
    }
  }
  return out;
}

// A U64 posting-list Buffer: [[high, [low ints]], ...].
function u64Buckets(buffer) {
  const count = Number(buffer.readBigUInt64LE(0));
  const out = [];
  let at = 8;
  for (let i = 0; i < count; ++i) {
    const high = buffer.readUInt32LE(at);
    at += 4;
    const n = buffer.readUInt32LE(at + 4);
    const size = 8 + 8 * n + ((n && buffer.readUInt16LE(at + 10) + 1 > 4096) ? 8192 : 0);
    const inner = buffer.subarray(at);
    const ints = u32Ints(inner);
    out.push([high, ints]);
    at += size + 2 * ints.length;
  }
  return out;
}

const read = (snapshot, field, value) => u32Ints(snapshot.readPostingList(field, value));

test('class surface: methods in byte order, static factories, no snapshot constructor', () => {
  const names = Object.keys(NativeLsmEngine.prototype);
  assert.deepEqual(names, [...names].sort());
  assert.equal(names.length, 56);
  assert.equal(names.filter((n) => n.startsWith('_test')).length, 18);
  assert.deepEqual(Object.keys(NativeLsmEngine), [], 'static factories are not enumerable');
  const d = Object.getOwnPropertyDescriptor(NativeLsmEngine, 'openWithDir');
  assert.equal(typeof d.value, 'function');
  assert.equal(d.enumerable || d.writable || d.configurable, false);
  assert.deepEqual(Object.keys(NativeLsmSnapshot.prototype),
    ['isExpired', 'readPostingList', 'sstableCount']);
  throwsWith(() => new NativeLsmSnapshot(), undefined,
    'Class contains no `constructor`, can not new it!');
  assert.ok(new NativeLsmEngine().takeSnapshot([]) instanceof NativeLsmSnapshot);
  throwsWith(() => NativeLsmEngine.prototype.idSpace.call({}), 'InvalidArg',
    'Failed to unwrap exclusive reference of `NativeLsmEngine` type from napi value');
});

test('options: defaults, accepted values and refusals', () => {
  const cases = [
    { options: undefined, idSpace: 'u32' },
    { options: null, idSpace: 'u32' },
    { options: 7, idSpace: 'u32' },
    { options: { idSpace: 'u64' }, idSpace: 'u64' },
    { options: { admissionThresholdRatio: 0 }, idSpace: 'u32' },
    { options: { admissionThresholdRatio: 1 }, idSpace: 'u32' },
    { options: { bloomBitsPerElement: 0, emitBloom: false }, idSpace: 'u32' },
    { options: { idSpace: 'U64' }, code: 'GenericFailure',
      message: 'id_space must be "u32" or "u64", got "U64"' },
    { options: { admissionThresholdRatio: 1.5 }, code: 'GenericFailure',
      message: 'admission_threshold_ratio must be in [0.0, 1.0], got 1.5' },
    { options: { admissionThresholdRatio: NaN }, code: 'GenericFailure',
      message: 'admission_threshold_ratio must be in [0.0, 1.0], got NaN' },
    { options: { idSpace: 'x', admissionThresholdRatio: 2 }, code: 'GenericFailure',
      message: 'id_space must be "u32" or "u64", got "x"' },
    { options: { idSpace: null }, code: 'StringExpected',
      suffix: ' on NativeLsmEngineOptions.idSpace' },
    { options: { emitBloom: 1 }, code: 'BooleanExpected',
      suffix: ' on NativeLsmEngineOptions.emitBloom' },
    { options: { bloomBitsPerElement: '10' }, code: 'NumberExpected',
      suffix: ' on NativeLsmEngineOptions.bloomBitsPerElement' },
    { options: { admissionThresholdRatio: '0.5' }, code: 'NumberExpected',
      suffix: ' on NativeLsmEngineOptions.admissionThresholdRatio' },
  ];
  for (const c of cases) {
    const label = JSON.stringify(c.options);
    if (c.idSpace) {
      const e = new NativeLsmEngine(c.options);
      assert.equal(e.idSpace(), c.idSpace, label);
      assert.equal(e.isPersistent(), false);
      assert.equal(e.currentEpoch(), 1n);
      assert.equal(e.allowedBytes(), 18446744073709551615n);
      assert.equal(e.isOverAdmissionThreshold(), false);
      continue;
    }
    // Every creating path reads the options the same way.
    const dir = freshDir();
    for (const make of [() => new NativeLsmEngine(c.options),
      () => NativeLsmEngine.openWithManifest('[2,[],0]', c.options),
      () => NativeLsmEngine.openWithDir(dir, null, c.options)]) {
      assert.throws(make, (err) => {
        assert.equal(err.code, c.code, label);
        if (c.message) assert.equal(err.message, c.message);
        else assert.ok(err.message.endsWith(c.suffix), err.message);
        return true;
      });
    }
    assert.deepEqual(fs.readdirSync(dir), [], 'a refused open touches nothing');
  }
});

test('manifests: forms, refusals and the epoch that follows them', () => {
  const entry = (maxEpoch) => ({ id: 1, level: 0, id_space: 'x', entry_count: 1, byte_size: 1,
    min_key: 'a:1', max_key: 'a:1', min_epoch: 1, max_epoch: maxEpoch, sha256: 'not hex', extra: [1] });
  const cases = [
    { text: '{"version":2,"sstables":[],"last_durable_epoch":41}', epoch: 42n },
    { text: ' [2,[],41] ', epoch: 42n },
    { text: JSON.stringify({ last_durable_epoch: 41, sstables: [entry(90)], version: 2, x: {} }), epoch: 91n },
    { text: '[2,[[1,0,"u32",1,1,"a:1","a:1",1,7,"d"]],3]', epoch: 8n },
    { text: '{"version":2,"sstables":[],"last_durable_epoch":18446744073709551614}',
      epoch: 18446744073709551615n },
    { text: '{"version":2,"version":2,"sstables":[],"last_durable_epoch":1}',
      error: 'deserialize_manifest: duplicate field `version` at line 1 column 14' },
    { text: '{"version":2,"sstables":[]}',
      error: 'deserialize_manifest: missing field `last_durable_epoch` at line 1 column 27' },
    { text: '{"version":2,"sstables":[],"last_durable_epoch":18446744073709551616}',
      error: 'deserialize_manifest: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 49' },
    { text: '{"version":2,"sstables":[],"last_durable_epoch":-1}', starts: 'deserialize_manifest: ' },
    { text: '{"version":2,"sstables":[],"last_durable_epoch":1} x',
      error: 'deserialize_manifest: trailing characters after the value at line 1 column 52' },
    { text: '{"version":1,"sstables":[],"last_durable_epoch":1}',
      error: 'manifest version mismatch: file is v1, this build supports v2' },
    { text: '[2,[]]', starts: 'deserialize_manifest: invalid length 2, expected struct LsmManifest with 3 elements' },
    { text: '', starts: 'deserialize_manifest: ' },
  ];
  for (const c of cases) {
    const opens = [
      ['openWithManifest', () => NativeLsmEngine.openWithManifest(c.text)],
      ['openWithDir', () => NativeLsmEngine.openWithDir(freshDir(), c.text)],
      ['openWithDirAtGeneration', () => NativeLsmEngine.openWithDirAtGeneration(freshDir(), 5n, c.text)],
    ];
    for (const [name, open] of opens) {
      if (c.epoch !== undefined) {
        const e = open();
        assert.equal(e.currentEpoch(), c.epoch, `${name} ${c.text}`);
        assert.equal(e.isPersistent(), name !== 'openWithManifest');
        assert.equal(e.liveSstableCount(), 0, 'a manifest registers no table');
        continue;
      }
      assert.throws(open, (err) => {
        assert.equal(err.code, 'GenericFailure');
        if (c.error) assert.equal(err.message, `${name}: ${c.error}`);
        else assert.ok(err.message.startsWith(`${name}: ${c.starts}`), err.message);
        return true;
      });
    }
  }
});

test('directory engines: epochs continue over reopen and manifest; generation bounds', () => {
  const dir = freshDir();
  {
    const e = NativeLsmEngine.openWithDir(dir);
    assert.equal(e.isPersistent(), true);
    assert.ok(fs.statSync(path.join(dir, 'memtable')).isDirectory());
    assert.equal(e.currentEpoch(), 1n);
    e.insert('f', 'v', 1);
    e.insert('f', 'v', 2);
    e.insert('g', 'w', 3);
    assert.equal(e.currentEpoch(), 4n);
  }
  global.gc?.();
  // A second open in the process shares the same engine.
  const again = NativeLsmEngine.openWithDir(dir);
  assert.equal(again.currentEpoch(), 4n);
  assert.deepEqual(read(again.takeSnapshot([]), 'f', 'v'), [1, 2]);
  const manifest = '{"version":2,"sstables":[],"last_durable_epoch":100}';
  assert.equal(NativeLsmEngine.openWithDir(dir, manifest).currentEpoch(), 101n);

  const other = freshDir();
  const refused = [
    [-1n, 'bigint must be non-negative'],
    [2n ** 64n, 'bigint exceeds u64::MAX'],
  ];
  for (const [generation, message] of refused) {
    throwsWith(() => NativeLsmEngine.openWithDirAtGeneration(path.join(other, 'x'), generation),
      'GenericFailure', message);
  }
  assert.deepEqual(fs.readdirSync(other), [], 'refused before any file is touched');
  assert.throws(() => NativeLsmEngine.openWithDirAtGeneration(other, 1), { code: 'BigintExpected' });

  const file = path.join(other, 'plain');
  fs.writeFileSync(file, 'x');
  assert.throws(() => NativeLsmEngine.openWithDir(path.join(file, 'sub')), (err) => {
    assert.ok(err.message.startsWith(`openWithDir(${path.join(file, 'sub')}): `), err.message);
    return true;
  });
});

test('writes and reads: epochs, deletes, id spaces and BigInt refusals', () => {
  const e = new NativeLsmEngine();
  e.insert('f', 'v', 7);
  e.insert('f', 'v', 7);
  e.insert('f', 'w', 8.9);  // cut to 8
  assert.equal(e.currentEpoch(), 4n);
  assert.equal(e.memtableEntryCount(), 2n);
  assert.deepEqual(read(e.takeSnapshot([]), 'f', 'w'), [8]);
  e.delete('f', 'v', 7);
  const afterDelete = e.takeSnapshot([]);
  assert.deepEqual(read(afterDelete, 'f', 'v'), []);
  assert.equal(afterDelete.readPostingList('f', 'v').length, 8, 'an empty bitmap');
  e.insert('f', 'v', 7, 3n);
  assert.deepEqual(read(e.takeSnapshot([]), 'f', 'v'), [7]);
  assert.deepEqual(read(afterDelete, 'f', 'v'), [], 'a snapshot never changes');
  assert.deepEqual(u32Ints(e.readPostingList('f', 'v', [])), [7]);

  const overflow = 'LsmEngine: PostingList::U32::add: int 4294967296 exceeds u32::MAX — this chunk was ' +
    'created with IdSpace::U32; recreate the chunk (and its enclosing korvel) with IdSpace::U64 to store ints above 4.29 B.';
  const refusals = [
    [() => e.insertBig('f', 'v', 2n ** 32n), 'GenericFailure', overflow],
    [() => e.deleteBig('f', 'v', 2n ** 32n), 'GenericFailure', overflow],
    [() => e.insertBig('f', 'v', -1n), 'GenericFailure', 'bigint must be non-negative'],
    [() => e.insertBig('f', 'v', 2n ** 64n), 'GenericFailure', 'bigint exceeds u64::MAX'],
    [() => e.insertBig('f', 'v', 1n, -1n), 'GenericFailure', 'bigint must be non-negative'],
    [() => e.insert('f', 'v', 1, 2n ** 64n), 'GenericFailure', 'bigint exceeds u64::MAX'],
    [() => e.setAllowedBytes(-5n), 'GenericFailure', 'bigint must be non-negative'],
    // A lone surrogate would read as U+FFFD and alias that key.
    [() => e.insert('f\uD800', 'v', 1), 'InvalidArg', 'String is not well-formed UTF-16: lone surrogate at index 1'],
    [() => e.delete('f', '\uDFFFv', 1), 'InvalidArg', 'String is not well-formed UTF-16: lone surrogate at index 0'],
    [() => e.insertBig('f', 'v\uDBFF', 1n), 'InvalidArg', 'String is not well-formed UTF-16: lone surrogate at index 1'],
    [() => e.readPostingList('\uD800', 'v', []), 'InvalidArg', 'String is not well-formed UTF-16: lone surrogate at index 0'],
  ];
  const before = e.currentEpoch();
  for (const [call, code, message] of refusals) throwsWith(call, code, message);
  assert.equal(e.currentEpoch(), before, 'refused writes take no epoch');
  assert.throws(() => e.insert('f', 1, 1), { code: 'StringExpected' });
  assert.throws(() => e.insert('f', 'v', 1n), { code: 'NumberExpected' });
  assert.throws(() => e.insertBig('f', 'v', 1), { code: 'BigintExpected' });
  assert.deepEqual(read(e.takeSnapshot([]), 'f', 'v'), [7]);

  const wide = new NativeLsmEngine({ idSpace: 'u64' });
  wide.insertBig('f', 'v', 2n ** 32n);
  wide.insertBig('f', 'v', 1n);
  wide.insert('f', 'v', 5);
  assert.deepEqual(u64Buckets(wide.takeSnapshot([]).readPostingList('f', 'v')), [[0, [1, 5]], [1, [0]]]);
  wide.deleteBig('f', 'v', 2n ** 32n);
  // The emptied high bucket stays in the serialised form, holding nothing.
  assert.deepEqual(u64Buckets(wide.readPostingList('f', 'v', [])), [[0, [1, 5]], [1, []]]);
  assert.deepEqual([...new NativeLsmEngine({ idSpace: 'u64' }).readPostingList('x', 'y', [])],
    [0, 0, 0, 0, 0, 0, 0, 0]);
});

test('memtableHeldBytes counts the heap beside the key estimate', () => {
  const e = new NativeLsmEngine();
  assert.equal(e.memtableHeldBytes(), 0n);
  // One field per entity, as an index's reverse entries: a table each.
  for (let i = 0; i < 1000; ++i) e.insert(`\x1Frev\x1F${i}`, `f\x1Fv${i % 7}`, i);
  const held = e.memtableHeldBytes();
  assert.ok(held > 4n * e.memtableBytes(), `${held} vs ${e.memtableBytes()}`);
  e.insert('\x1Frev\x1F0', 'f\x1Fw', 0);
  assert.ok(e.memtableHeldBytes() > held);
});

test('accounting and admission figures', () => {
  const e = new NativeLsmEngine();
  assert.equal(e.memtableBytes(), 0n);
  e.insert('f', 'v', 1);
  e.insert('f', 'v', 2);
  e.insert('g', 'v', 3);
  assert.equal(e.memtableBytes(), 32n + 8n + 32n + 4n);
  assert.equal(e.nativeMemoryBytes(), e.memtableBytes());
  assert.equal(e.reservedBytes(), 0n);
  e.setAllowedBytes(1000n);  // threshold 850; 76 + 64 fits
  assert.equal(e.allowedBytes(), 1000n);
  assert.equal(e.isOverAdmissionThreshold(), false);
  for (let i = 0; i < 200 && !e.isOverAdmissionThreshold(); ++i) e.insert('h', 'v', 10 + i);
  assert.equal(e.isOverAdmissionThreshold(), true);
  const bytes = e.memtableBytes();
  assert.ok(bytes + 64n > 850n && bytes <= 850n, String(bytes));
  e.setAllowedBytes(2n ** 64n - 1n);
  assert.equal(e.isOverAdmissionThreshold(), false);
});

test('flush: null when empty, a table that reads back through snapshots', () => {
  const e = new NativeLsmEngine({ emitBloom: false });
  assert.equal(e.flush(), null);
  e.insert('a', '1', 1);
  e.insert('a', '1', 2);
  e.delete('b', '2', 9);
  const out = e.flush();
  assert.deepEqual(Object.keys(out), ['sstable', 'manifestEntryJson', 'entryCount', 'lastDurableEpoch']);
  assert.equal(out.entryCount, 2n);
  assert.equal(out.lastDurableEpoch, 3n);
  const entry = JSON.parse(out.manifestEntryJson);
  assert.ok(out.manifestEntryJson.startsWith('{"id":0,"level":0,"id_space":"u32","entry_count":2,'));
  assert.equal(entry.min_key, 'a:1');
  assert.equal(entry.byte_size, out.sstable.length);
  assert.equal(e.memtableBytes(), 0n);
  assert.equal(e.flush(), null);

  // Rows left the memtable: only a snapshot over the table sees them.
  assert.deepEqual(read(e.takeSnapshot([]), 'a', '1'), []);
  const snap = e.takeSnapshot([out.sstable, out.sstable]);
  assert.equal(snap.sstableCount(), 2);
  assert.equal(e._testReaderCacheLen(), 1, 'the same bytes share one reader');
  assert.deepEqual(read(snap, 'a', '1'), [1, 2]);
  assert.equal(snap.isExpired(), false);

  const rows = e.scanSstable(out.sstable);
  assert.deepEqual(rows.map((r) => [r.field, r.value, r.additionCount, r.deletionCount, r.epoch, r.isTombstone]),
    [['a', '1', 2n, 0n, 2n, false], ['b', '2', 0n, 1n, 3n, true]]);
  assert.equal(e._testHasBloom(out.sstable), false);
  assert.equal(e._testBloomRejectionRate(out.sstable, 'a', ['1', 'x', 'y']), 0);

  const damaged = Buffer.from(out.sstable);
  damaged[damaged.length - 1] ^= 0xff;
  for (const [call, prefix] of [[() => e.takeSnapshot([damaged]), 'takeSnapshot.openSstable: '],
    [() => e.readPostingList('a', '1', [damaged]), 'readPostingList.openSstable: '],
    [() => e.scanSstable(damaged), 'scanSstable.openSstable: ']]) {
    assert.throws(call, (err) => err.code === 'GenericFailure' && err.message.startsWith(prefix));
  }
  const wide = new NativeLsmEngine({ idSpace: 'u64' });
  assert.throws(() => wide.takeSnapshot([out.sstable]),
    (err) => err.message.startsWith('takeSnapshot.openSstable: '));
});

test('flushAsync: writes where JavaScript says, never over the engine\'s own logs', async () => {
  const root = freshDir();
  const dir = path.join(root, 'engine');
  fs.mkdirSync(path.join(root, 'outside'));
  fs.symlinkSync(root, path.join(root, 'via-link'));
  // An engine opened through a linked root, tables outside its directory,
  // through links, into directories still to be made; an in-memory engine.
  const e = NativeLsmEngine.openWithDir(path.join(root, 'via-link', 'engine'));
  fs.symlinkSync(path.join(root, 'outside'), path.join(dir, 'link'));
  const memory = new NativeLsmEngine();
  const targets = [
    [e, path.join(root, 'outside', 't1.sst')],
    [e, path.join(root, 'new', 'deeper', 't2.sst')],
    [e, path.join(dir, 'link', 't3.sst')],
    [e, `${dir}/sub/../t4.sst`],
    [memory, path.join(root, 'memory', 't5.sst')],
  ];
  for (const [n, [engine, target]] of targets.entries()) {
    engine.insert('f', `v${n}`, n);
    const out = await engine.flushAsync(target);
    assert.equal(out.path, target);
    assert.equal(out.byteSize, BigInt(fs.statSync(target).size));
    engine.registerSstablePath(target);
    assert.equal(engine.frozenMemtableCount(), 0);
    assert.deepEqual(u32Ints(engine.readPostingListFromPaths('f', `v${n}`, [target])), [n]);
  }
  assert.deepEqual(fs.readdirSync(path.join(root, 'outside')).sort(), ['t1.sst', 't3.sst']);

  // Nothing may replace a live log: not in the memtable directory, not
  // through a link to it or to a log.
  e.insert('f', 'w', 9);
  const logs = path.join(dir, 'memtable');
  const log = path.join(logs, fs.readdirSync(logs).find((name) => name.endsWith('.log')));
  const bytes = fs.readFileSync(log);
  fs.symlinkSync(logs, path.join(root, 'logs-link'));
  fs.symlinkSync(log, path.join(root, 'log-alias'));
  const refusals = [
    ['', "flushAsync: '' does not name a file"],
    ['/', "flushAsync: '/' does not name a file"],
    [path.join(logs, 't.sst'), 'memtable log directory'],
    [log, 'memtable log directory'],
    [path.join(root, 'logs-link', path.basename(log)), 'memtable log directory'],
    [path.join(root, 'log-alias'), 'memtable log directory'],
  ];
  for (const [p, text] of refusals) {
    assert.throws(() => e.flushAsync(p), (err) => {
      assert.equal(err.code, 'GenericFailure');
      assert.ok(err.message.startsWith(`flushAsync: ${p === '' || p === '/' ? '' : `'${p}' `}`) &&
        err.message.includes(text), err.message);
      return true;
    });
  }
  assert.throws(() => e.flushAsync(`${dir}/t\0.sst`), { code: 'InvalidArg' });
  assert.deepEqual(fs.readFileSync(log), bytes, 'the log is untouched');
  assert.deepEqual(fs.readdirSync(logs).filter((name) => name.endsWith('.sst')), []);
  assert.equal(e.frozenMemtableCount(), 0);
  assert.equal(e.memtableEntryCount(), 1n, 'nothing was frozen');

  // A destination directory that cannot be made rejects the promise and
  // puts the rows back.
  fs.writeFileSync(path.join(root, 'plain'), 'x');
  const blocked = path.join(root, 'plain', 'sub', 't.sst');
  await assert.rejects(e.flushAsync(blocked), (err) => {
    assert.equal(err.code, 'GenericFailure');
    assert.ok(err.message.startsWith(
      `flushAsync: LsmEngine.write: drainFrozenToPath: create_dir_all(${path.dirname(blocked)}): `), err.message);
    assert.ok(err.message.includes('The frozen rows were reinstated into the live memtable'), err.message);
    return true;
  });
  assert.equal(e.frozenMemtableCount(), 0);
  assert.deepEqual(read(e.takeSnapshot([]), 'f', 'w'), [9]);
});

test('flushAsync: the drain stays readable until its path is registered', async () => {
  const dir = freshDir();
  const e = NativeLsmEngine.openWithDir(dir);
  assert.equal(e.flushAsync(path.join(dir, 'empty.sst')), null);
  e.insert('f', 'v', 1);
  e.insert('f', 'w', 2);
  const target = path.join(dir, 'tables', 't1.sst');
  const pending = e.flushAsync(target);
  assert.ok(pending instanceof Promise);
  assert.equal(e.frozenMemtableCount(), 1);
  assert.equal(e.memtableBytes(), 0n);
  assert.ok(e.frozenMemtableBytes() > 0n);
  throwsWith(() => e.flushAsync(`${dir}//tables/./t1.sst`), 'GenericFailure',
    `flushAsync: LsmEngine.write: freezeForFlush: a drain to ${dir}//tables/./t1.sst is already in flight — two drains ` +
    "writing one path would race the rename and the second would release the first's frozen rows");
  const out = await pending;
  assert.deepEqual(Object.keys(out), ['path', 'manifestEntryJson', 'entryCount', 'lastDurableEpoch',
    'byteSize', 'sha256', 'serializeMs', 'writeMs']);
  assert.equal(out.path, target);
  assert.equal(out.entryCount, 2n);
  assert.equal(out.lastDurableEpoch, 2n);
  assert.equal(out.byteSize, BigInt(fs.statSync(target).size));
  assert.equal(JSON.parse(out.manifestEntryJson).sha256, out.sha256);
  assert.deepEqual(fs.readdirSync(path.join(dir, 'tables')), ['t1.sst'], 'no temporary left');

  // Finished but not registered: still frozen, still read.
  assert.equal(e.frozenMemtableCount(), 1);
  assert.deepEqual(read(e.takeSnapshot([]), 'f', 'v'), [1]);
  e.insert('g', 'x', 3);
  const other = e.flush();
  fs.writeFileSync(path.join(dir, 'other.sst'), other.sstable);
  e.registerSstablePath(path.join(dir, 'other.sst'));
  assert.equal(e.frozenMemtableCount(), 1, 'another path releases nothing');
  assert.equal(e.liveSstableCount(), 1);
  e.registerSstablePath(target);
  assert.equal(e.frozenMemtableCount(), 0);
  assert.equal(e.frozenMemtableBytes(), 0n);
  assert.equal(e.liveSstableCount(), 2);
  assert.deepEqual(read(e.takeSnapshot([]), 'f', 'v'), [], 'snapshots read handed-in tables only');
  assert.deepEqual(u32Ints(e.readPostingListFromPaths('f', 'v', [target])), [1]);
  assert.deepEqual(u32Ints(e.readPostingListFromPaths('g', 'x', [target, path.join(dir, 'other.sst')])), [3]);
  assert.throws(() => e.readPostingListFromPaths('f', 'v', [path.join(dir, 'missing.sst')]),
    (err) => err.message.startsWith('readPostingListFromPaths.openSstable: '));
  assert.equal(e.postingKeyTypingJson(),
    '{"legacyKeySstables":0,"mayHoldUntypedKeys":true,"typedKeySstables":2}');
  assert.deepEqual(e.tornSstablePaths(), []);
  // The write of epoch 3 (in other.sst) is above the first table's epoch.
  assert.equal(e.commitFlushThrough(out.lastDurableEpoch), 1);
  assert.equal(e.commitFlushThrough(other.lastDurableEpoch), 0);
  throwsWith(() => e.commitFlushThrough(-1n), 'GenericFailure', 'bigint must be non-negative');
});

test('flushAsync: a failed drain rejects and puts the rows back', async () => {
  const dir = freshDir();
  const e = NativeLsmEngine.openWithDir(dir);
  e.insert('f', 'v', 1);
  // The destination is a directory: the rename over it fails on the worker.
  const target = path.join(dir, 'taken.sst');
  fs.mkdirSync(path.join(target, 'inside'), { recursive: true });
  const pending = e.flushAsync(target);
  assert.ok(pending instanceof Promise);
  await assert.rejects(pending, (err) => {
    assert.equal(err.code, 'GenericFailure');
    assert.ok(err.message.startsWith('flushAsync: LsmEngine.write: drainFrozenToPath: rename('), err.message);
    assert.ok(err.message.endsWith('The frozen rows were reinstated into the live memtable — no write is lost,' +
      '                      and the next flush drains them again.'), err.message);
    return true;
  });
  assert.equal(e.frozenMemtableCount(), 0);
  assert.equal(e.memtableEntryCount(), 1n);
  assert.deepEqual(read(e.takeSnapshot([]), 'f', 'v'), [1]);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['memtable', 'taken.sst']);
  assert.deepEqual(fs.readdirSync(target), ['inside']);
  const retry = await e.flushAsync(path.join(dir, 'retry.sst'));
  assert.equal(retry.entryCount, 1n);
});

test('registration: deferred checks, damage found on the first read, cache eviction', () => {
  const dir = freshDir();
  const e = NativeLsmEngine.openWithDir(dir);
  for (let i = 0; i < 50; ++i) e.insert('f', `v${i}`, i);
  const out = e.flush();
  const file = path.join(dir, 't.sst');
  fs.writeFileSync(file, out.sstable);
  const sha = JSON.parse(out.manifestEntryJson).sha256;
  const size = BigInt(out.sstable.length);

  const refusals = [
    [size - 1n, sha, 'the manifest sealed it at'],
    [size, '0'.repeat(64), 'the file header claims SHA-256'],
    [-1n, sha, 'bigint must be non-negative'],
  ];
  for (const [bytes, digest, text] of refusals) {
    assert.throws(() => e.registerSstablePathDeferred(file, bytes, digest, 'a', 'b'),
      (err) => err.message.includes(text), text);
  }
  assert.equal(e.liveSstableCount(), 0);
  e.registerSstablePathDeferred(file, size, sha.toUpperCase(), 'label', 'label');
  assert.equal(e.liveSstableCount(), 1);
  assert.equal(e._testReaderCacheIsMmap(file), true);
  assert.equal(e._testReaderCacheIsMmap(path.join(dir, 'missing.sst')), false);

  // Damage the body in place and keep the file's times: the cached reader
  // (found by the path's identity) is the registered one.
  const stat = fs.statSync(file, { bigint: true });
  const fd = fs.openSync(file, 'r+');
  const at = out.sstable.length - 5;
  fs.writeSync(fd, Buffer.from([out.sstable[at] ^ 0xff]), 0, 1, at);
  fs.closeSync(fd);
  const ns = stat.mtimeNs;
  require('node:child_process').execFileSync('touch',
    ['-m', '-d', `@${ns / 1000000000n}.${String(ns % 1000000000n).padStart(9, '0')}`, file]);
  assert.deepEqual(e.tornSstablePaths(), [], 'not before a read');
  assert.throws(() => e.readPostingListFromPaths('f', 'v1', [file]),
    (err) => err.message.startsWith('LsmEngine.read: '), 'the first read fails');
  assert.deepEqual(e.tornSstablePaths(), [file]);
  assert.throws(() => e.readPostingListFromPaths('f', 'v2', [file]), (err) => err.message.startsWith('LsmEngine.read: '));

  // Evicted, the path opens afresh and is refused eagerly.
  e.evictReaderCacheByPath(file);
  e.evictReaderCacheByPath(path.join(dir, 'missing.sst'));
  assert.throws(() => e.openSstablePath(file), (err) => err.message.startsWith(`openSstablePath(${file}): `));
  assert.throws(() => e.registerSstablePath(file), (err) => err.message.startsWith(`registerSstablePath(${file}): `));
  assert.equal(e.liveSstableCount(), 1);
});

test('log settings and replay figures', () => {
  const dir = freshDir();
  const e = NativeLsmEngine.openWithDir(dir);
  assert.equal(e.replayStatsJson(),
    '{"activeRecords":0,"anomalousShards":[],"archiveRecovered":0,"archivesUnreadable":0,"liveLogsRecreated":0,"tornTailBytes":0}');
  assert.equal(new NativeLsmEngine().postingKeyTypingJson(),
    '{"legacyKeySstables":0,"mayHoldUntypedKeys":false,"typedKeySstables":0}');
  assert.equal(e.syncDirtyLogs(), 0);
  throwsWith(() => e.setLogDurability('Deferred'), 'GenericFailure',
    'setLogDurability: unknown mode "Deferred" — the two-mode law knows \'deferred\' and \'at-ack\' only');
  e.setLogDurability('deferred');
  e.insert('f', 'v', 1);
  e.insert('field in another shard', 'v', 2);
  assert.equal(e.syncDirtyLogs(), 4);
  assert.equal(e.syncDirtyLogs(), 0);
  e.setLogDurability('at-ack');
  e.setBulkLoad(true);
  e.insert('f', 'v', 3);
  e.setBulkLoad(false);
  assert.throws(() => e.setBulkLoad(1), { code: 'BooleanExpected' });
  const out = e.flush();
  e.insert('f', 'v', 4);  // after the flush: survives the commit
  assert.equal(e.commitFlushThrough(out.lastDurableEpoch), 1);
  assert.equal(e.commitFlushThrough(out.lastDurableEpoch), 0);
});

test('trimLogs: rows for each open shard log and its archives', () => {
  const dir = freshDir();
  const e = NativeLsmEngine.openWithDir(dir);
  assert.deepEqual(e.trimLogs(), []);
  e.insert('f', 'v', 1);
  e.insert('f', 'v', 2);
  e.flush();
  e.commitFlushThrough(1n);
  const rows = e.trimLogs();
  assert.deepEqual(rows.map((r) => r.arena), [
    `metadata memtable shard ${rows[0].arena.split(' ')[3]}`,
    `${rows[0].arena} archive @1`]);
  for (const row of rows) {
    assert.ok(row.afterBytes < row.beforeBytes, JSON.stringify(row));
    assert.equal(fs.statSync(row.path).size, row.afterBytes);
    assert.equal('refused' in row, false);
  }
  for (const row of e.trimLogs()) assert.equal(row.afterBytes, row.beforeBytes);
});

test('measured workloads: counts, isolation, caps and the flush file', () => {
  const e = new NativeLsmEngine();
  assert.equal(e._testWriterThroughput(0, 100).totalInserts, 0n);
  const wrote = e._testWriterThroughput(4, 1000);
  assert.deepEqual(Object.keys(wrote), ['elapsedNs', 'totalInserts']);
  assert.equal(wrote.totalInserts, 4000n);
  assert.equal(e.memtableEntryCount(), 4000n);

  assert.deepEqual(e._testStressReaderWriterFlusher(0, 0, 0, 0, 3, 0),
    { readsDone: 0n, writesDone: 0n, flushesDone: 1n, tornReads: 0n });
  const rwf = e._testStressReaderWriterFlusher(4, 2000, 4, 2000, 8, 20);
  assert.equal(rwf.tornReads, 0n);
  assert.equal(rwf.readsDone, 8000n);
  assert.equal(rwf.writesDone, 8000n);
  assert.ok(rwf.flushesDone >= 1n);

  assert.equal(e._testStressConcurrentAdmission(2, 500, 2n ** 64n - 1n).nBlocked, 0n);
  const admitted = e._testStressConcurrentAdmission(4, 1000, 20000n);
  assert.ok(admitted.peakMemtableBytes > 0n);
  assert.equal(e.allowedBytes(), 20000n, 'the budget stays as set');
  const latencies = e._testAdmissionLatencyDistribution(2, 300, 20000n);
  assert.equal(latencies.length, 600);
  assert.deepEqual(latencies, [...latencies].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)));

  const refusals = [
    [() => e._testStressReaderWriterFlusher(1, 1, 1, 1, 0, 0), 'GenericFailure',
      'LsmEngine.write: _test_stress_reader_writer_flusher: n_preload_keys must be > 0'],
    [() => e._testWriterThroughput(65, 1), 'GenericFailure',
      '_testWriterThroughput: workers 65 exceeds the limit of 64'],
    [() => e._testWriterThroughput(1, 1000001), 'GenericFailure',
      '_testWriterThroughput: insertsPerWorker 1000001 exceeds the limit of 1000000'],
    [() => e._testStressReaderWriterFlusher(1, 1, 1, 1, 1, 1000001), 'GenericFailure',
      '_testStressReaderWriterFlusher: flushIntervalUs 1000001 exceeds the limit of 1000000'],
    [() => e._testStressConcurrentAdmission(1, 1, -1n), 'GenericFailure', 'bigint must be non-negative'],
    [() => e._testFlushThroughputWithFsync(257, '/x'), 'GenericFailure',
      '_testFlushThroughputWithFsync: targetMiB 257 exceeds the limit of 256'],
  ];
  for (const [call, code, message] of refusals) throwsWith(call, code, message);

  const root = freshDir();
  const dir = path.join(root, 'engine');
  const persistent = NativeLsmEngine.openWithDir(dir);
  assert.throws(() => persistent._testFlushThroughputWithFsync(1, path.join(dir, 'memtable', 'out.sst')),
    (err) => err.message.includes('memtable log directory'));
  assert.equal(fs.existsSync(path.join(dir, 'memtable', 'out.sst')), false);
  persistent.setBulkLoad(true);  // the fill need not sync every record
  const timed = persistent._testFlushThroughputWithFsync(1, path.join(root, 'out.sst'));
  assert.deepEqual(Object.keys(timed), ['elapsedNs', 'sstableBytes', 'memtableBytesPre']);
  assert.ok(timed.memtableBytesPre >= 1048576n);
  assert.equal(BigInt(fs.statSync(path.join(root, 'out.sst')).size), timed.sstableBytes);
  throwsWith(() => persistent._testFlushThroughputWithFsync(0, path.join(root, 'out.sst')),
    'GenericFailure', 'LsmEngine.write: flush returned None');
});

test('body hashing figures: by the operation that first hashed each live table', () => {
  const dir = freshDir();
  const e = NativeLsmEngine.openWithDir(dir);
  assert.equal(e.lsmBodyHashAttributionJson(), '[]');
  const seal = (name, field) => {
    e.insert(field, 'v', 1);
    const out = e.flush();
    fs.writeFileSync(path.join(dir, name), out.sstable);
    return JSON.parse(out.manifestEntryJson);
  };
  const deferred = seal('d.sst', 'f');
  e.registerSstablePathDeferred(path.join(dir, 'd.sst'), BigInt(deferred.byte_size), deferred.sha256, 'a', 'b');
  assert.equal(e.lsmBodyHashedBytes(), 0n, 'a deferred table is not hashed at registration');
  assert.equal(e.lsmBodyHashAttributionJson(), '[]');
  e.readPostingListFromPaths('f', 'v', [path.join(dir, 'd.sst')]);
  const body = deferred.byte_size - 128;
  assert.equal(e.lsmBodyHashedBytes(), BigInt(body));
  assert.equal(e.lsmBodyHashAttributionJson(), `[{"bytes":${body},"reason":"read_posting_list","tables":1}]`);
  // An eager registration hashes at open; equal byte totals order by label.
  seal('e.sst', 'g');
  e.registerSstablePath(path.join(dir, 'e.sst'));
  assert.equal(e.lsmBodyHashAttributionJson(),
    `[{"bytes":${body},"reason":"eager-open","tables":1},{"bytes":${body},"reason":"read_posting_list","tables":1}]`);
  assert.equal(e.lsmBodyHashedBytes(), BigInt(2 * body));
});

test('reader cache: budget follows the allowed bytes, clear keeps the counters', () => {
  const e = new NativeLsmEngine();
  e.insert('f', 'v', 1);
  const table = e.flush().sstable;
  const budgets = [
    [undefined, 67108864n],
    [4000n, 1000n],
    [2n ** 40n - 4n, (2n ** 40n - 4n) / 4n],
    [2n ** 40n, 67108864n],
  ];
  for (const [allowed, budget] of budgets) {
    if (allowed !== undefined) e.setAllowedBytes(allowed);
    assert.equal(e._testReaderCacheBudget(), budget, String(allowed));
  }
  e.takeSnapshot([table]);
  e.takeSnapshot([table]);
  assert.equal(e._testReaderCacheLen(), 1);
  assert.equal(e._testReaderCacheMisses(), 1n);
  assert.equal(e._testReaderCacheHits(), 1n);
  assert.ok(e._testReaderCacheBytes() > 0n);
  assert.equal(e.nativeMemoryBytes(), e._testReaderCacheBytes(), 'the memtable is empty');
  e._testReaderCacheClear();
  assert.equal(e._testReaderCacheLen(), 0);
  assert.equal(e._testReaderCacheBytes(), 0n);
  assert.equal(e._testReaderCacheHits(), 1n);
  assert.equal(e._testReaderCachePinnedOvershootBytes(), 0n);
  // Below a 16 MiB budget tables are opened without entering the cache.
  e.setAllowedBytes(4000n);
  e.takeSnapshot([table]);
  assert.equal(e._testReaderCacheLen(), 0);
});
