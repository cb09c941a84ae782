'use strict';
// Helpers of the NativeBinaryIdMapper tests: temporary store directories,
// UUIDs by number, and their text form.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const { collectGarbage } = require('./gc');

// A fresh directory holding the two store directories "u2i" and "i2u",
// removed after the test file.
const roots = [];
function storeDirs() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-mapper-'));
  roots.push(root);
  return { root, uuidToIntPath: path.join(root, 'u2i'), intToUuidPath: path.join(root, 'i2u') };
}
test.after(() => {
  for (const root of roots) fs.rmSync(root, { recursive: true, force: true });
});

// A mapper created over fresh directories with `options` merged into its
// config; `Class` defaults to the engine's NativeBinaryIdMapper.
function freshMapper(Class, options = {}) {
  const dirs = storeDirs();
  const config = { uuidToIntPath: dirs.uuidToIntPath, intToUuidPath: dirs.intToUuidPath, ...options };
  return { mapper: Class.create(config), config, dirs };
}

// A distinct 16-byte UUID per number.
function uuid(n) {
  const b = Buffer.alloc(16);
  b.writeUInt32BE(0xa1b2c3d4, 0);
  b.writeBigUInt64BE(BigInt(n), 8);
  return b;
}

// The 8-4-4-4-12 text of a 16-byte UUID.
function uuidText(bytes) {
  const h = bytes.toString('hex');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

module.exports = { storeDirs, freshMapper, uuid, uuidText, collectGarbage };
