'use strict';
// NativeGenerationLogFactSource: the entity operations of a generation log,
// read from its fact segments page by page. The segments here are samples
// that the test module writes; a host hands in the paths of its own.
// `node examples/fact_source.js`
const fs = require('node:fs');
const path = require('node:path');
const tavrin = require('tavrin');

async function main(dir) {
  const { probeWriteFactLog } = require('tavrin/build/tavrin_test.node');  // writes sample segments
  const segments = probeWriteFactLog(fs.mkdtempSync(path.join(dir, 'log-')), { mixed: true });
  const source = tavrin.NativeGenerationLogFactSource.open(segments);
  let rows = 0;
  const ops = {};
  for (let page; (page = source.nextBatch(64)).length > 0;) {
    rows += page.length;
    for (const row of page) ops[row.op] = (ops[row.op] || 0) + 1;
  }
  console.log(`${segments.length} segments -> ${rows} entity operations`, ops);
  source.factsFrom(10n, 12n);  // generations 10 through 12 only
  console.log('generations 10..12:', source.nextBatch(10).map((r) => `${r.generation}:${r.op}`).join(' '));
}

module.exports = main;
if (require.main === module) require('./run')(main);
