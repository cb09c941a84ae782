'use strict';
// Paging every noun of a storage root written as the JavaScript side writes
// it: 100k nouns (argument 1) over 256 shards, each with a metadata record
// and a vector leg of 384 numbers (argument 2), half of the entities
// gzip-compressed. CanonicalReader.nounPage / nounPageAsync in pages of
// 1000, beside a plain Node reader doing the same walk with readdirSync,
// readFileSync, gunzipSync and JSON.parse and building the same rows.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const engine = require('../build/tavrin.node');

const count = Number(process.argv[2] || 100000);
const dims = Number(process.argv[3] || 384);
const rounds = 5;
const pageSize = 1000;

// ---- The tree ------------------------------------------------------------

let seed = 12345;
const random = () => {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  return seed / 2 ** 32;
};
const hex = (n, width) => Math.floor(n).toString(16).padStart(width, '0');
function uuid(i) {
  return `${hex(i % 256, 2)}${hex(random() * 2 ** 24, 6)}-${hex(random() * 65536, 4)}-4${hex(random() * 4096, 3)}-8${hex(random() * 4096, 3)}-${hex(i, 12)}`;
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-canonical-bench-'));
function build() {
  const started = process.hrtime.bigint();
  for (let i = 0; i < count; i++) {
    const id = uuid(i);
    const dir = path.join(root, 'entities', 'nouns', id.slice(0, 2), id);
    fs.mkdirSync(dir, { recursive: true });
    const metadata = JSON.stringify({
      _fmt: 2, noun: 'person', visibility: 'public', createdAt: 1700000000000 + i, updatedAt: { seconds: 1700000000 + i },
      service: 'bench', _rev: i % 7, metadata: { name: `entity ${i}`, tags: ['a', 'b'], score: random(), nested: { depth: 2 } },
    });
    const vector = new Array(dims);
    for (let d = 0; d < dims; d++) vector[d] = Math.round((random() - 0.5) * 1e7) / 1e7;
    const vectors = JSON.stringify({ vector });
    if (i % 2 === 0) {
      fs.writeFileSync(path.join(dir, 'metadata.json.gz'), zlib.gzipSync(metadata));
      fs.writeFileSync(path.join(dir, 'vectors.json.gz'), zlib.gzipSync(vectors));
    } else {
      fs.writeFileSync(path.join(dir, 'metadata.json'), metadata);
      fs.writeFileSync(path.join(dir, 'vectors.json'), vectors);
    }
  }
  fs.mkdirSync(path.join(root, '_system'));
  return Number(process.hrtime.bigint() - started) / 1e9;
}

// ---- The plain Node reader -----------------------------------------------

function readRecord(dir, name, names) {
  if (names.has(`${name}.gz`)) return zlib.gunzipSync(fs.readFileSync(path.join(dir, `${name}.gz`))).toString('utf8');
  if (names.has(name)) return fs.readFileSync(path.join(dir, name), 'utf8');
  return null;
}

function timeOf(value) {
  if (typeof value === 'number') return value > 0 ? value : undefined;
  if (value && typeof value === 'object' && typeof value.seconds === 'number') return value.seconds * 1000;
  return undefined;
}

function nodeRow(shard, id, dir, options) {
  const names = new Set(fs.readdirSync(dir));
  const identityPresent = names.has('metadata.json') || names.has('metadata.json.gz');
  const vectorLegPresent = names.has('vectors.json') || names.has('vectors.json.gz');
  if (!identityPresent && !options.includeOrphans) return null;
  const row = { id, shard, identityPresent, vectorLegPresent, vectorState: 'unread', dims: 0 };
  if (options.readVectors) {
    const text = vectorLegPresent ? readRecord(dir, 'vectors.json', names) : null;
    if (text === null) {
      row.vectorState = 'absent-leg';
    } else {
      const v = JSON.parse(text).vector;
      if (!Array.isArray(v) || !v.every((x) => typeof x === 'number')) row.vectorState = 'absent-field';
      else if (v.length === 0) row.vectorState = 'empty';
      else {
        row.dims = v.length;
        row.vectorState = v.some((x) => x !== 0) ? 'real' : 'zero-norm';
        if (options.includeVectorData) row.vector = v;
      }
    }
  }
  const text = options.readMetadata && identityPresent ? readRecord(dir, 'metadata.json', names) : null;
  const doc = text === null ? null : JSON.parse(text);
  row.recordFormat = doc === null ? 'unread'
    : (doc._fmt === 2 && doc.metadata && typeof doc.metadata === 'object' && !Array.isArray(doc.metadata) ? 'nested-bag-v2' : 'legacy-flat');
  const visibility = doc && typeof doc.visibility === 'string' ? doc.visibility : undefined;
  row.visibility = visibility ?? 'public';
  row.visibilityExplicit = visibility !== undefined;
  if (doc) {
    if (typeof doc.noun === 'string') row.nounType = doc.noun;
    if (typeof doc.subtype === 'string') row.subtype = doc.subtype;
    const created = timeOf(doc.createdAt);
    if (created !== undefined) row.createdAt = created;
    const updated = timeOf(doc.updatedAt);
    if (updated !== undefined) row.updatedAt = updated;
    if (typeof doc.service === 'string') row.service = doc.service;
    if (typeof doc._rev === 'number') row.rev = doc._rev;
    if (options.includeMetadataJson) row.metadataJson = text;
  }
  return row;
}

function nodeWalk(options) {
  const base = path.join(root, 'entities', 'nouns');
  let rows = 0;
  let page = [];
  for (let shard = 0; shard < 256; shard++) {
    const shardDir = path.join(base, shard.toString(16).padStart(2, '0'));
    let entries;
    try {
      entries = fs.readdirSync(shardDir, { withFileTypes: true });
    } catch (e) {
      if (e.code === 'ENOENT') continue;
      throw e;
    }
    const ids = entries.filter((e) => e.isDirectory()).map((e) => e.name).sort();
    for (const id of ids) {
      const row = nodeRow(shard, id, path.join(shardDir, id), options);
      if (row === null) continue;
      page.push(row);
      if (page.length === pageSize) {
        rows += page.length;
        page = [];
      }
    }
  }
  return rows + page.length;
}

// ---- The engine ----------------------------------------------------------

let reader;

function engineWalk(options) {
  let rows = 0;
  let cursor = null;
  for (;;) {
    const page = reader.nounPage(cursor, pageSize, options);
    rows += page.records.length;
    if (!page.hasMore) return rows;
    cursor = page.nextCursor;
  }
}

async function engineWalkAsync(options) {
  let rows = 0;
  let cursor = null;
  for (;;) {
    const page = await reader.nounPageAsync(cursor, pageSize, options);
    rows += page.records.length;
    if (!page.hasMore) return rows;
    cursor = page.nextCursor;
  }
}

async function measure(label, fn) {
  await fn();  // warm: the page cache holds the tree for every contender
  const seconds = [];
  let rows = 0;
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    rows = await fn();
    seconds.push(Number(process.hrtime.bigint() - t0) / 1e9);
  }
  seconds.sort((a, b) => a - b);
  const rate = (s) => (rows / s / 1e3).toFixed(0);
  console.log(`${label.padEnd(44)} ${rows} rows  ${rate(seconds[0])}k rows/s (range ${rate(seconds[seconds.length - 1])}-${rate(seconds[0])}k)`);
  if (rows !== count) throw new Error(`${label}: ${rows} rows, expected ${count}`);
  return seconds[0];
}

async function main() {
  const built = build();
  reader = engine.CanonicalReader.open(root);
  console.log(`${count} nouns, ${dims} dims, half gzipped: tree written in ${built.toFixed(1)} s; load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  const full = { readVectors: true, includeVectorData: true, readMetadata: true, includeMetadataJson: true, includeOrphans: false };
  const metadataOnly = { ...full, readVectors: false, includeVectorData: false };
  const results = [];
  for (const [name, options] of [['vectors and metadata', full], ['metadata only', metadataOnly]]) {
    const node = await measure(`plain Node reader, ${name}`, () => nodeWalk(options));
    const sync = await measure(`CanonicalReader.nounPage, ${name}`, () => engineWalk(options));
    const asynchronous = await measure(`CanonicalReader.nounPageAsync, ${name}`, () => engineWalkAsync(options));
    results.push([name, node / sync, node / asynchronous]);
  }
  console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  for (const [name, sync, asynchronous] of results) {
    console.log(`ratio canonical pages (${name}), nounPage / plain Node reader: ${sync.toFixed(2)}x`);
    console.log(`ratio canonical pages (${name}), nounPageAsync / plain Node reader: ${asynchronous.toFixed(2)}x`);
  }
}

main().finally(() => fs.rmSync(root, { recursive: true, force: true }));
