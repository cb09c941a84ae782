'use strict';
// NativeEmbeddingEngine and getDeviceInfo as JavaScript sees them, over
// small models made by the seeded generator of the test module (no trained
// weights exist here: embeddings are checked for their form and their
// agreement with each other; the C++ units check their values against a
// float64 forward pass).
const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine, probes } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { collectGarbage } = require('./support/gc');

const { NativeEmbeddingEngine, getDeviceInfo } = engine;

const tiny = probes.generateEmbeddingModel({ layers: 1, heads: 4, seed: 3 });
const loadTiny = (e) => e.load(tiny.weights, Buffer.from(tiny.tokenizer), Buffer.from(tiny.config));
const loaded = () => {
  const e = new NativeEmbeddingEngine();
  loadTiny(e);
  return e;
};

const roots = [];
function modelDir(model) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-embed-'));
  roots.push(root);
  const files = {
    weights: path.join(root, 'model.safetensors'),
    tokenizer: path.join(root, 'tokenizer.json'),
    config: path.join(root, 'config.json'),
  };
  fs.writeFileSync(files.weights, model.weights);
  fs.writeFileSync(files.tokenizer, model.tokenizer);
  fs.writeFileSync(files.config, model.config);
  return files;
}
test.after(() => {
  for (const root of roots) fs.rmSync(root, { recursive: true, force: true });
});

const norm = (v) => Math.sqrt(v.reduce((s, x) => s + x * x, 0));
function assertClose(a, b, tolerance) {
  assert.equal(a.length, b.length);
  for (let i = 0; i < a.length; i++) {
    assert.ok(Math.abs(a[i] - b[i]) <= tolerance, `component ${i}: ${a[i]} vs ${b[i]}`);
  }
}

test('a new engine: unloaded, fixed sizes, zero statistics with keys in order', () => {
  assert.deepEqual(Object.keys(NativeEmbeddingEngine.prototype), [
    'dimension', 'embed', 'embedBatch', 'embedBatchAsync', 'getStats', 'isReady', 'load',
    'loadFromPaths', 'maxSequenceLength', 'weightsSource']);
  const e = new NativeEmbeddingEngine('ignored', 1);
  assert.equal(e.isReady(), false);
  assert.equal(e.weightsSource(), 'unloaded');
  assert.equal(e.dimension(), 384);
  assert.equal(e.maxSequenceLength(), 256);
  const stats = e.getStats();
  assert.deepEqual(Object.keys(stats),
    ['initialized', 'embedCount', 'totalProcessingTimeMs', 'avgProcessingTimeMs', 'modelName']);
  assert.deepEqual(stats, {
    initialized: false, embedCount: 0, totalProcessingTimeMs: 0, avgProcessingTimeMs: 0,
    modelName: 'all-MiniLM-L6-v2',
  });
});

test('an unloaded engine: empty batches answer at once, embedding refuses', async () => {
  const e = new NativeEmbeddingEngine();
  assert.deepEqual(e.embedBatch([]), []);
  assert.deepEqual(await e.embedBatchAsync([]), []);
  throwsWith(() => e.embed('anything'), 'GenericFailure', 'Model not loaded. Call load() first.');
  throwsWith(() => e.embedBatch(['a']), 'GenericFailure', 'Model not loaded. Call load() first.');
  await assert.rejects(e.embedBatchAsync(['a']),
    (err) => err.code === 'GenericFailure' && err.message === 'Model not loaded. Call load() first.');
  assert.equal(e.getStats().embedCount, 0);
});

test('embeddings: 384 numbers of unit length in plain arrays, in input order, counted per text', async () => {
  const e = loaded();
  assert.equal(e.isReady(), true);
  assert.equal(e.weightsSource(), 'byte-buffer');
  const texts = ['the quick brown fox', 'hello world', 'Graph, vector and text search: 中文!'];
  const batch = e.embedBatch(texts);
  assert.equal(batch.length, 3);
  for (const v of batch) {
    assert.ok(Array.isArray(v));
    assert.equal(v.length, 384);
    assert.ok(v.every((x) => typeof x === 'number' && Number.isFinite(x)));
    assert.ok(Math.abs(norm(v) - 1) < 1e-5);
  }
  // Each text alone gives its row of the batch (padding changes nothing).
  for (let i = 0; i < texts.length; i++) assertClose(e.embed(texts[i]), batch[i], 1e-6);
  assert.notDeepEqual(batch[0], batch[1]);
  // The values are 32-bit floats widened exactly.
  assert.ok(batch[0].every((x) => Math.fround(x) === x));
  const stats = e.getStats();
  assert.equal(stats.embedCount, 6);
  assert.equal(stats.initialized, true);
  assert.ok(stats.totalProcessingTimeMs > 0);
  assert.equal(stats.avgProcessingTimeMs, stats.totalProcessingTimeMs / 6);
  const fresh = loaded();
  fresh.embedBatch(['a', 'b', 'c']);
  fresh.embed('d');
  assert.equal(fresh.getStats().embedCount, 4);
  // The asynchronous form gives the same arrays.
  assert.deepEqual(await e.embedBatchAsync(texts), batch);
});

test('bad arguments throw before the engine is touched, also for embedBatchAsync', () => {
  const e = loaded();
  assert.throws(() => e.embedBatch(['a', 1]), (err) => err.code === 'StringExpected');
  assert.throws(() => e.embedBatchAsync(['a', 1]), (err) => err.code === 'StringExpected');
  throwsWith(() => e.embedBatchAsync(new Float64Array(2)), 'InvalidArg', 'Given napi value is not an array');
  assert.throws(() => e.embed(7), (err) => err.code === 'StringExpected');
  assert.throws(() => e.load('weights', Buffer.alloc(0), Buffer.alloc(0)), (err) => err.code === 'InvalidArg');
  assert.throws(() => e.loadFromPaths('/tmp/a\0b', 'x', 'y'), (err) => err.code === 'InvalidArg');
  assert.equal(e.getStats().embedCount, 0);
  assert.equal(e.weightsSource(), 'byte-buffer');
});

test('methods called on an object that wraps no engine throw from the unwrap', () => {
  const message = 'Failed to unwrap exclusive reference of `NativeEmbeddingEngine` type from napi value';
  for (const name of ['isReady', 'dimension', 'getStats', 'embedBatch']) {
    assert.throws(() => NativeEmbeddingEngine.prototype[name].call({}, []),
      (err) => err.message === message && err.code === 'InvalidArg', name);
  }
});

test('load failures name their step; a failed reload keeps the old model and its source', () => {
  const noAct = tiny.config.replace('"hidden_act"', '"hidden_axt"');
  const fresh = new NativeEmbeddingEngine();
  assert.throws(() => fresh.load(tiny.weights, Buffer.from('{'), Buffer.from(noAct)),
    (err) => err.code === 'GenericFailure' && err.message === 'Failed to parse config: missing field `hidden_act`');
  assert.equal(fresh.isReady(), false);
  assert.throws(() => fresh.load(Buffer.alloc(0), Buffer.from('{'), Buffer.from(tiny.config)),
    (err) => err.message.startsWith('Failed to load safetensors: '));
  assert.throws(() => fresh.load(tiny.weights, Buffer.from('{'), Buffer.from(tiny.config)),
    (err) => err.message.startsWith('Failed to load tokenizer: '));
  const e = loaded();
  const before = e.embed('hello world');
  e.embed('count me');
  assert.throws(() => e.load(tiny.weights.subarray(0, 100), Buffer.from(tiny.tokenizer), Buffer.from(tiny.config)),
    (err) => err.message.startsWith('Failed to load safetensors: '));
  assert.equal(e.isReady(), true);
  assert.equal(e.weightsSource(), 'byte-buffer');
  assert.deepEqual(e.embed('hello world'), before);
  loadTiny(e);  // a successful reload keeps the statistics
  assert.equal(e.getStats().embedCount, 3);
});

test('loadFromPaths maps the weights and embeds as the byte form does', () => {
  const files = modelDir(tiny);
  const e = new NativeEmbeddingEngine();
  e.loadFromPaths(files.weights, files.tokenizer, files.config);
  assert.equal(e.weightsSource(), 'mmapped-file');
  assert.deepEqual(e.embed('graph of the city'), loaded().embed('graph of the city'));
  const missing = path.join(path.dirname(files.config), 'missing.json');
  const other = new NativeEmbeddingEngine();
  throwsWith(() => other.loadFromPaths(missing, missing, missing), 'GenericFailure',
    `Failed to read config at ${missing}: No such file or directory (os error 2)`);
  assert.throws(() => e.loadFromPaths(missing, files.tokenizer, files.config),
    (err) => err.message.startsWith(`Failed to memory-map safetensors at ${missing}: `));
  assert.equal(e.weightsSource(), 'mmapped-file');
});

test('a model whose hidden size is not 384 loads but cannot embed', () => {
  const narrow = probes.generateEmbeddingModel({ hidden: 32, heads: 2, intermediate: 16 });
  const e = new NativeEmbeddingEngine();
  e.load(narrow.weights, Buffer.from(narrow.tokenizer), Buffer.from(narrow.config));
  assert.equal(e.isReady(), true);
  assert.throws(() => e.embed('hello'),
    (err) => err.code === 'GenericFailure' && err.message.startsWith('Mask multiplication failed: '));
  assert.equal(e.getStats().embedCount, 0);
});

test('asynchronous batches run one after another beside synchronous calls, and outlive their object', async () => {
  const e = loaded();
  const texts = Array.from({ length: 12 }, (_, i) => `the ${i} river and the mountain ${i * 7}`);
  const expected = e.embedBatch(texts);
  const pending = [e.embedBatchAsync(texts), e.embedBatchAsync(texts.slice(0, 3))];
  assert.equal(e.isReady(), true);  // waits for a running batch, if any
  const [all, some] = await Promise.all(pending);
  assert.deepEqual(all, expected);
  // Another batch splits its rows otherwise: the same values to float precision.
  some.forEach((v, i) => assertClose(v, expected[i], 1e-6));
  assert.equal(e.getStats().embedCount, 12 + 12 + 3);
  // The object may be collected while its batch runs.
  let dropped = loaded();
  const orphan = dropped.embedBatchAsync(texts);
  dropped = null;
  await collectGarbage();
  assert.deepEqual(await orphan, expected);
});

test('getDeviceInfo: a new object each call, always the CPU', () => {
  const info = getDeviceInfo('ignored');
  assert.deepEqual(Object.keys(info), ['device', 'cudaAvailable', 'metalAvailable']);
  assert.deepEqual(info, { device: 'cpu', cudaAvailable: false, metalAvailable: false });
  assert.notEqual(getDeviceInfo(), info);
});

test('the module exports the C engine interface', (t) => {
  const nm = childProcess.spawnSync('nm', ['-D', '--defined-only', path.join(__dirname, '..', 'build', 'tavrin.node')]);
  if (nm.error) return t.skip('nm is not installed');
  const names = nm.stdout.toString();
  for (const symbol of ['tavrin_device_name', 'tavrin_engine_create', 'tavrin_engine_load', 'tavrin_engine_free']) {
    assert.match(names, new RegExp(` T ${symbol}$`, 'm'), symbol);
  }
});
