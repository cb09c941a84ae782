'use strict';
// NativeBinaryIdMapper: class surface, options, opening, paths, id space,
// flush and durability modes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { engine, probes } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { storeDirs, freshMapper, uuid } = require('./support/binary_id_mapper');

const { NativeBinaryIdMapper, NativeBinaryIdMapperPin, NativeBinaryIdMapperIter } = engine;
const geometryPrefix = (factory) =>
  `${factory === 'create' ? 'create' : 'open'} failed: shadow-page kv: shadow_page_mmap_kv base store: invalid file: `;

test('three classes; members in byte order, statics neither writable nor enumerable', () => {
  assert.deepEqual(Object.keys(NativeBinaryIdMapper.prototype), [
    'currentGeneration', 'diagnostics', 'flush', 'getAllIntIds', 'getInt', 'getIntAtGeneration',
    'getIntAtGenerationBig', 'getIntBig', 'getOrAssign', 'getOrAssignBig', 'getUuid',
    'getUuidAtGeneration', 'getUuidAtGenerationBig', 'getUuidBig', 'idSpace', 'intsToUuidsBig',
    'iterator', 'maintain', 'maintenanceStatus', 'mapperBatchCounters', 'mapperGetIntBatch',
    'minPinnedGeneration', 'nextInt', 'nextIntBig', 'paths', 'pin', 'remove', 'setLogDurability',
    'size', 'sizeBig', 'trimArenas']);
  for (const name of ['create', 'openExisting']) {
    const d = Object.getOwnPropertyDescriptor(NativeBinaryIdMapper, name);
    assert.equal(typeof d.value, 'function');
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false], name);
  }
  const getInt = Object.getOwnPropertyDescriptor(NativeBinaryIdMapper.prototype, 'getInt');
  assert.deepEqual([getInt.writable, getInt.enumerable, getInt.configurable], [true, true, true]);
  assert.deepEqual(Object.keys(NativeBinaryIdMapperPin.prototype), ['generation', 'isHeld', 'release']);
  assert.deepEqual(Object.keys(NativeBinaryIdMapperIter.prototype), ['cursor', 'isDone', 'nextBatch', 'rangeEnd']);

  throwsWith(() => new NativeBinaryIdMapper(), 'GenericFailure',
    'Use NativeBinaryIdMapper.create() or NativeBinaryIdMapper.open() to construct');
  throwsWith(() => new NativeBinaryIdMapper({}), 'GenericFailure',
    'Use NativeBinaryIdMapper.create() or NativeBinaryIdMapper.open() to construct');
  for (const Class of [NativeBinaryIdMapperPin, NativeBinaryIdMapperIter])
    throwsWith(() => new Class(), undefined, 'Class contains no `constructor`, can not new it!');
});

test('defaults: a U64 mapper with 8 MiB bases', () => {
  const { mapper, dirs } = freshMapper(NativeBinaryIdMapper);
  assert.equal(mapper.idSpace(), 'u64');
  assert.equal(fs.statSync(path.join(dirs.intToUuidPath, 'base-0.bin')).size, 8388608);
  assert.equal(fs.statSync(path.join(dirs.uuidToIntPath, 'base-0.mkv')).size, 8388608);
  assert.equal(mapper.diagnostics().intSize, 8);
});

test('options: required paths, kinds, sizes and the id space', () => {
  const dirs = storeDirs();
  const paths = { uuidToIntPath: dirs.uuidToIntPath, intToUuidPath: dirs.intToUuidPath };
  const cases = [
    [{}, 'InvalidArg', 'Missing field `uuidToIntPath`'],
    [{ uuidToIntPath: dirs.uuidToIntPath }, 'InvalidArg', 'Missing field `intToUuidPath`'],
    [{ uuidToIntPath: 5, intToUuidPath: 'x' }, 'StringExpected',
      'Failed to convert napi value Number 5 into rust type `String` on BinaryIdMapperConfig.uuidToIntPath'],
    [{ ...paths, idSpace: null }, 'StringExpected',
      'Failed to convert napi value Null into rust type `String` on BinaryIdMapperConfig.idSpace'],
    [{ ...paths, uuidToIntSize: 8388608 }, 'BigintExpected', ' on BinaryIdMapperConfig.uuidToIntSize'],
    [{ ...paths, intToUuidSize: 'big' }, 'BigintExpected', ' on BinaryIdMapperConfig.intToUuidSize'],
    [{ ...paths, bucketCapacity: '16' }, 'NumberExpected',
      'Failed to convert napi value String into rust type `u32` on BinaryIdMapperConfig.bucketCapacity'],
    [{ ...paths, uuidToIntSize: -1n }, 'GenericFailure', 'BigInt must be non-negative'],
    [{ ...paths, intToUuidSize: -8n }, 'GenericFailure', 'BigInt must be non-negative'],
    [{ ...paths, idSpace: 'U128' }, 'GenericFailure', 'idSpace must be "u32" or "u64", got "u128"'],
    [{ ...paths, idSpace: 'u"32' }, 'GenericFailure', 'idSpace must be "u32" or "u64", got "u\\"32"'],
    // Conversions of every key come before the checks of any value.
    [{ ...paths, uuidToIntSize: -1n, idSpace: 7 }, 'StringExpected',
      'Failed to convert napi value Number 7 into rust type `String` on BinaryIdMapperConfig.idSpace'],
  ];
  for (const [config, code, message] of cases) {
    throwsWith(() => NativeBinaryIdMapper.create(config), code, message);
    throwsWith(() => NativeBinaryIdMapper.openExisting(config), code, message);
  }
  assert.equal(fs.existsSync(dirs.uuidToIntPath), false, 'a refused config opens nothing');
  const u32 = NativeBinaryIdMapper.create({ ...paths, idSpace: 'U32', intToUuidSize: undefined });
  assert.equal(u32.idSpace(), 'u32');
});

test('geometry limits of the uuid_to_int store', () => {
  // [options, accepted or the message after the geometry prefix]
  const cases = [
    [{ uuidToIntSize: 21632n }, true],
    [{ uuidToIntSize: 21631n }, 'sparse_file_size 21631 too small (need at least 21632)'],
    [{ uuidToIntSize: 21376n, idSpace: 'u32' }, true],
    [{ uuidToIntSize: 21375n, idSpace: 'u32' }, 'sparse_file_size 21375 too small (need at least 21376)'],
    [{ maxGlobalDepth: 20 }, true],
    [{ maxGlobalDepth: 21 }, 'sparse_file_size 8388608 too small (need at least 8393856)'],
    [{ maxGlobalDepth: 0 }, 'max_global_depth must be in 1..=32, got 0'],
    [{ maxGlobalDepth: 33 }, 'max_global_depth must be in 1..=32, got 33'],
    [{ bucketCapacity: 0 }, 'bucket_capacity must be in 1..=1024, got 0'],
    [{ bucketCapacity: 1 }, true],
    [{ bucketCapacity: 1024 }, true],
    [{ bucketCapacity: 1025 }, 'bucket_capacity must be in 1..=1024, got 1025'],
    // The bucket capacity is checked first.
    [{ bucketCapacity: 0, maxGlobalDepth: 0, uuidToIntSize: 1n }, 'bucket_capacity must be in 1..=1024, got 0'],
  ];
  for (const [options, outcome] of cases) {
    for (const factory of ['create', 'openExisting']) {
      const dirs = storeDirs();
      const config = { uuidToIntPath: dirs.uuidToIntPath, intToUuidPath: dirs.intToUuidPath, ...options };
      if (outcome === true) {
        const m = NativeBinaryIdMapper[factory](config);
        assert.equal(m.getOrAssignBig(uuid(1)), 0n, JSON.stringify(options, (k, v) => String(v)));
      } else {
        throwsWith(() => NativeBinaryIdMapper[factory](config), 'GenericFailure', geometryPrefix(factory) + outcome);
        assert.deepEqual(fs.readdirSync(dirs.root), [], `a refused ${factory} created nothing`);
      }
    }
  }
  // The limits hold before the directories are looked at, so an open
  // mapper's directories refuse them too.
  const dirs = storeDirs();
  const config = { uuidToIntPath: dirs.uuidToIntPath, intToUuidPath: dirs.intToUuidPath };
  const open = NativeBinaryIdMapper.create(config);
  throwsWith(() => NativeBinaryIdMapper.openExisting({ ...config, bucketCapacity: 1025 }), 'GenericFailure',
    geometryPrefix('openExisting') + 'bucket_capacity must be in 1..=1024, got 1025');
  assert.equal(open.getOrAssignBig(uuid(1)), 0n);
});

test('create and openExisting open each other\'s stores; paths come back as given', () => {
  const dirs = storeDirs();
  const config = { uuidToIntPath: `${dirs.root}/./u2i/`, intToUuidPath: `${dirs.root}//i2u`, idSpace: 'u32' };
  const first = NativeBinaryIdMapper.openExisting(config);  // creates over missing directories
  assert.deepEqual(first.paths(), [config.uuidToIntPath, config.intToUuidPath]);
  assert.equal(first.getOrAssign(uuid(7)), 0);
  assert.equal(first.getOrAssign(uuid(8)), 1);
  // Another instance over the same directories sees the same ints; the id
  // space recorded in the files wins over the configured one.
  const second = NativeBinaryIdMapper.create({ ...config, idSpace: 'u64' });
  assert.equal(second.idSpace(), 'u32');
  assert.equal(second.getInt(uuid(8)), 1);
  assert.deepEqual(second.mapperBatchCounters(), { pages: 0n, rows: 0n, refused: 0n });
  const third = NativeBinaryIdMapper.openExisting(config);
  assert.equal(third.nextInt(), 2);
});

test('an intToUuidSize below one header page makes a base of no slots that still maps everything', async () => {
  const { mapper, config, dirs } = freshMapper(NativeBinaryIdMapper, { intToUuidSize: 0n, idSpace: 'u32' });
  assert.equal(fs.statSync(path.join(dirs.intToUuidPath, 'base-0.bin')).size, 4096);
  for (let n = 0; n < 1000; n++) assert.equal(mapper.getOrAssign(uuid(n)), n);
  const rows = await mapper.maintain(60000, true);
  assert.deepEqual(rows.map((r) => r.outcome), ['compacted', 'compacted']);
  const reopened = NativeBinaryIdMapper.openExisting(config);
  for (let n = 0; n < 1000; n++) {
    assert.equal(reopened.getInt(uuid(n)), n);
    assert.deepEqual(reopened.getUuid(n), uuid(n));
  }
  assert.equal(reopened.getOrAssign(uuid(1000)), 1000);
});

test('an unusable directory fails the factory with its prefix', () => {
  const dirs = storeDirs();
  fs.writeFileSync(path.join(dirs.root, 'file'), 'x');
  const config = { uuidToIntPath: path.join(dirs.root, 'file', 'u2i'), intToUuidPath: dirs.intToUuidPath };
  assert.throws(() => NativeBinaryIdMapper.create(config),
    (e) => e.code === 'GenericFailure' && e.message.startsWith('create failed: shadow-page kv: '));
  assert.throws(() => NativeBinaryIdMapper.openExisting(config),
    (e) => e.code === 'GenericFailure' && e.message.startsWith('open failed: shadow-page kv: '));
});

test('durability: flush syncs only what deferred mode left pending', () => {
  // The test module's classes, so that its flush counter sees their syncs.
  const { mapper } = freshMapper(probes.NativeBinaryIdMapper, { idSpace: 'u32' });
  const flushes = () => probes.probeRotatingLogFlushes();
  const syncsOf = (fn) => { const before = flushes(); fn(); return flushes() - before; };

  // At-ack: each store syncs its record and then its header page.
  assert.equal(syncsOf(() => mapper.getOrAssign(uuid(1))), 4n);
  assert.equal(syncsOf(() => assert.equal(mapper.flush(), undefined)), 0n);

  assert.equal(mapper.setLogDurability('deferred'), undefined);
  assert.equal(syncsOf(() => mapper.getOrAssign(uuid(2))), 0n);
  assert.equal(syncsOf(() => mapper.flush()), 4n, 'range and header page of both logs');
  assert.equal(syncsOf(() => mapper.flush()), 0n);
  assert.equal(syncsOf(() => mapper.remove(uuid(2))), 0n);
  assert.equal(syncsOf(() => mapper.setLogDurability('at-ack')), 4n, 'the switch syncs what is pending');
  assert.equal(syncsOf(() => mapper.getOrAssign(uuid(3))), 4n);

  throwsWith(() => mapper.setLogDurability('Deferred'), 'GenericFailure',
    'setLogDurability: unknown mode "Deferred" — the two-mode law knows \'deferred\' and \'at-ack\' only');
  throwsWith(() => mapper.setLogDurability(1), 'StringExpected',
    'Failed to convert napi value Number 1 into rust type `String`');
  assert.equal(syncsOf(() => mapper.getOrAssign(uuid(4))), 4n, 'a refused mode changes nothing');
});

test('a method called on another class fails to unwrap', () => {
  const { mapper } = freshMapper(NativeBinaryIdMapper);
  const foreign = new engine.NativeEntityIdMapper();
  const unwrap = 'Failed to unwrap exclusive reference of `NativeBinaryIdMapper` type from napi value';
  for (const name of ['sizeBig', 'flush', 'trimArenas', 'diagnostics', 'iterator', 'currentGeneration'])
    throwsWith(() => NativeBinaryIdMapper.prototype[name].call(foreign), 'InvalidArg', unwrap);
  throwsWith(() => NativeBinaryIdMapper.prototype.getIntBig.call(foreign, uuid(1)), 'InvalidArg', unwrap);
  assert.throws(() => NativeBinaryIdMapper.prototype.maintain.call(foreign, 0), (e) => e.code === 'InvalidArg');
  const pin = mapper.pin(0n);
  throwsWith(() => NativeBinaryIdMapperIter.prototype.nextBatch.call(pin, 1), 'InvalidArg',
    'Failed to unwrap exclusive reference of `NativeBinaryIdMapperIter` type from napi value');
  throwsWith(() => NativeBinaryIdMapper.prototype.sizeBig.call({}), 'InvalidArg', unwrap);
  pin.release();
});
