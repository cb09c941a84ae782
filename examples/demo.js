'use strict';
// A short tour of what the engine does so far. Run with `npm run demo`.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const engine = require('..');

const heading = (text) => console.log(`\n== ${text}`);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-demo-'));

async function main() {
  heading('The module');
  const keys = Object.keys(engine);
  console.log('functions:', keys.filter((k) => typeof engine[k] === 'function' && !/^[A-Z]/.test(k)).join(', '));
  console.log('classes:  ', keys.filter((k) => /^[A-Z]/.test(k)).join(', '));
  const limits = engine.raiseOpenFileLimit();
  console.log(`open files: soft ${limits.softAfter} / hard ${limits.hard}; max memory maps ${limits.vmMaxMapCount}`);

  heading('Opaque id sets: entity ints in a compact buffer JavaScript never reads');
  const set = engine.opaqueIdSetFromInts([7n, 3n, 2n ** 32n + 1n, 3n], 'U64');
  console.log(`4 ints (one repeated) -> ${set.length} bytes, magic "${set.subarray(0, 4)}"`);
  console.log('back:', engine.opaqueIdSetToInts(set).join(', '));
  try {
    engine.opaqueIdSetFromInts([2n ** 32n], 'U32');
  } catch (e) {
    console.log(`refused (${e.code}): ${e.message.slice(0, 80)}...`);
  }

  heading('NativeEntityIdMapper: UUIDs to dense ints, in memory');
  const mapper = new engine.NativeEntityIdMapper('u32');
  const people = ['ada', 'grace', 'edsger'].map((name) => `${name}-0000-0000-0000-000000000000`);
  console.log('mint:', people.map((u) => `${u.split('-')[0]}=${mapper.getOrAssign(u)}`).join(' '));
  const batch = mapper.mapperGetIntBatch([people[1], 'unknown', people[0]], false);
  console.log(`batch lookup: resolved ${batch.resolved}, absent ${batch.absent}, found bytes [${[...batch.found]}]`);
  const json = mapper.saveToJson();
  console.log(`saved as ${json.length} bytes of JSON; reloads into a fresh mapper:`,
    (() => { const m = new engine.NativeEntityIdMapper(); m.loadFromJson(json); return m.getInt(people[2]); })());
  const wide = new engine.NativeEntityIdMapper('u64');
  try {
    wide.getOrAssign(people[0]);
  } catch (e) {
    console.log(`U64 mapper refuses number forms: ${e.message.split(' — ')[0]} ...; getOrAssignBig -> ${wide.getOrAssignBig(people[0])}n`);
  }

  heading('NativeBinaryIdMapper: UUIDs to ints, durably');
  {
    const config = { uuidToIntPath: path.join(work, 'u2i'), intToUuidPath: path.join(work, 'i2u'), idSpace: 'u32' };
    const uuid = (n) => Buffer.from(`6f1c2a40d9e34c1b8a77${n.toString(16).padStart(12, '0')}`, 'hex');
    const durable = engine.NativeBinaryIdMapper.create(config);
    durable.setLogDurability('deferred');  // group the syncs: one flush below makes them durable
    for (let n = 0; n < 10000; n++) durable.getOrAssign(uuid(n));
    durable.remove(uuid(5));
    durable.flush();
    console.log(`minted 10000, removed one: size ${durable.size()}, next int ${durable.nextInt()}`);
    const pin = durable.pin(durable.currentGeneration());
    let rows = await durable.maintain(1000, true);
    console.log('maintain while pinned:', rows.map((r) => `${r.store} ${r.outcome}`).join(', '));
    pin.release();
    rows = await durable.maintain(1000, true);
    console.log('maintain after release:', rows.map((r) => `${r.store} ${r.outcome} ${r.beforeBytes}->${r.afterBytes} bytes`).join(', '));
    const reopened = engine.NativeBinaryIdMapper.openExisting(config);
    const same = [0, 42, 9999].every((n) => reopened.getInt(uuid(n)) === n);
    console.log(`reopened: size ${reopened.size()}, the same ints: ${same}, removed one gone: ${reopened.getInt(uuid(5)) === null}`);
    const it = reopened.iterator();
    console.log('first live ints:', it.nextBatch(4).join(', '));
  }

  heading('NativeGraphAdjacencyIndex: people, documents and how they relate, persisted');
  {
    const dir = path.join(work, 'graph');
    const ids = { ada: 1n, grace: 2n, edsger: 3n, notes: 100n, compiler: 101n, letter: 102n };
    const name = Object.fromEntries(Object.entries(ids).map(([k, v]) => [v, k]));
    const verb = (n) => `0b9e6a10-7c2d-4e5f-9a1b-${n.toString(16).padStart(12, '0')}`;
    const relations = [
      ['ada', 'notes', 'creates', 'author'], ['grace', 'compiler', 'creates', 'author'],
      ['edsger', 'letter', 'creates', 'author'], ['edsger', 'compiler', 'references', ''],
      ['grace', 'notes', 'references', ''], ['ada', 'grace', 'relatedTo', 'colleague'],
      ['grace', 'edsger', 'relatedTo', 'colleague'],
    ];
    const graph = new engine.NativeGraphAdjacencyIndex({ persistenceDir: dir, memTableThreshold: 4 });
    let flushDue = false;
    relations.forEach(([from, to, type, subtype], n) => {
      const r = graph.addVerbWithEndpoints(verb(n), ids[from], ids[to], type, subtype, 1n);
      flushDue ||= r.needsFlushSource;
    });
    console.log(`${relations.length} relationships: size ${graph.size()}, verbs ${graph.verbIdCount()}, ` +
      `generation ${graph.currentGeneration()}, a flush due: ${flushDue}`);
    const e = graph.getVerbEndpoints(verb(3));
    console.log(`verb 3: ${name[e.sourceInt]} -> ${name[e.targetInt]} (${engine.graphVerbFromIndex(e.verbType)})`);
    // The host persists the trees: flush each to bytes, store the file,
    // swap the in-memory table for a mapping of it, keep the manifest.
    const manifests = {};
    for (const tree of graph.treeNames()) {
      const f = graph.flushTreeToBinary(tree);
      const file = path.join(dir, `${tree}-${f.sstableId}.bssu`);
      fs.writeFileSync(file, f.data);
      graph.registerMmapSstable(tree, f.sstableId, f.level, file);
      manifests[tree] = { json: graph.getManifestJson(tree), file, id: f.sstableId };
      console.log(`  ${tree.padEnd(12)} ${f.entryCount} keys, ${f.valueCount} values -> ${f.data.length} bytes`);
    }
    graph.removeVerbByIdOnly(verb(4), 2n);
    console.log(`removed verb 4: ${graph.verbIdCount()} verbs tracked, its endpoints now`,
      graph.getVerbEndpoints(verb(4)));

    const reopened = new engine.NativeGraphAdjacencyIndex({ persistenceDir: dir });
    for (const [tree, m] of Object.entries(manifests)) {
      reopened.loadManifestJson(tree, m.json);
      reopened.loadSstableFromFile(tree, m.id, 0, m.file);
    }
    const back = reopened.getVerbEndpointsAtGeneration(verb(0), 2n ** 64n - 1n);
    console.log(`reopened: healthy ${reopened.isHealthy()}, size ${reopened.size()}, ` +
      `${reopened.verbEndpointsCount()} endpoint records; verb 0 is still ${name[back.sourceInt]} -> ${name[back.targetInt]}; ` +
      `verb ints kept: ${reopened.verbIntsToUuids([0n, 6n]).every((u, i) => u === verb(i * 6))}`);
  }

  heading('Metadata index: value texts, words and field statistics');
  {
    for (const value of ['"2024-01-15T10:30:45Z"', '1705314645000', '"  ΟΔΟΣ Σ  "', '[1,"A",true,null]', '{"b":1,"a":2}'])
      console.log(`value ${value} -> ${JSON.stringify(engine.parityNormalizeValue(value))}`);
    const words = engine.parityTokenize('Hello, hello WORLD a b_c 42 Straße');
    console.log('words:', words.map((w) => `${w}#${engine.parityHashWord(w)}`).join(' '));
    const index = new engine.NativeMetadataIndex('{"timestampPrecisionMs":60000}', 'u32');
    index.loadFieldIndex('price', '{"lastUpdated":1,"values":{"\\u000bn10":2,"\\u000bn9":1,"\\u000bs10":1}}');
    console.log(`filter values of price: ${index.getFilterValues('price').join(', ')}; stats ${index.getStats()}`);
  }

  heading('Metadata index: indexing entities, updates in one commit, removal');
  {
    const index = new engine.NativeMetadataIndex();
    const ids = engine.NativeBinaryIdMapper.create(
      { uuidToIntPath: path.join(work, 'mi-u2i'), intToUuidPath: path.join(work, 'mi-i2u'), idSpace: 'u32' });
    ids.setLogDurability('deferred');
    index.setIdMapper(ids);
    const uuid = (n) => `0e5b7c1a-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;
    const colors = ['red', 'green', 'blue'];
    const summaries = new Map();
    for (let n = 0; n < 300; n++) {
      const doc = { id: uuid(n), noun: n % 10 ? 'person' : 'place', name: `Entity ${n}`, color: colors[n % 3],
        tags: n % 2 ? ['even', 'odd'] : ['even'] };
      const summary = index.addToIndex(uuid(n), JSON.stringify(doc), 1n);
      summaries.set(summary, (summaries.get(summary) || 0) + 1);
    }
    console.log('300 entities indexed; their dirty summaries:');
    for (const [summary, count] of summaries) console.log(`  ${String(count).padStart(3)} x ${summary}`);
    const n7 = index.uuidToInt(uuid(7));
    index.removeFromIndex(uuid(7), undefined, 2n);
    const update = index.addToIndex(uuid(7), JSON.stringify({ id: uuid(7), noun: 'person', color: 'violet' }), 2n);
    console.log(`update of entity 7 in commit 2 (remove, then add): int ${n7} -> ${index.uuidToInt(uuid(7))}; ${update}`);
    console.log(`entity 7 color values: ${index.getEntityFieldValues(uuid(7), 'color')}; fields of a verb:`,
      index.extractFieldNames('{"verb":"likes","type":"rel","sourceId":"a","targetId":"b"}').join(', '));
    console.log(`removal: ${index.removeFromIndex(uuid(8))}; stats ${index.getStats()}`);
    const short = (ids) => `${ids.length} [${ids.slice(0, 4).map((u) => u.slice(-3)).join(' ')}${ids.length > 4 ? ' ...' : ''}]`;
    for (const filter of [{ color: 'Red' }, { color: 'red', 'system.type': 'place' }, { tags: { hasAll: ['even', 'odd'] }, color: { ne: 'blue' } },
      { anyOf: [{ color: 'violet' }, { 'system.type': 'place' }], tags: { noneOf: ['odd'] } }])
      console.log(`filter ${JSON.stringify(filter)}: ${short(index.getIdsForFilter(JSON.stringify(filter)))}`);
    console.log(`page 2 of 5 of color red: ${short(index.getIdsForFilter('{"color":"red"}', null, 5, 5))}; ` +
      `${index.filterIdsResolved()} result ints resolved so far`);
    console.log(`getIdsCount(color, red) ${index.getIdsCount('color', 'red')}, places ${index.getEntityCountByType('Place')}, ` +
      `entities ${index.getTotalEntityCount()}`);
    const hits = JSON.parse(index.getIdsForTextQuery('entity 42 violet'));
    console.log(`text "entity 42 violet": ${hits.length} hits, best ${hits.slice(0, 2).map((h) => `${h.id.slice(-3)}x${h.matchCount}`).join(', ')}`);
    try {
      index.getIdsForFilter('{"name":{"startsWith":"Ent"}}');
    } catch (e) {
      console.log(`refused: ${e.message.slice(0, 90)}...`);
    }
    try {
      index.addToIndex(uuid(9), '{"metadata":{"system.id":"forged"}}');
    } catch (e) {
      console.log(`refused: ${e.message.slice(0, 90)}...`);
    }
  }

  heading('NativeAggregationEngine: roll-ups over the same entities, kept current and queried');
  {
    const aggregates = new engine.NativeAggregationEngine();
    const uuid = (n) => `0e5b7c1a-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;
    const colors = ['red', 'green', 'blue'];
    const entityOf = (n, color = colors[n % 3]) => ({
      id: uuid(n), noun: n % 10 ? 'person' : 'place', name: `Entity ${n}`, color,
      tags: n % 2 ? ['even', 'odd'] : ['even'], createdAt: Date.UTC(2024, 0, 1) + n * 3600000, score: n % 17,
    });
    const entities = Array.from({ length: 300 }, (_, n) => entityOf(n));

    // People per color and day: a count, an average and a percentile of their scores.
    const byColor = {
      name: 'byColor',
      groupBy: ['color', { field: 'system.createdAt', window: 'day' }],
      metrics: {
        people: { op: 'count' },
        avgScore: { op: 'avg', field: 'score' },
        p90: { op: 'percentile', field: 'score', p: 0.9 },
      },
      source: { type: 'person' },
    };
    const groups = JSON.parse(aggregates.rebuildAggregate(JSON.stringify(byColor), JSON.stringify(entities)));
    console.log(`rebuilt from ${entities.length} entities: ${groups.length} groups, e.g.`, JSON.stringify(groups[0].groupKey));

    // Keep it current one change at a time; each call returns the groups it touched.
    const touched = (changes) => JSON.parse(changes).map((g) =>
      `${g.groupKey.color}/${g.groupKey['system.createdAt']} people=${g.metrics.people.count}`).join(', ');
    console.log('add entity 300:', touched(aggregates.incrementalUpdate('byColor', entityOf(300), 'add')));
    console.log('entity 7 turns violet:',
      touched(aggregates.incrementalUpdate('byColor', entityOf(7, 'violet'), 'update', entities[7])));

    // Ask for the three color-days with the best average score among groups of 5 people or more.
    const top = JSON.parse(aggregates.queryAggregate('[]', JSON.stringify({
      name: 'byColor', having: { people: { gte: 5 } }, orderBy: 'avgScore', order: 'desc', limit: 3,
    })));
    for (const row of top)
      console.log(`  ${row.groupKey.color} ${row.groupKey['system.createdAt']}: ${row.count} people, ` +
        `avg ${row.metrics.avgScore.toFixed(2)}, p90 ${row.metrics.p90}`);

    // Unnested arrays: one group per tag; computeGroupKey shows an entity's key.
    aggregates.defineAggregate(JSON.stringify({
      name: 'byTag', groupBy: [{ field: 'tags', unnest: true }], metrics: { n: { op: 'count' } },
    }));
    for (const e of entities) aggregates.incrementalUpdate('byTag', e, 'add');
    const tags = JSON.parse(aggregates.queryAggregate('[]', '{"name":"byTag","orderBy":"tags"}'));
    console.log('by tag:', tags.map((r) => `${r.groupKey.tags}=${r.count}`).join(' '),
      '; key of entity 3:', aggregates.computeGroupKey(entities[3], '[{"field":"tags","unnest":true}]'));

    // The whole state as one JSON envelope, restored into a fresh engine.
    aggregates.setSourceGeneration(2n);
    const envelope = aggregates.serializeState();
    const restored = new engine.NativeAggregationEngine();
    restored.defineAggregate(JSON.stringify(byColor));
    const report = JSON.parse(restored.restoreStateReported(envelope));
    console.log(`state envelope: ${envelope.length} bytes; restored ${report.restored.join(', ')} (${report.format}), ` +
      `watermark ${restored.watermark()}n; stats ${restored.stats}`);
    try {
      restored.restoreState(envelope.replace('"_fmt":1', '"_fmt":2'));
    } catch (e) {
      console.log(`refused: ${e.message.slice(0, 80)}...`);
    }
  }

  heading('NativeGenerationLogFactSource: replaying a generation log');
  let probes = null;
  try {
    probes = require('../build/tavrin_test.node');  // only to write sample segments
  } catch {
    console.log('(the test module is not built; skipping)');
  }
  if (probes) {
    const segments = probes.probeWriteFactLog(fs.mkdtempSync(path.join(work, 'log-')), { mixed: true });
    const source = engine.NativeGenerationLogFactSource.open(segments);
    let rows = 0;
    const ops = {};
    for (;;) {
      const page = source.nextBatch(64);
      rows += page.length;
      for (const row of page) ops[row.op] = (ops[row.op] || 0) + 1;
      if (page.length < 64) break;
    }
    console.log(`${segments.length} segments -> ${rows} entity operations`, ops);
    source.factsFrom(10n, 12n);
    console.log('generations 10..12:', source.nextBatch(10).map((r) => `${r.generation}:${r.op}`).join(' '));
  }

  heading('NativeVectorTombstoneLog: vector deletions, durably, until consumed');
  {
    const file = path.join(work, 'vector-tombstones.log');
    const log = engine.NativeVectorTombstoneLog.open(file);
    for (const n of [4n, 8n, 15n, 16n]) log.appendDelete(n, 7n);
    log.appendResurrect(8n, 8n);
    console.log(`epoch ${log.currentEpoch()}: deleted [${log.deletedInts()}] (8 came back)`);
    console.log(`consumed through epoch 2: ${log.commitThrough(2n)} records rotated into a fresh file, flushed ${log.flushedEpoch()}`);
    try {
      engine.NativeVectorTombstoneLog.open(file);
    } catch (e) {
      console.log(`a second instance is refused: ${e.message.split(': ').slice(1).join(': ')}`);
    }
    console.log('trim:', log.trimLog().map((r) => `${r.arena} ${r.beforeBytes}->${r.afterBytes}`).join(', '));
    console.log('retained:', log.retainedRecords().map((r) => `${r.epoch}:${r.kind ? 'resurrect' : 'delete'} ${r.entityInt}`).join(', '));
  }

  heading('NativeLsmEngine: postings written, flushed to a table, registered, read after reopening');
  {
    const dir = path.join(work, 'lsm');
    // The first life of the engine runs in a child process that exits, so
    // that the second open below is a real reopen from the files.
    const firstLife = `
      const { NativeLsmEngine } = require(${JSON.stringify(path.resolve(__dirname, '..'))});
      const dir = ${JSON.stringify(dir)};
      const lsm = NativeLsmEngine.openWithDir(dir);
      lsm.insert('city', 'paris', 1); lsm.insert('city', 'paris', 4); lsm.insert('city', 'rome', 2);
      lsm.insertBig('age', '42', 3n);
      lsm.flushAsync(dir + '/tables/t1.sst').then((t) => {
        lsm.registerSstablePath(t.path);
        const manifest = { version: 2, sstables: [JSON.parse(t.manifestEntryJson)], last_durable_epoch: Number(t.lastDurableEpoch) };
        require('node:fs').writeFileSync(dir + '/manifest.json', JSON.stringify(manifest));
        lsm.commitFlushThrough(t.lastDurableEpoch);
        lsm.delete('city', 'paris', 4);  // after the flush: only in the log
        console.log('  first life: ' + t.entryCount + ' keys flushed to ' + require('node:path').basename(t.path) +
          ' (' + t.byteSize + ' bytes, epochs through ' + t.lastDurableEpoch + '), one delete left in the log');
      });`;
    process.stdout.write(require('node:child_process').execFileSync(process.execPath, ['-e', firstLife]));
    const manifestJson = fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8');
    const lsm = engine.NativeLsmEngine.openWithDir(dir, manifestJson);
    const table = JSON.parse(manifestJson).sstables[0];
    lsm.registerSstablePathDeferred(path.join(dir, 'tables', 't1.sst'), BigInt(table.byte_size), table.sha256, 'demo', 'reopen');
    console.log(`reopened: epoch ${lsm.currentEpoch()}, replay ${lsm.replayStatsJson()}`);
    // A small U32 list is one array container: 16 bytes of headers, then u16s.
    const ints = (buffer) => [...buffer.subarray(16)].filter((_, i) => i % 2 === 0).map((lo, i) => lo | (buffer[17 + 2 * i] << 8));
    for (const [field, value] of [['city', 'paris'], ['city', 'rome'], ['age', '42']]) {
      const list = lsm.readPostingListFromPaths(field, value, [path.join(dir, 'tables', 't1.sst')]);
      console.log(`  ${field}=${value}: [${ints(list)}]`);
    }
    console.log(`  live tables ${lsm.liveSstableCount()}, memtable keys ${lsm.memtableEntryCount()}, body bytes hashed ${lsm.lsmBodyHashedBytes()}`);
  }

  heading('NativeDiskAnn: a vector index over generated vectors, built and searched');
  {
    const dim = 32;
    const n = 2000;
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32) * 2 - 1;
    const vectors = new Float32Array(n * dim).map(random);
    const file = path.join(work, 'vectors.dkan');
    const pq = { m: 8, ksub: 64, iterations: 8, trainingSample: 0 };
    let t = process.hrtime.bigint();
    const index = engine.NativeDiskAnn.build(Buffer.from(vectors.buffer), dim, file, { pq, mode: 'hybrid' });
    const buildMs = Number(process.hrtime.bigint() - t) / 1e6;
    const h = index.header();
    console.log(`built ${h.nodeCount} x ${h.dim} in ${buildMs.toFixed(0)} ms: PQ ${h.pqM}x${h.pqKsub}, degree <= ${h.maxDegree}, repair`, index.lastRepairOutcome());
    const queries = 100;
    let found = 0;
    t = process.hrtime.bigint();
    for (let q = 0; q < queries; q++) {
      const query = Array.from(vectors.subarray(q * dim, (q + 1) * dim), (v) => v + 0.01);
      const truth = new Set(index.searchExact(query, 10).map((hit) => hit.slot));
      found += index.search(query, 10, 64).filter((hit) => truth.has(hit.slot)).length;
    }
    const perQueryUs = Number(process.hrtime.bigint() - t) / 1e3 / queries;
    console.log(`recall@10 over ${queries} queries: ${(found / (queries * 10)).toFixed(3)} (walk + exact scan ${perQueryUs.toFixed(0)} us per query)`);
    const [best] = index.search(Array.from(vectors.subarray(5 * dim, 6 * dim)), 1);
    console.log('the nearest to vector 5:', best);
    const c = index.walkCounters();
    console.log(`counters: ${c.walks} walks, ${c.scans} scans, ${c.expansions} rows read, ${c.reranked} re-scored`);
    const opened = engine.NativeDiskAnn.openExisting(file, 'on-disk');
    console.log(`reopened on-disk: ${opened.size()} vectors, slot maps attached: ${opened.slotmapReady()}, ids for slots [3, 7]: [${opened.slotIdsForSlots([3, 7])}]`);
    try {
      opened.foldRetainedSlots([]);
    } catch (e) {
      console.log(`fold refused without a slot map: ${e.message.split(' \u2014 ')[0]}`);
    }
  }

  heading('NativeEmbeddingEngine: texts to vectors, searched with NativeDiskAnn');
  {
    // No trained weights ship here: the test module's seeded generator makes
    // a small BERT model with random weights, so the vectors are consistent
    // (the same text, the same vector) but carry no meaning.
    const { generateEmbeddingModel } = require('../build/tavrin_test.node');
    const model = generateEmbeddingModel({ layers: 2, heads: 6, seed: 11 });
    const files = {};
    for (const [name, bytes] of [['model.safetensors', model.weights], ['tokenizer.json', model.tokenizer], ['config.json', model.config]]) {
      files[name] = path.join(work, name);
      fs.writeFileSync(files[name], bytes);
    }
    const embedder = new engine.NativeEmbeddingEngine();
    embedder.loadFromPaths(files['model.safetensors'], files['tokenizer.json'], files['config.json']);
    console.log('device:', engine.getDeviceInfo(), '; weights', embedder.weightsSource(), `; ${embedder.dimension()} numbers, ${embedder.maxSequenceLength()} tokens at most`);
    const texts = [
      'the quick brown fox', 'a lazy dog by the river', 'graph database engine', 'vector search index',
      'the city at night', 'green tree and blue water', 'a book of stories', 'music and light',
      'red stone on the mountain', 'people of the year', 'small fast store', 'the large slow model',
    ];
    const vectors = await embedder.embedBatchAsync(texts);
    const flat = new Float32Array(vectors.flat());
    const file = path.join(work, 'texts.dkan');
    const index = engine.NativeDiskAnn.build(Buffer.from(flat.buffer), 384, file, { pq: { m: 8, ksub: 4, iterations: 4, trainingSample: 0 } });
    for (const query of ['the quick brown fox', 'vector search index']) {
      const hits = index.search(embedder.embed(query), 3);
      console.log(`"${query}" ->`, hits.map((hit) => `${texts[hit.slot]} (${hit.distance.toFixed(3)})`).join('; '));
    }
    const stats = embedder.getStats();
    console.log(`embedded ${stats.embedCount} texts, ${stats.avgProcessingTimeMs.toFixed(2)} ms each on average`);
  }

  heading('NativeJobRuntime: host jobs run by the runtime, done by JavaScript');
  {
    const root = path.join(work, 'jobs-root');
    const total = 3000;
    const unit = () => { const until = performance.now() + 0.05; while (performance.now() < until); };
    // Runs `reindex` on `runtime` until `stopAt` units, slice by slice; resolves
    // with the number of slices once it stopped or finished.
    const host = (runtime, stopAt) => new Promise((resolve) => {
      runtime.setNotifier(() => {  // carries nothing: drain events, take claims
        for (const e of runtime.drainEvents())
          console.log(`  [${e.kind}${e.fault ? ', fault' : ''}] ${e.detail}`);
        for (let claim; (claim = runtime.tryClaimHostJob()) !== null;) {
          let done = claim.resumeProcessed;
          let slices = 0;
          if (claim.resumed) console.log(`  claim: resumes at cursor ${claim.resumeCursor}, ${done} units done`);
          setImmediate(function slice() {
            slices++;
            do { unit(); done++; } while (done < stopAt && !runtime.hostYieldCheck(claim.job));
            runtime.hostProgress(claim.job, claim.runToken, `row-${done}`, done, total, done === stopAt);
            if (done < stopAt) return setImmediate(slice);
            if (done === total) runtime.hostFinish(claim.job, claim.runToken);
            resolve(slices);
          });
        }
      });
    });

    const first = new engine.NativeJobRuntime(root, 2);
    first.registerHostJob({ name: 'reindex', installmentMs: 50 });
    first.schedule('reindex');
    const keepAlive = first.settle(1000);  // the notifier never keeps the process alive
    console.log(`first open: ${await host(first, 1200)} slices of 50 ms, then the process "stops" at 1200/${total}`);
    console.log('  busy when the settle ran out:', await keepAlive);
    await first.shutdown();

    fs.writeFileSync(path.join(root, '_qel_open', 'jobs', 'retired-job.json'), '{}');
    const second = new engine.NativeJobRuntime(root, 2);
    second.registerHostJob({ name: 'reindex', installmentMs: 50 });
    const finished = host(second, total);
    console.log('second open: resumeIncomplete ->', second.resumeIncomplete(), '; orphan markers ->', second.orphanMarkers());
    const busy = await second.settle(10000);
    console.log(`  ${await finished} slices; busy after settle: [${busy}]`);
    await new Promise((resolve) => setTimeout(resolve, 10));  // the last notification
    const [s] = second.status();
    console.log(`status: ${s.job} ${s.state}, ${s.processed}/${s.total} units, attempt ${s.attempt}, resumed ${s.resumed}`);
    await second.shutdown();
  }
}

main().finally(() => {
  fs.rmSync(work, { recursive: true, force: true });
  console.log('');
});
