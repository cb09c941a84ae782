'use strict';
// A tour of the engine: every example of this folder in turn, each in a
// fresh directory. Run with `npm run demo`; each file also runs alone.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const examples = [
  ['boundary', 'The module, opaque id sets and the open-file limit'],
  ['id_mapping', 'NativeBinaryIdMapper and NativeEntityIdMapper: UUIDs to dense ints'],
  ['fact_source', 'NativeGenerationLogFactSource: replaying a generation log'],
  ['job_runtime', 'NativeJobRuntime: jobs on threads of the runtime, host jobs done by JavaScript'],
  ['lsm_engine', 'NativeLsmEngine: postings written, flushed, registered, read after reopening'],
  ['metadata_index', 'NativeMetadataIndex: entities found by filters, counts and text'],
  ['vector', 'NativeDiskAnn and NativeVectorTombstoneLog: nearest neighbours, durably'],
  ['graph', 'NativeGraphAdjacencyIndex: relationships, walks, and persisting them'],
  ['column_store', 'NativeColumnStore: sorted and ranged reads of scalar fields'],
  ['find_planner', 'planFind: a graph walk, a filter and a column order in one plan'],
  ['aggregation', 'NativeAggregationEngine: roll-ups kept current and queried'],
  ['vector_math', 'Distances, quantisation, connection lists, roaring bitmaps, MessagePack'],
  ['embedding', 'NativeEmbeddingEngine: texts to vectors, searched with NativeDiskAnn'],
  ['cache', 'NativeUnifiedCache: what to evict to stay within a budget'],
  ['canonical_reader', 'CanonicalReader: the storage root\'s records, page by page'],
  ['store_services', 'Deep-shard paths, hydration plans, shard migration, attach evidence'],
];

async function main() {
  for (const [file, title] of examples) {
    console.log(`\n== ${title}  (examples/${file}.js)`);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), `tavrin-demo-${file}-`));
    try {
      await require(`./${file}`)(dir);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
  console.log('');
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
