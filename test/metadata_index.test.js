'use strict';
// NativeMetadataIndex: construction, configuration, the id mapper handle,
// statistics, unindexed fields, and the field statistics and registry that
// travel as JSON text.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { freshMapper, uuid } = require('./support/binary_id_mapper');

const { NativeMetadataIndex, NativeBinaryIdMapper } = engine;
const idSpaceRefusal = (text) => `idSpace must be "u32" or "u64", got ${text}`;

test('class surface: members in byte order, plain writable methods', () => {
  const names = [
    'abortShadowGeneration', 'addToIndex', 'adoptPostedVerbTally', 'applyCanonicalPageToShadow',
    'applyShadowRemovalByInt', 'backfillReverseRecordsChunk', 'beginShadowGeneration',
    'captureReplayedTailEnumeration', 'clear', 'clearReplayedTailField', 'currentGeneration',
    'detectCrossBucketPhantoms', 'entitiesMissingField', 'entityIdMapperSize', 'entityIdMapperSizeBig',
    'extractFieldNames', 'fieldGeneration', 'filterIdsResolved', 'filterIdsWithin', 'foldReplayedTail',
    'getEntityCountByType', 'getEntityFieldValues', 'getFilterFields', 'getFilterValues', 'getIds',
    'getIdsCount', 'getIdsForFilter', 'getIdsForMultipleFields', 'getIdsForRange', 'getIdsForTextQuery',
    'getIdsForTextQueryWithin', 'getIdsIntersectionCount', 'getOrAssignInt', 'getStats', 'getTopNounTypes',
    'getTopVerbTypes', 'getTotalEntityCount', 'hasShadowGeneration', 'idSpace', 'intToUuid', 'intToUuidBig',
    'intsToUuids', 'intsToUuidsBig', 'isLsmEnabled', 'loadFieldIndex', 'loadFieldRegistry',
    'mapperBatchCounters', 'mapperGetIntBatch', 'markFieldMultiValue', 'postedVerbCount',
    'postedVerbTallySeeded', 'probeConsistency', 'probeConsistencySuspect', 'removeFromIndex',
    'repairEntityFieldPhantom', 'reverseBackfillOwed', 'saveFieldIndex', 'saveFieldRegistry',
    'saveShadowFieldIndex', 'saveShadowFieldRegistry', 'seedPostedVerbTally', 'setIdMapper', 'setLsmEngine',
    'setUnindexedFields', 'shadowFailure', 'shadowFilterFields', 'shadowLogBarriers', 'shadowStats',
    'swapShadowGeneration', 'unindexedFields', 'unindexedLegacyPostings', 'uuidToInt', 'uuidToIntBig'];
  assert.deepEqual(Object.keys(NativeMetadataIndex.prototype), names);
  assert.deepEqual([...names].sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : 1)), names);
  const d = Object.getOwnPropertyDescriptor(NativeMetadataIndex.prototype, 'getStats');
  assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true]);
  const unwrap = 'Failed to unwrap exclusive reference of `NativeMetadataIndex` type from napi value';
  for (const name of ['getStats', 'clear', 'idSpace'])
    throwsWith(() => NativeMetadataIndex.prototype[name].call({}), 'InvalidArg', unwrap);
  // The receiver is checked before any argument is read.
  throwsWith(() => NativeMetadataIndex.prototype.fieldGeneration.call(new engine.NativeEntityIdMapper(), 5),
    'InvalidArg', unwrap);
});

test('a new index reports its defaults', () => {
  const index = new NativeMetadataIndex();
  assert.equal(index.idSpace(), 'u32');
  assert.equal(index.currentGeneration(), 0n);
  assert.equal(index.isLsmEnabled(), true);
  const stats = JSON.parse(index.getStats());
  assert.deepEqual(Object.keys(stats), ['entityIdMapperSize', 'entityIntReservations', 'fieldsIndexed',
    'reverseIndex', 'rotatingLogFlushes', 'totalEntries']);
  assert.deepEqual(stats.entityIntReservations, { carriedPairs: 0, ceilingDrops: 0, pending: 0, recordDrops: 0 });
  assert.deepEqual(stats.reverseIndex, { backfillComplete: false, evictionProbes: 0, fallbackDeletes: 0, heals: 0 });
  assert.deepEqual(stats.fieldsIndexed, []);
  assert.equal(stats.entityIdMapperSize, 0);
  assert.equal(stats.totalEntries, 0);
  assert.equal(typeof stats.rotatingLogFlushes, 'number');
  assert.equal(index.unindexedFields(), '[]');
  assert.equal(index.unindexedLegacyPostings(), '{}');
  assert.deepEqual(index.getFilterFields(), []);
});

test('constructor: configuration text, then id space', () => {
  const accepted = [
    [[], 'u32'], [[undefined, 'U64'], 'u64'], [[null, null], 'u32'], [['{}', 'u64'], 'u64'],
    [['[1]', 'U32'], 'u32'], [['{"timestampPrecisionMs":0,"excludeFields":"a"}'], 'u32'],
  ];
  for (const [args, space] of accepted) assert.equal(new NativeMetadataIndex(...args).idSpace(), space);
  const refused = [
    [[undefined, 'u128'], 'GenericFailure', idSpaceRefusal('u128')],
    [[undefined, ''], 'GenericFailure', idSpaceRefusal('')],
    [[null, 'U6'], 'GenericFailure', idSpaceRefusal('u6')],
    [[5], 'StringExpected', 'Failed to convert napi value Number 5 into rust type `String`'],
    [[undefined, {}], 'StringExpected', 'Failed to convert napi value Object {} into rust type `String`'],
  ];
  for (const [args, code, message] of refused) throwsWith(() => new NativeMetadataIndex(...args), code, message);
  for (const [config, space] of [['{"a":', undefined], ['{', 'u128'], ['', 'u32']]) {
    assert.throws(() => new NativeMetadataIndex(config, space),
      (e) => e.code === 'GenericFailure' && /^Invalid config JSON: .+ at line 1 column \d+$/.test(e.message),
      `${config} ${space}`);
  }
});

test('setIdMapper: only a mapper of the same id space is taken', () => {
  const index = new NativeMetadataIndex(undefined, 'u32');
  for (const other of [{}, 5, new engine.NativeEntityIdMapper(), index])
    throwsWith(() => index.setIdMapper(other), 'InvalidArg', 'Failed to recover `NativeBinaryIdMapper` type from napi value');
  const { mapper: wide } = freshMapper(NativeBinaryIdMapper, { idSpace: 'u64' });
  const { mapper: narrow } = freshMapper(NativeBinaryIdMapper, { idSpace: 'u32' });
  throwsWith(() => index.setIdMapper(wide), 'GenericFailure',
    'setIdMapper: IdSpace mismatch \u2014 metadata index is U32, mapper is U64');
  narrow.getOrAssign(uuid(1));
  narrow.getOrAssign(uuid(2));
  assert.equal(index.setIdMapper(narrow), undefined);
  assert.equal(JSON.parse(index.getStats()).entityIdMapperSize, 2);
  // Shared: mints through the mapper object are seen by the index.
  narrow.getOrAssign(uuid(3));
  assert.equal(JSON.parse(index.getStats()).entityIdMapperSize, 3);
  throwsWith(() => index.setIdMapper(wide), 'GenericFailure',
    'setIdMapper: IdSpace mismatch \u2014 metadata index is U32, mapper is U64');
  assert.equal(JSON.parse(index.getStats()).entityIdMapperSize, 3);
  const index64 = new NativeMetadataIndex(null, 'u64');
  throwsWith(() => index64.setIdMapper(narrow), 'GenericFailure',
    'setIdMapper: IdSpace mismatch \u2014 metadata index is U64, mapper is U32');
  index64.setIdMapper(wide);
  assert.equal(JSON.parse(index64.getStats()).entityIdMapperSize, 0);
});

test('setUnindexedFields replaces the list whole or not at all', () => {
  const index = new NativeMetadataIndex('{"unindexedFields":["a","b"]}');
  assert.equal(index.unindexedFields(), '["a","b"]');
  const steps = [
    ['["x","x","y.z"]', null, '["x","x","y.z"]'],
    ['["k",3]', 'setUnindexedFields: every entry must be a string field address', '["x","x","y.z"]'],
    ['{"a":["k"]}', 'setUnindexedFields: expected a JSON array of field addresses', '["x","x","y.z"]'],
    ['"x"', 'setUnindexedFields: expected a JSON array of field addresses', '["x","x","y.z"]'],
    ['[]', null, '[]'],
  ];
  for (const [json, message, after] of steps) {
    if (message) throwsWith(() => index.setUnindexedFields(json), 'GenericFailure', message);
    else assert.equal(index.setUnindexedFields(json), undefined);
    assert.equal(index.unindexedFields(), after, json);
  }
  assert.throws(() => index.setUnindexedFields('[1,'),
    (e) => e.code === 'GenericFailure' && e.message.startsWith('Invalid unindexed-fields JSON: '));
  throwsWith(() => index.setUnindexedFields(['a']), 'StringExpected',
    'Failed to convert napi value Object ["a"] into rust type `String`');
});

test('field statistics: save, load, mark and list', () => {
  const index = new NativeMetadataIndex();
  assert.equal(index.saveFieldIndex('price'), null);
  assert.deepEqual(index.getFilterValues('price'), []);
  index.markFieldMultiValue('price');
  assert.equal(index.saveFieldIndex('price'), null);

  const saved = '{"lastUpdated":1700000000000,"multiValue":false,"noun":"MetadataFieldIndex",'
    + '"values":{"\\u000bn10":2,"\\u000bn9":-2,"\\u000bs10":1}}';
  index.loadFieldIndex('price', saved);
  assert.equal(index.saveFieldIndex('price'), saved);
  assert.deepEqual(index.getFilterValues('price'), ['10', '9']);
  index.markFieldMultiValue('price');
  assert.equal(JSON.parse(index.saveFieldIndex('price')).multiValue, true);

  const coerced = [
    ['{"values":{"a":2.9,"b":-2.9,"c":1e300,"d":"1"},"lastUpdated":-1,"multiValue":1}',
      '{"lastUpdated":0,"multiValue":false,"noun":"MetadataFieldIndex","values":{"a":2,"b":-2,"c":9223372036854775807}}'],
    ['[1,2]', '{"lastUpdated":0,"multiValue":false,"noun":"MetadataFieldIndex","values":{}}'],
    ['{"lastUpdated":"5","values":{"\\u00e9":1}}',
      '{"lastUpdated":0,"multiValue":false,"noun":"MetadataFieldIndex","values":{"\u00e9":1}}'],
  ];
  for (const [json, back] of coerced) {
    index.loadFieldIndex('f', json);
    assert.equal(index.saveFieldIndex('f'), back, json);
  }
  assert.throws(() => index.loadFieldIndex('f', '{"values":'),
    (e) => e.code === 'GenericFailure' && e.message.startsWith('Invalid field index JSON: '));
  assert.equal(index.saveFieldIndex('f'), coerced[2][1]);
  assert.deepEqual(index.getFilterFields().sort(), ['f', 'price']);
  const stats = JSON.parse(index.getStats());
  assert.deepEqual(stats.fieldsIndexed.sort(), ['f', 'price']);
  assert.equal(stats.totalEntries, 4);
});

test('field registry: load keeps statistics, save lists every field', () => {
  const index = new NativeMetadataIndex();
  index.loadFieldIndex('old', '{"values":{"v":3}}');
  index.loadFieldRegistry('{"fields":["a","a",7,"__words__"]}');
  assert.deepEqual(index.getFilterFields().sort(), ['__words__', 'a', 'old']);
  assert.equal(JSON.parse(index.saveFieldIndex('old')).values.v, 3);
  const registry = JSON.parse(index.saveFieldRegistry());
  assert.deepEqual(Object.keys(registry), ['fields', 'lastUpdated', 'noun', 'totalFields', 'version']);
  assert.deepEqual(registry.fields.sort(), ['__words__', 'a', 'old']);
  assert.equal(registry.noun, 'FieldRegistry');
  assert.equal(registry.totalFields, 3);
  assert.equal(registry.version, 1);
  assert.ok(Math.abs(registry.lastUpdated - Date.now()) < 60000);
  assert.deepEqual(JSON.parse(index.getStats()).fieldsIndexed.sort(), ['a', 'old']);
  for (const ignored of ['{}', '{"fields":"a"}', '[["a"]]', 'null'])
    index.loadFieldRegistry(ignored);
  assert.equal(JSON.parse(index.saveFieldRegistry()).totalFields, 3);
  assert.throws(() => index.loadFieldRegistry('{"fields":['),
    (e) => e.code === 'GenericFailure' && e.message.startsWith('Invalid field registry JSON: '));
  const empty = JSON.parse(new NativeMetadataIndex().saveFieldRegistry());
  assert.deepEqual([empty.fields, empty.totalFields, empty.version], [[], 0, 1]);
});

test('unindexedLegacyPostings sums the positive counts of each unindexed field', () => {
  const index = new NativeMetadataIndex('{"unindexedFields":["f","never","f"]}');
  index.loadFieldIndex('f', '{"values":{"a":3,"b":-1,"c":0}}');
  assert.equal(index.unindexedLegacyPostings(), '{"f":3,"never":0}');
});

test('clear empties the field state; generations stay', () => {
  const index = new NativeMetadataIndex();
  index.loadFieldIndex('f', '{"values":{"x":1}}');
  index.loadFieldRegistry('{"fields":["f","g"]}');
  assert.equal(index.clear(), undefined);
  assert.deepEqual(index.getFilterFields(), []);
  assert.equal(index.saveFieldIndex('f'), null);
  assert.deepEqual(JSON.parse(index.saveFieldRegistry()).fields, []);
  assert.equal(index.fieldGeneration('f'), 0n);
  assert.equal(index.currentGeneration(), 0n);
  throwsWith(() => index.fieldGeneration(1), 'StringExpected',
    'Failed to convert napi value Number 1 into rust type `String`');
});
