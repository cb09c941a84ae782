'use strict';
// Vector math, codecs and bitmaps: distances, scalar and product
// quantisation, connection lists, roaring bitmaps and MessagePack.
// `node examples/vector_math.js`
const tavrin = require('tavrin');

async function main() {
  const a = [0.1, 0.9, 0.3, 0.4];
  const b = [0.2, 0.8, 0.1, 0.5];
  console.log('cosine distance', tavrin.cosineDistance(a, b), '; to many', tavrin.euclideanDistanceBatch(a, [a, b]));
  const sq8 = tavrin.quantizeSq8(a);  // { quantized: one byte per number, min, max }
  console.log('sq8 bytes', [...sq8.quantized], 'back', tavrin.dequantizeSq8(sq8.quantized, sq8.min, sq8.max));
  const evens = new tavrin.NativeRoaringBitmap32([2, 4, 6, 8]);
  const small = new tavrin.NativeRoaringBitmap32([1, 2, 3, 4]);
  console.log('and', tavrin.NativeRoaringBitmap32.and(evens, small).toArray(), 'portable bytes', evens.serialize().length);
  console.log('msgpack', tavrin.msgpackDecode(tavrin.msgpackEncode({ name: 'ada', tags: ['x'], n: 2 })));

  // Cosine on the quantised bytes, without decoding them.
  const qb = tavrin.quantizeSq8(b);
  console.log('sq8 cosine distance', tavrin.cosineDistanceSq8(sq8.quantized, sq8.min, sq8.max, qb.quantized, qb.min, qb.max).toFixed(4));
  // Neighbour lists as sorted deltas in varints.
  const links = tavrin.encodeConnections([1000, 3, 70000, 42]);
  console.log(`connections in ${links.length} bytes:`, tavrin.decodeConnections(links));
  // Product quantisation: 8 numbers as 4 one-byte codes; distances from a table per query.
  let s = 1;
  const data = Array.from({ length: 300 * 8 }, () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 2 ** 31) - 1);
  const codebook = tavrin.NativePqCodebook.train(data, 8, 4, 16, 6);  // vectors, dim, m, ksub, iterations
  const code = codebook.encode(data.slice(0, 8));
  const table = codebook.computeAdcTable(data.slice(0, 8));
  console.log('pq', codebook.params, 'code', [...code], 'distance to itself', codebook.distanceAdc(table, code).toFixed(4));
  const wide = new tavrin.NativeRoaringBitmap64([1n, 2n ** 40n]);
  console.log('64-bit bitmap', wide.toArray(), '; batches', tavrin.msgpackDecodeBatch(tavrin.msgpackEncodeBatch([1, 'two'])));
}

module.exports = main;
if (require.main === module) require('./run')(main);
