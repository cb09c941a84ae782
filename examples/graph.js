'use strict';
// NativeGraphAdjacencyIndex: typed relationships between entity ints, their
// walks, and how a host persists the trees and the verb membership.
// `node examples/graph.js`
const fs = require('node:fs');
const path = require('node:path');
const tavrin = require('tavrin');

async function main(dir) {
  const ids = { ada: 1n, grace: 2n, edsger: 3n, notes: 100n };
  const verb = (n) => `0b9e6a10-7c2d-4e5f-9a1b-${n.toString(16).padStart(12, '0')}`;
  const graph = new tavrin.NativeGraphAdjacencyIndex({ persistenceDir: path.join(dir, 'graph'), memTableThreshold: 4 });
  graph.addVerbWithEndpoints(verb(0), ids.ada, ids.notes, 'creates', 'author', 1n);  // generation 1n
  graph.addVerbWithEndpoints(verb(1), ids.ada, ids.grace, 'relatedTo', 'colleague', 1n);
  graph.addVerbWithEndpoints(verb(2), ids.grace, ids.edsger, 'relatedTo', 'colleague', 1n);
  Object.assign(ids, { compiler: 101n, letter: 102n });
  const name = Object.fromEntries(Object.entries(ids).map(([k, v]) => [v, k]));
  console.log('out of ada:', graph.getNeighbors(ids.ada, 'out'), '; counts', graph.getAllRelationshipCountsJson());
  const u64s = (b) => Array.from({ length: b.length / 8 }, (_, i) => b.readBigUInt64LE(8 * i));
  const walk = graph.traverse([ids.ada], { direction: 'out', depth: 2 });  // ints in u64 Buffers
  console.log('two hops:', u64s(walk.nodes), 'at depths', [...walk.nodeDepth]);
  console.log('ada to edsger, cost', graph.shortestPath(ids.ada, ids.edsger, {}).cost);

  const more = [
    ['grace', 'compiler', 'creates', 'author'], ['edsger', 'letter', 'creates', 'author'],
    ['edsger', 'compiler', 'references', ''], ['grace', 'notes', 'references', ''],
  ];
  let flushDue = false;
  more.forEach(([from, to, type, subtype], n) => {
    const r = graph.addVerbWithEndpoints(verb(3 + n), ids[from], ids[to], type, subtype, 1n);
    flushDue ||= r.needsFlushSource;
  });
  console.log(`${3 + more.length} relationships: size ${graph.size()}, verbs ${graph.verbIdCount()}, a flush due: ${flushDue}`);
  const e = graph.getVerbEndpoints(verb(5));
  console.log(`verb 5: ${name[e.sourceInt]} -> ${name[e.targetInt]} (${tavrin.graphVerbFromIndex(e.verbType)})`);

  // The host persists the trees: flush each to bytes, store the file, swap
  // the in-memory table for a mapping of it, keep the manifest.
  const manifests = {};
  for (const tree of graph.treeNames()) {
    const f = graph.flushTreeToBinary(tree);
    const file = path.join(dir, 'graph', `${tree}-${f.sstableId}.bssu`);
    fs.writeFileSync(file, f.data);
    graph.registerMmapSstable(tree, f.sstableId, f.level, file);
    manifests[tree] = { json: graph.getManifestJson(tree), file, id: f.sstableId };
    console.log(`  ${tree.padEnd(12)} ${f.entryCount} keys, ${f.valueCount} values -> ${f.data.length} bytes`);
  }
  graph.removeVerbByIdOnly(verb(6), 2n);
  // The host keeps the membership too (which verbs count): a "CVMB" blob.
  const membershipFile = path.join(dir, 'graph', 'membership.cvmb');
  fs.writeFileSync(membershipFile, graph.serializeVerbMembership());
  const answers = (g) => `${g.verbIdCount()} verbs, from grace [${g.getVerbIdsBySource(ids.grace).join(', ')}]`;
  const saved = answers(graph);

  // Reopen over the same directory: the verb ints and endpoints are there;
  // the trees and the membership come back from what the host kept.
  const reopened = new tavrin.NativeGraphAdjacencyIndex({ persistenceDir: path.join(dir, 'graph') });
  for (const [tree, m] of Object.entries(manifests)) {
    reopened.loadManifestJson(tree, m.json);
    reopened.loadSstableFromFile(tree, m.id, 0, m.file);
  }
  reopened.loadVerbMembership(fs.readFileSync(membershipFile));
  console.log(`saved: ${saved}; restored: ${answers(reopened)}; healthy ${reopened.isHealthy()}`);
  const back = reopened.getVerbEndpointsAtGeneration(verb(0), 2n ** 64n - 1n);
  console.log(`verb 0 is still ${name[back.sourceInt]} -> ${name[back.targetInt]}; ` +
    `verb ints kept: ${reopened.verbIntsToUuids([0n, 6n]).every((u, i) => u === verb(i * 6))}`);
}

module.exports = main;
if (require.main === module) require('./run')(main);
