'use strict';
// NativeEmbeddingEngine as a host calls it: texts/s and tokens/s of
// embedBatch and embedBatchAsync at batches of 1, 8 and 32 texts of about 60
// tokens, on a MiniLM-L6-shaped model with seeded random weights (no trained
// weights exist here; the figures are of speed only), loaded from paths.
// The encoder's GFLOP/s beside cblas_sgemm are in build-bench/bench/embedding_encoder_bench.
//   node bench/embedding.bench.js [seconds per figure = 2]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { NativeEmbeddingEngine } = require('../build/tavrin.node');
const { generateEmbeddingModel } = require('../build/tavrin_test.node');

const budget = Number(process.argv[2] || 2);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-embed-bench-'));
const model = generateEmbeddingModel({ vocabSize: 30522, layers: 6, heads: 12, intermediate: 1536, seed: 42 });
const files = ['model.safetensors', 'tokenizer.json', 'config.json'].map((f) => path.join(dir, f));
fs.writeFileSync(files[0], model.weights);
fs.writeFileSync(files[1], model.tokenizer);
fs.writeFileSync(files[2], model.config);
const engine = new NativeEmbeddingEngine();
engine.loadFromPaths(...files);

const words = ['the', 'quick', 'brown', 'fox', 'river', 'mountain', 'city', 'music', 'light',
  'water', 'stone', 'tree', 'book', 'paper', 'story', 'night', 'day', 'graph', 'vector', 'search'];
let seed = 1;
const next = () => (seed = (seed * 1103515245 + 12345) >>> 0);
const text = () => Array.from({ length: 58 }, () => words[next() % words.length]).join(' ');

async function measure(call) {
  const runs = [];
  const start = process.hrtime.bigint();
  while (runs.length < 3 || Number(process.hrtime.bigint() - start) / 1e9 < budget) {
    const t = process.hrtime.bigint();
    await call();
    runs.push(Number(process.hrtime.bigint() - t) / 1e9);
  }
  runs.sort((a, b) => a - b);
  return runs[runs.length >> 1];
}

async function main() {
  console.log(`MiniLM-L6-shaped random model, loaded from paths (${engine.weightsSource()}); load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  console.log('batch  form              texts/s   tokens/s   call p50 ms');
  for (const batch of [1, 8, 32]) {
    const texts = Array.from({ length: batch }, text);
    const tokens = batch * 60;
    engine.embedBatch(texts);
    for (const [form, call] of [['embedBatch', () => engine.embedBatch(texts)],
      ['embedBatchAsync', () => engine.embedBatchAsync(texts)]]) {
      const s = await measure(call);
      console.log(`${String(batch).padEnd(6)} ${form.padEnd(16)} ${(batch / s).toFixed(1).padStart(8)} ${(tokens / s).toFixed(0).padStart(10)} ${(s * 1e3).toFixed(2).padStart(13)}`);
    }
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

main();
