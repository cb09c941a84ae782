'use strict';
// Storage-root trees for the canonical reader and attach tests: files plain
// or gzip-compressed, with their directories made on the way.
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

function writeFile(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}

// `file` + '.gz' holding `text` compressed.
function writeGz(file, text) {
  writeFile(`${file}.gz`, zlib.gzipSync(Buffer.from(text)));
}

// root/entities/{kind}/{shard}/{id}
function entityDir(root, kind, shard, id) {
  return path.join(root, 'entities', kind, shard, id);
}

// A new storage root under `parent` with an entities/ directory.
function makeRoot(parent) {
  const root = fs.mkdtempSync(path.join(parent, 'root-'));
  fs.mkdirSync(path.join(root, 'entities'));
  return root;
}

module.exports = { writeFile, writeGz, entityDir, makeRoot };
