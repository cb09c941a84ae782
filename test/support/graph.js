'use strict';
// Shared pieces of the graph tests: verb UUID texts by number, and the
// little-endian arrays the graph methods return as Buffers.
const uuid = (n) => `6f1c2a40-d9e3-4c1b-8a77-${n.toString(16).padStart(12, '0')}`;

const u64s = (buf) => {
  const out = [];
  for (let i = 0; i < buf.length; i += 8) out.push(buf.readBigUInt64LE(i));
  return out;
};

const u16s = (buf) => {
  const out = [];
  for (let i = 0; i < buf.length; i += 2) out.push(buf.readUInt16LE(i));
  return out;
};

module.exports = { uuid, u64s, u16s };
