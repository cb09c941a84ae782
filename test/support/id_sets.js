'use strict';
// Roaring portable bytes written and read by hand, independently of the
// engine: candidate bitmaps (32-bit) and id-set Buffers (the 64-bit form:
// a u64 bucket count, then per bucket its u32 high word and a 32-bit
// bitmap of the low words). Array containers up to 4096 values, bitsets
// above; no run containers.

// The 32-bit portable bytes of `values` (numbers below 2^32, any order).
function encode32(values) {
  const sorted = [...new Set(values)].sort((a, b) => a - b);
  const containers = new Map();
  for (const v of sorted) {
    const key = Math.floor(v / 65536);
    if (!containers.has(key)) containers.set(key, []);
    containers.get(key).push(v % 65536);
  }
  const keys = [...containers.keys()];
  const bodies = keys.map((key) => {
    const lows = containers.get(key);
    if (lows.length > 4096) {
      const body = Buffer.alloc(8192);
      for (const low of lows) body[low >> 3] |= 1 << (low & 7);
      return body;
    }
    const body = Buffer.alloc(2 * lows.length);
    lows.forEach((low, i) => body.writeUInt16LE(low, 2 * i));
    return body;
  });
  const head = Buffer.alloc(8 + 8 * keys.length);
  head.writeUInt32LE(12346, 0);
  head.writeUInt32LE(keys.length, 4);
  let offset = head.length;
  keys.forEach((key, i) => {
    head.writeUInt16LE(key, 8 + 4 * i);
    head.writeUInt16LE(containers.get(key).length - 1, 10 + 4 * i);
    head.writeUInt32LE(offset, 8 + 4 * keys.length + 4 * i);
    offset += bodies[i].length;
  });
  return Buffer.concat([head, ...bodies]);
}

// The id-set bytes of `ids` (BigInts, any order).
function encodeIdSet(ids) {
  const buckets = new Map();
  for (const id of new Set(ids)) {
    const high = id >> 32n;
    if (!buckets.has(high)) buckets.set(high, []);
    buckets.get(high).push(Number(id & 0xffffffffn));
  }
  const highs = [...buckets.keys()].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const count = Buffer.alloc(8);
  count.writeBigUInt64LE(BigInt(highs.length));
  const parts = [count];
  for (const high of highs) {
    const key = Buffer.alloc(4);
    key.writeUInt32LE(Number(high));
    parts.push(key, encode32(buckets.get(high)));
  }
  return Buffer.concat(parts);
}

// The ids of a 32-bit portable bitmap at `at` (no run containers), and
// where it ends.
function decode32(buf, at) {
  if (buf.readUInt32LE(at) !== 12346) throw new Error('unexpected cookie');
  const n = buf.readUInt32LE(at + 4);
  const values = [];
  let pos = at + 8 + 8 * n;
  for (let i = 0; i < n; i++) {
    const key = buf.readUInt16LE(at + 8 + 4 * i);
    const card = buf.readUInt16LE(at + 10 + 4 * i) + 1;
    if (card > 4096) {
      for (let low = 0; low < 65536; low++)
        if (buf[pos + (low >> 3)] & (1 << (low & 7))) values.push(key * 65536 + low);
      pos += 8192;
    } else {
      for (let j = 0; j < card; j++) values.push(key * 65536 + buf.readUInt16LE(pos + 2 * j));
      pos += 2 * card;
    }
  }
  return { values, end: pos };
}

// The ids of an id-set Buffer, ascending, as BigInts.
function decodeIdSet(buf) {
  const count = Number(buf.readBigUInt64LE(0));
  const ids = [];
  let pos = 8;
  for (let b = 0; b < count; b++) {
    const high = BigInt(buf.readUInt32LE(pos));
    const { values, end } = decode32(buf, pos + 4);
    for (const v of values) ids.push((high << 32n) | BigInt(v));
    pos = end;
  }
  if (pos !== buf.length) throw new Error('bytes after the last bucket');
  return ids;
}

module.exports = { encode32, encodeIdSet, decodeIdSet };
