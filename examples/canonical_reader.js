'use strict';
// CanonicalReader: reads the entity records the JavaScript side keeps under
// the storage root (entities/nouns/<shard>/<id>/metadata.json and
// vectors.json, plain or gzipped), page by page. It never writes there.
// `node examples/canonical_reader.js`
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const tavrin = require('tavrin');

// A small storage root, written here as the JavaScript side would.
function writeRoot(root) {
  const put = (file, bytes) => {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, bytes);
  };
  const people = ['ada', 'grace', 'edsger', 'barbara', 'donald'];
  people.forEach((name, n) => {
    const id = `0${n}1b2c3d-0000-4000-8000-00000000000${n}`;
    const dir = path.join(root, 'entities', 'nouns', id.slice(0, 2), id);
    put(path.join(dir, 'metadata.json'), JSON.stringify({ noun: 'person', name }));
    put(path.join(dir, 'vectors.json.gz'), zlib.gzipSync(JSON.stringify({ vector: [n, 1, 0] })));
  });
  put(path.join(root, '_system', 'generation.json'), '{"generation": 3}');
  put(path.join(root, '_system', 'counts.json'), JSON.stringify({ totalNounCount: 5, totalVerbCount: 0 }));
}

async function main(dir) {
  writeRoot(dir);
  const reader = tavrin.CanonicalReader.open(dir);  // refuses a directory with no entities/ tree
  const options = { readVectors: true, includeVectorData: true, readMetadata: true, includeMetadataJson: true, includeOrphans: false };
  let page = reader.nounPage(null, 2, options);  // (cursor, page size, what to read)
  console.log(page.records.map((r) => `${r.id.slice(0, 2)} ${r.vector}`), 'next', page.nextCursor);
  let rows = page.records.length;
  while (page.hasMore) {
    page = await reader.nounPageAsync(page.nextCursor, 2, options);  // read off the JavaScript thread
    rows += page.records.length;
  }
  console.log(`${rows} nouns in all`);

  console.log('info', reader.info(), '; counts', reader.counts());
  const batch = reader.metadataBatch('noun', ['021b2c3d-0000-4000-8000-000000000002', 'missing']);
  console.log('metadata batch:', batch.map((r) => (r.found ? r.recordJson : `${r.id} not found`)));
  try {
    tavrin.CanonicalReader.open(path.join(dir, 'entities'));
  } catch (e) {
    console.log(`refused: ${e.message.slice(0, 90)}...`);
  }
}

module.exports = main;
if (require.main === module) require('./run')(main);
