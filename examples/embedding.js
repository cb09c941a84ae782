'use strict';
// NativeEmbeddingEngine: texts to normalised vectors with a BERT-style
// encoder, here searched with NativeDiskAnn. `node examples/embedding.js`
const fs = require('node:fs');
const path = require('node:path');
const tavrin = require('tavrin');

async function main(dir) {
  // No trained weights ship with the engine: the test module makes a small
  // BERT model with random weights (the same text, the same vector, but no meaning).
  const model = require('tavrin/build/tavrin_test.node').generateEmbeddingModel({ layers: 2, heads: 6, seed: 11 });
  const files = ['model.safetensors', 'tokenizer.json', 'config.json'].map((name) => path.join(dir, name));
  [model.weights, model.tokenizer, model.config].forEach((bytes, i) => fs.writeFileSync(files[i], bytes));
  const embedder = new tavrin.NativeEmbeddingEngine();
  embedder.loadFromPaths(...files);  // weights, tokenizer JSON, configuration JSON
  const texts = ['the quick brown fox', 'a lazy dog by the river', 'graph database engine', 'vector search index'];
  const vectors = await embedder.embedBatchAsync(texts);  // one Array of 384 numbers per text
  console.log(`${vectors.length} x ${vectors[0].length}; cosine of the first two: ${tavrin.cosineSimilarity(vectors[0], vectors[1]).toFixed(3)}`);

  console.log('device:', tavrin.getDeviceInfo(), '; weights', embedder.weightsSource(), `; at most ${embedder.maxSequenceLength()} tokens`);
  const more = [...texts, 'the city at night', 'green tree and blue water', 'a book of stories', 'music and light',
    'red stone on the mountain', 'people of the year', 'small fast store', 'the large slow model'];
  const all = await embedder.embedBatchAsync(more);
  const index = tavrin.NativeDiskAnn.build(Buffer.from(new Float32Array(all.flat()).buffer), 384, path.join(dir, 'texts.dkan'),
    { pq: { m: 8, ksub: 4, iterations: 4, trainingSample: 0 } });
  for (const query of ['the quick brown fox', 'vector search index']) {
    const hits = index.search(embedder.embed(query), 3);
    console.log(`"${query}" ->`, hits.map((hit) => `${more[hit.slot]} (${hit.distance.toFixed(3)})`).join('; '));
  }
  const stats = embedder.getStats();
  console.log(`embedded ${stats.embedCount} texts, ${stats.avgProcessingTimeMs.toFixed(2)} ms each on average`);
}

module.exports = main;
if (require.main === module) require('./run')(main);
