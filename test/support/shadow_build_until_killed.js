'use strict';
// Child of the shadow crash test: builds a shadow generation of `rows`
// entities from canonical pages over the engine directory given, swaps it
// in (then prints "open"), and indexes further entities at-ack, writing
// "<n> <int>" after each addToIndex returned, until it is killed. Entity n
// holds {"f": "v<n>"}.
const fs = require('node:fs');
const { engine } = require('./load');
const { uuid, uuidText } = require('./binary_id_mapper');

const [uuidToIntPath, intToUuidPath, engineDir, rowsText] = process.argv.slice(2);
const rows = Number(rowsText);
const record = (n) => JSON.stringify({ metadata: { f: `v${n}` } });
const mapper = engine.NativeBinaryIdMapper.create({ uuidToIntPath, intToUuidPath, idSpace: 'u32' });
const index = new engine.NativeMetadataIndex();
index.setIdMapper(mapper);
index.beginShadowGeneration(engine.NativeLsmEngine.openWithDir(engineDir));
const pageRows = 10;
for (let first = 0; first < rows; first += pageRows) {
  const ids = [];
  const records = [];
  for (let n = first; n < Math.min(rows, first + pageRows); n++) {
    ids.push(uuidText(uuid(n)));
    records.push(record(n));
  }
  index.applyCanonicalPageToShadow(ids, records);
}
index.swapShadowGeneration();
fs.writeSync(1, 'open\n');
for (let n = rows; ; n++) {
  index.addToIndex(uuidText(uuid(n)), record(n));
  fs.writeSync(1, `${n} ${index.uuidToIntBig(uuidText(uuid(n)))}\n`);
}
