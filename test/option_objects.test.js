'use strict';
// Options objects given as undefined or null: every class and function that
// reads one fails at its first field with the read's code (ObjectExpected)
// and the " on Type.field" suffix, never with a host TypeError that carries
// no code. Nested objects add their own suffix.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const {
  NativeGraphAdjacencyIndex: Graph, NativeBinaryIdMapper, NativeDiskAnn, NativeJobRuntime, NativeLsmEngine,
  opaqueIdSetFromInts, lsmFormatEncodeHeader, lsmFormatEncodeDirectoryEntry, lsmFormatBuildSstable,
} = engine;

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-options-'));
test.after(() => fs.rmSync(root, { recursive: true, force: true }));

const unread = (type, field) => `Failed to get property with field \`${field}\` on ${type}.${field}`;

test('an absent options object fails at its first field, for every reader', () => {
  const g = new Graph({});
  const ids = opaqueIdSetFromInts([1n], 'u32');
  const runtime = new NativeJobRuntime(fs.mkdtempSync(path.join(root, 'jobs-')));
  const vectors = Buffer.alloc(4 * 4 * 4);
  // [name, call with the options object, type, first field]
  const readers = [
    ['new NativeGraphAdjacencyIndex', (o) => new Graph(o), 'GraphAdjacencyConfig', 'memTableThreshold'],
    ['traverse', (o) => g.traverse([1n], o), 'TraverseOptions', 'direction'],
    ['traverseFromOpaqueIdSet', (o) => g.traverseFromOpaqueIdSet(ids, o), 'TraverseOptions', 'direction'],
    ['shortestPath', (o) => g.shortestPath(1n, 2n, o), 'NativeShortestPathOptions', 'direction'],
    ['neighborhoodSample', (o) => g.neighborhoodSample([1n], undefined, o), 'NativeNeighborhoodSampleOptions', 'direction'],
    ['graphCursorOpen', (o) => g.graphCursorOpen(o), 'GraphCursorOpenOptions', 'direction'],
    ['pageRank', (o) => g.pageRank(o), 'NativePageRankOptions', 'damping'],
    ['topByDegree', (o) => g.topByDegree(o), 'NativeTopByDegreeOptions', 'direction'],
    ['connectedComponents', (o) => g.connectedComponents(o), 'NativeComponentsOptions', 'mode'],
    ['NativeBinaryIdMapper.create', (o) => NativeBinaryIdMapper.create(o), 'BinaryIdMapperConfig', 'uuidToIntPath'],
    ['NativeBinaryIdMapper.openExisting', (o) => NativeBinaryIdMapper.openExisting(o), 'BinaryIdMapperConfig', 'uuidToIntPath'],
    ['NativeDiskAnn.rebuildFromExisting', (o) => NativeDiskAnn.rebuildFromExisting(o),
      'DiskAnnRebuildFromExistingParams', 'existingPath'],
    ['NativeDiskAnn.rebuildFromExistingAsync', (o) => NativeDiskAnn.rebuildFromExistingAsync(o),
      'DiskAnnRebuildFromExistingParams', 'existingPath'],
    ['registerHostJob', (o) => runtime.registerHostJob(o), 'NativeJobSpecJs', 'name'],
    ['lsmFormatEncodeHeader', (o) => lsmFormatEncodeHeader(o), 'LsmHeaderJson', 'idSpace'],
    ['lsmFormatEncodeDirectoryEntry', (o) => lsmFormatEncodeDirectoryEntry(o), 'LsmDirectoryEntryJson', 'fieldLen'],
    ['lsmFormatBuildSstable', (o) => lsmFormatBuildSstable(o), 'LsmSstableBuildSpec', 'idSpace'],
  ];
  for (const [name, call, type, field] of readers) {
    for (const absent of [undefined, null]) {
      assert.doesNotThrow(() => throwsWith(() => call(absent), 'ObjectExpected', unread(type, field)),
        `${name}(${absent})`);
    }
  }
  assert.equal(fs.readdirSync(root).length, 1, 'nothing but the job runtime root was made');

  // A nested object or an element of an array of objects: the outer suffix
  // follows the inner one.
  const nested = [
    [() => NativeDiskAnn.build(vectors, 4, path.join(root, 'n.dkan'), { vamana: null }),
      `${unread('DiskAnnVamanaConfig', 'maxDegree')} on DiskAnnConfig.vamana`],
    [() => NativeDiskAnn.build(vectors, 4, path.join(root, 'n.dkan'), { pq: undefined, adjacency: null }),
      `${unread('DiskAnnAdjacencyBackend', 'kind')} on DiskAnnConfig.adjacency`],
    [() => lsmFormatBuildSstable({ idSpace: 'u32', entries: [null] }),
      `${unread('LsmSstableBuildEntry', 'field')} on LsmSstableBuildSpec.entries`],
  ];
  for (const [call, message] of nested) throwsWith(call, 'ObjectExpected', message);
  assert.equal(fs.existsSync(path.join(root, 'n.dkan')), false);
});

test('where the whole object is optional, undefined and null still give the defaults', () => {
  // The build configuration and the LSM engine options.
  const dir = fs.mkdtempSync(path.join(root, 'optional-'));
  const vectors = Buffer.from(new Float32Array(Array.from({ length: 4 * 300 }, (_, i) => Math.sin(i))).buffer);
  for (const absent of [undefined, null]) {
    const index = NativeDiskAnn.build(vectors, 4, path.join(dir, `b-${absent}.dkan`), absent);
    assert.equal(index.size(), 300);
    assert.equal(new NativeLsmEngine(absent).currentEpoch(), 1n);
  }
});
