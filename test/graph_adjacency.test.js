'use strict';
// NativeGraphAdjacencyIndex: class surface, configuration, the BigInt rule,
// verb tracking, tables and manifests, persistence of verb ints.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const { NativeGraphAdjacencyIndex: Graph } = engine;
const { uuid, u64s } = require('./support/graph');
const tempDir = () => fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-graph-'));

test('members in byte order, all plain enumerable methods', () => {
  const names = Object.keys(Graph.prototype);
  assert.deepEqual(names, [...names].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)));
  for (const name of ['addVerbWithEndpoints', 'currentGeneration', 'flushTreeToBinary',
    'getStats', 'registerMmapSstable', 'verbIntsToUuids'])
    assert.ok(names.includes(name), name);
  for (const name of names) {
    const d = Object.getOwnPropertyDescriptor(Graph.prototype, name);
    assert.equal(typeof d.value, 'function', name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
  }
  throwsWith(() => Graph.prototype.size.call({}), 'InvalidArg',
    'Failed to unwrap exclusive reference of `NativeGraphAdjacencyIndex` type from napi value');
});

test('a new index and one verb later', () => {
  const g = new Graph({});
  assert.equal(g.verbIdSpace(), 'U32');
  assert.deepEqual([g.size(), g.sizeBig(), g.isReady(), g.isHealthy(), g.verbIdCount(),
    g.currentGeneration(), g.verbEndpointsCount()], [0, 0n, false, true, 0, 0n, 0n]);
  assert.deepEqual(g.treeNames(), ['source', 'target', 'verbs-source', 'verbs-target']);
  const r = g.addVerbWithEndpoints('v', 1n, 2n, 'relatedTo', '', 0n);
  assert.deepEqual(r, { needsFlushSource: false, needsFlushTarget: false,
    needsFlushVerbsSource: false, needsFlushVerbsTarget: false, verbInt: 0n });
  assert.deepEqual(g.getStats(), {
    totalRelationships: 1, verbIdCount: 1, relationshipTypeCount: 1,
    sourceMemTableSize: 1, targetMemTableSize: 1, sourceSstableCount: 0, targetSstableCount: 0,
    sourceMemTableMemory: 32, targetMemTableMemory: 32, totalRelationshipsBig: 1n,
    verbIdCountBig: 1n, relationshipTypeCountBig: 1n, verbsSourceSstableCount: 0,
    verbsTargetSstableCount: 0, loadComplete: true, verbStoreRecovery: [] });
  assert.deepEqual([g.size(), g.isReady(), g.currentGeneration(), g.verbEndpointsCount()],
    [1, true, 1n, 1n]);
  assert.deepEqual(g.getVerbEndpoints('v'), { sourceInt: 1n, targetInt: 2n, verbType: 3 });
  assert.equal(new Graph({ verbIdSpace: 'U64' }).verbIdSpace(), 'U64');
});

test('configuration fields: types, null, the two widths', () => {
  const u32 = (kind) => `Failed to convert napi value ${kind} into rust type \`u32\``;
  const cases = [
    [{ memTableThreshold: null }, 'NumberExpected', `${u32('Null')} on GraphAdjacencyConfig.memTableThreshold`],
    [{ maxSstablesPerLevel: null }, 'NumberExpected', `${u32('Null')} on GraphAdjacencyConfig.maxSstablesPerLevel`],
    [{ maxSstablesPerLevel: '3' }, 'NumberExpected', `${u32('String')} on GraphAdjacencyConfig.maxSstablesPerLevel`],
    [{ persistenceDir: 5 }, 'StringExpected',
      'Failed to convert napi value Number 5 into rust type `String` on GraphAdjacencyConfig.persistenceDir'],
    [{ persistenceDir: 'a\0b' }, 'InvalidArg',
      'path must not contain a NUL byte, got "a\\0b" on GraphAdjacencyConfig.persistenceDir'],
    [{ verbIdSpace: 7 }, 'StringExpected',
      'Failed to convert napi value Number 7 into rust type `String` on GraphAdjacencyConfig.verbIdSpace'],
    [{ verbIdSpace: 'u32' }, 'GenericFailure', 'graph_adjacency: verb_id_space must be "U32" or "U64" (got u32)'],
    [{ verbIdSpace: 'U32 ' }, 'GenericFailure', 'graph_adjacency: verb_id_space must be "U32" or "U64" (got U32 )'],
  ];
  for (const [config, code, message] of cases) throwsWith(() => new Graph(config), code, message);
  // No object at all: the first field's read fails, with its code.
  for (const config of [undefined, null]) {
    throwsWith(() => new Graph(config), 'ObjectExpected',
      'Failed to get property with field `memTableThreshold` on GraphAdjacencyConfig.memTableThreshold');
  }
  // Absent fields take their defaults; a threshold of 0 flags every add.
  const eager = new Graph({ memTableThreshold: 0, maxSstablesPerLevel: undefined });
  assert.equal(eager.addVerbWithEndpointsByIndex('v', 1n, 2n, 0, '', 0n).needsFlushVerbsTarget, true);
});

test('entity ints, verb ints and generations: the strict BigInt rule', () => {
  const g = new Graph({});
  const calls = [
    ['sourceInt', (v) => g.addVerbWithEndpoints('v', v, 1n, 'x', '', 0n)],
    ['targetInt', (v) => g.addVerbWithEndpointsByIndex('v', 1n, v, 0, '', 0n)],
    ['generation', (v) => g.addVerbWithEndpoints('v', 1n, 1n, 'x', '', v)],
    ['generation', (v) => g.removeVerb('v', 0, '', v)],
    ['generation', (v) => g.removeVerbByIdOnly('v', v)],
    ['verbInt', (v) => g.verbIntsToUuids([0n, v])],
  ];
  const rows = [
    [-1n, 'cannot be negative'],
    [2n ** 64n, 'exceeds u64 range'],
    [-(2n ** 64n), 'cannot be negative'],
    [2n ** 64n - 1n, null],
    [0n, null],
  ];
  for (const [name, call] of calls) {
    for (const [value, refusal] of rows) {
      if (refusal) throwsWith(() => call(value), 'GenericFailure', `graph_adjacency: ${name} ${refusal}`);
      else call(value);
    }
    throwsWith(() => call(5), 'BigintExpected', '');
  }
  // The as-of read is lenient: a negative generation has no state.
  g.addVerbWithEndpoints('w', 4n, 5n, 'x', '', 0n);
  assert.equal(g.getVerbEndpointsAtGeneration('w', -1n), null);
  assert.deepEqual(g.getVerbEndpointsAtGeneration('w', 2n ** 64n - 1n),
    { sourceInt: 4n, targetInt: 5n, verbType: 3 });
  assert.deepEqual(g.getVerbEndpointsAtGeneration('w', 2n ** 65n - 1n),
    { sourceInt: 4n, targetInt: 5n, verbType: 3 });  // taken modulo 2^64
  assert.throws(() => g.getVerbEndpointsAtGeneration('w', 3n), /^Error: verb-endpoints store: /);
});

test('verb types: names outside the vocabulary and indexes past it are relatedTo', () => {
  const g = new Graph({});
  g.addVerbWithEndpoints('a', 1n, 2n, 'RelatedTo', '', 0n);
  g.addVerbWithEndpointsByIndex('b', 1n, 3n, 127, '', 0n);
  g.addVerbWithEndpointsByIndex('c', 1n, 4n, 4294967295, '', 0n);
  g.addVerbWithEndpointsByIndex('d', 1n, 5n, 0, '', 0n);
  assert.deepEqual(['a', 'b', 'c', 'd'].map((v) => g.getVerbEndpoints(v).verbType), [3, 3, 3, 0]);
  throwsWith(() => g.trackVerbIdFull('e', 127, ''), 'GenericFailure',
    'trackVerbIdFull: verb_type_index 127 out of range (< 127)');
});

test('removal, tracking, untracked ids and clearing', () => {
  const g = new Graph({});
  g.addVerbWithEndpoints('a', 1n, 2n, 'relatedTo', 'sub', 0n);
  g.trackVerbId('b', 'relatedTo');
  assert.deepEqual(g.untrackedVerbIds(['a', 'zz', 'b', 'zz']), ['zz', 'zz']);
  assert.deepEqual(g.untrackedVerbIds([]), []);
  assert.equal(g.removeVerbByIdOnly('zz', 0n), false);
  assert.equal(g.removeVerbByIdOnly('b', 0n), true);  // type from the unions
  g.removeVerb('never', 3, '', 0n);
  assert.equal(g.currentGeneration(), 4n);
  assert.equal(g.verbIdCount(), 1);
  g.clearVerbTracking();
  assert.equal(g.getVerbEndpoints('a'), null);
  assert.deepEqual(g.getVerbEndpointsAtGeneration('a', 2n ** 64n - 1n),
    { sourceInt: 1n, targetInt: 2n, verbType: 3 });
  assert.deepEqual(g.verbIntsToUuids([0n, 1n]), [null, null]);
  assert.deepEqual(g.verbIntsToUuids([]), []);
});

test('flush, write, register: the built table is replaced in place', (t) => {
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const g = new Graph({});
  g.addVerbWithEndpoints('a', 1n, 2n, 'relatedTo', '', 0n);
  g.addVerbWithEndpoints('b', 1n, 3n, 'relatedTo', '', 0n);
  const f = g.flushTreeToBinary('source');
  assert.deepEqual(Object.keys(f), ['treeName', 'sstableId', 'data', 'level', 'entryCount', 'valueCount']);
  assert.deepEqual([f.treeName, f.level, f.entryCount, f.valueCount], ['source', 0, 1, 2]);
  assert.equal(f.data.subarray(0, 4).toString(), 'BSSU');
  assert.equal(g.flushTreeToBinary('source'), null);
  assert.equal(g.flushTreeToBinary('edges'), null);
  const file = path.join(dir, `${f.sstableId}.bssu`);
  fs.writeFileSync(file, f.data);
  g.registerMmapSstable('source', f.sstableId, f.level, file);
  assert.deepEqual(g.getManifestSstableIds('source'), [f.sstableId]);
  assert.equal(g.getStats().sourceSstableCount, 1);
  assert.equal(g.getManifestSstableLevel('source', f.sstableId), 0);
  assert.equal(g.getManifestSstableLevel('source', 'nope'), null);
  const manifest = JSON.parse(g.getManifestJson('source'));
  assert.deepEqual(Object.keys(manifest), ['sstables', 'last_compaction', 'total_relationships']);
  assert.deepEqual([manifest.sstables, manifest.total_relationships], [{ [f.sstableId]: 0 }, 2]);
  assert.equal(g.getManifestJson('edges'), '{}');
  // A buffer load copies: the Buffer may be reused at once.
  const copy = Buffer.from(f.data);
  g.loadSstableFromBinary('target', 'buffered', 0, copy);
  copy.fill(0);
  assert.equal(g.isHealthy(), true);
  assert.equal(g.getStats().targetSstableCount, 1);
  throwsWith(() => g.registerMmapSstable('edges', 'x', 0, file), 'GenericFailure', 'Unknown tree: edges');
  throwsWith(() => g.loadSstableFromFile('source', 'x', 0, 'a\0b'), 'InvalidArg',
    'path must not contain a NUL byte, got "a\\0b"');
});

test('an adopted manifest: load-complete, readiness, size and the purge', () => {
  const g = new Graph({});
  g.addVerbWithEndpoints('a', 1n, 2n, 'relatedTo', '', 0n);
  const f = g.flushTreeToBinary('source');
  g.loadManifestJson('source', JSON.stringify({ sstables: { kept: 0, gone: 1 }, totalRelationships: 9 }));
  assert.deepEqual([g.isHealthy(), g.isReady(), g.getStats().loadComplete, g.size()], [false, false, false, 0]);
  g.loadSstableFromBinary('source', 'kept', 0, f.data);
  assert.deepEqual(g.purgeUnresidentManifestEntries('source'), ['gone']);
  assert.deepEqual(g.getManifestSstableIds('source'), ['kept']);
  assert.deepEqual([g.isHealthy(), g.isReady(), g.size()], [true, true, 9]);
  assert.deepEqual(g.purgeUnresidentManifestEntries('source'), []);
  throwsWith(() => g.purgeUnresidentManifestEntries('edges'), 'GenericFailure', 'Unknown tree: edges');
  assert.throws(() => g.loadManifestJson('source', '{"total_relationships":1}'),
    { code: 'GenericFailure', message: /^tree 'source': LSM manifest JSON refused: missing field `sstables`/ });
  assert.deepEqual(g.getManifestSstableIds('source'), ['kept']);
});

test('a persistent index reopens with its verb ints and endpoints', (t) => {
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  {
    const g = new Graph({ persistenceDir: dir });
    for (let n = 0; n < 3; n++) g.addVerbWithEndpoints(uuid(n), BigInt(n), BigInt(n + 10), 'relatedTo', '', 1n);
    assert.deepEqual(g.verbIntsToUuids([1n, 7n]), [uuid(1), null]);
    throwsWith(() => g.addVerbWithEndpoints('not-a-uuid', 1n, 2n, 'x', '', 0n), 'GenericFailure',
      "verb-id namespace: VerbIdNamespace: invalid verb-id \u2014 verb-id must be a canonical UUID string " +
      "(e.g. '550e8400-e29b-41d4-a716-446655440000'); got: 'not-a-uuid'");
  }
  for (const name of ['verb-uuid-to-int.mkv', 'verb-int-to-uuid.bin', 'verb-endpoints'])
    assert.ok(fs.existsSync(path.join(dir, name)), name);
  global.gc?.();
  const again = new Graph({ persistenceDir: dir });
  assert.equal(again.verbIdCount(), 0);  // membership is the host's to restore
  assert.deepEqual(again.untrackedVerbIds([uuid(2)]), [uuid(2)]);
  assert.equal(again.addVerbWithEndpoints(uuid(2), 2n, 12n, 'relatedTo', '', 2n).verbInt, 2n);
  assert.equal(again.addVerbWithEndpoints(uuid(9), 9n, 19n, 'relatedTo', '', 2n).verbInt, 3n);
  assert.deepEqual(again.verbIntsToUuids([0n]), [uuid(0)]);
  assert.deepEqual(again.getVerbEndpointsAtGeneration(uuid(1), 2n ** 64n - 1n),
    { sourceInt: 1n, targetInt: 11n, verbType: 3 });
});

test('verb membership: saved as a blob, restored after a reopen with the same answers', (t) => {
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // What the membership decides: counts, subtypes, tracked ids, and the
  // verb-id reads and walks over the trees.
  const answers = (g) => ({
    verbs: g.verbIdCount(),
    stats: g.getRelationshipStatsJson(),
    subtypes: [g.listVerbSubtypes(3), g.listVerbSubtypes(7)],
    byType: g.getRelationshipCountByType('relatedTo'),
    subtypeCount: g.getRelationshipSubtypeCount(7, 'x'),
    untracked: g.untrackedVerbIds([uuid(0), uuid(1), uuid(2), uuid(3)]),
    bySource: g.getVerbIdsBySource(1n),
    bySubtype: g.getVerbIdsBySourceWithSubtype(1n, 7, 'x'),
    walk: u64s(g.traverse([1n], { direction: 'out', depth: 3 }).nodes),
  });
  let blob;
  let before;
  const tables = {};
  {
    const g = new Graph({ persistenceDir: dir });
    g.addVerbWithEndpointsByIndex(uuid(0), 1n, 2n, 3, '', 1n);
    g.addVerbWithEndpointsByIndex(uuid(1), 1n, 3n, 7, 'x', 1n);
    g.addVerbWithEndpointsByIndex(uuid(2), 3n, 4n, 7, 'y', 1n);
    g.addVerbWithEndpointsByIndex(uuid(3), 2n, 4n, 3, '', 1n);
    g.removeVerbByIdOnly(uuid(3), 2n);
    g.trackVerbId(uuid(0), 'relatedTo');  // counted twice
    for (const tree of g.treeNames()) {
      const f = g.flushTreeToBinary(tree);
      g.loadSstableFromBinary(tree, f.sstableId, f.level, f.data);
      tables[tree] = { ...f, manifest: g.getManifestJson(tree) };
    }
    before = answers(g);
    blob = g.serializeVerbMembership();
    assert.ok(Buffer.isBuffer(blob));
    assert.equal(blob.subarray(0, 6).toString('latin1'), 'CVMB\x01\x00');
    assert.deepEqual(g.serializeVerbMembership(), blob, 'serialising changes nothing');
  }
  global.gc?.();
  const again = new Graph({ persistenceDir: dir });
  for (const [tree, f] of Object.entries(tables)) {
    again.loadManifestJson(tree, f.manifest);
    again.loadSstableFromBinary(tree, f.sstableId, f.level, f.data);
  }
  assert.equal(again.verbIdCount(), 0);
  const generation = again.currentGeneration();
  assert.equal(again.loadVerbMembership(blob), undefined);
  assert.deepEqual(answers(again), before);
  assert.deepEqual(before.untracked, [uuid(3)]);
  assert.equal(before.byType, 2);  // one added, one removed, one tracked again
  assert.deepEqual(again.serializeVerbMembership(), blob, 'the same bytes once restored');
  assert.equal(again.currentGeneration(), generation, 'a load is no mutation');

  // A refused blob changes nothing; neither does a load the open shadow.
  again.beginShadowGeneration();
  const shadow = again.shadowStats();
  const wide = Buffer.from(blob);
  wide[5] = 1;
  const refused = [
    [blob.subarray(0, blob.length - 1), 'truncated buffer'],
    [Buffer.concat([blob, Buffer.alloc(1)]), 'trailing bytes after final section'],
    [Buffer.from('CVMA\x01\x00', 'latin1'), 'bad magic'],
    [wide, 'id-space mismatch \u2014 rebuild required'],
  ];
  for (const [bytes, text] of refused)
    throwsWith(() => again.loadVerbMembership(bytes), 'GenericFailure', `loadVerbMembership: ${text}`);
  assert.throws(() => again.loadVerbMembership('CVMB'), { code: 'InvalidArg' });
  assert.deepEqual(answers(again), before);
  assert.deepEqual(again.shadowStats(), shadow);

  // A U64 index refuses the U32 blob, and takes its own.
  const wideIndex = new Graph({ verbIdSpace: 'U64' });
  throwsWith(() => wideIndex.loadVerbMembership(blob), 'GenericFailure',
    'loadVerbMembership: id-space mismatch \u2014 rebuild required');
  wideIndex.addVerbWithEndpointsByIndex(uuid(0), 1n, 2n, 3, 's', 0n);
  const fresh = new Graph({ verbIdSpace: 'U64' });
  fresh.loadVerbMembership(wideIndex.serializeVerbMembership());
  assert.deepEqual([fresh.verbIdCount(), fresh.getRelationshipSubtypeCount(3, 's')], [1, 1n]);
});

test('a directory of one verb-id width refuses the other', (t) => {
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  new Graph({ persistenceDir: dir }).addVerbWithEndpoints(uuid(1), 1n, 2n, 'x', '', 0n);
  global.gc?.();
  throwsWith(() => new Graph({ persistenceDir: dir, verbIdSpace: 'U64' }), 'GenericFailure',
    `NativeGraphAdjacencyIndex: open verb-ID namespace at ${dir}: VerbIdNamespace: IdSpace mismatch \u2014 ` +
    'on disk = U32, requested = U64; this directory was created with a different verb-id width and ' +
    'cannot be reopened under the new one (run the offline migrator)');
});

test('a failed endpoints store leaves the namespace to a later construction', (t) => {
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // Made in another process, so that no open store of this one is shared.
  execFileSync(process.execPath, ['-e', `
    const { engine } = require(${JSON.stringify(path.join(__dirname, 'support', 'load'))});
    new engine.NativeGraphAdjacencyIndex({ persistenceDir: process.argv[1] })
      .addVerbWithEndpoints(${JSON.stringify(uuid(1))}, 1n, 2n, 'x', '', 0n);`, dir]);
  const store = path.join(dir, 'verb-endpoints');
  fs.rmSync(store, { recursive: true });
  fs.writeFileSync(store, 'not a directory');
  assert.throws(() => new Graph({ persistenceDir: dir }),
    { code: 'GenericFailure', message: new RegExp(`^NativeGraphAdjacencyIndex: open verb-endpoints store at ${store}: `) });
  assert.ok(fs.existsSync(path.join(dir, 'verb-uuid-to-int.mkv')));
  fs.rmSync(store);
  const again = new Graph({ persistenceDir: dir });
  assert.deepEqual(again.verbIntsToUuids([0n]), [uuid(1)]);
  assert.equal(again.addVerbWithEndpoints(uuid(1), 1n, 2n, 'x', '', 0n).verbInt, 0n);
  assert.equal(again.verbEndpointsCount(), 1n);  // the removed store started empty
});
