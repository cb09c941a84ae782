'use strict';
const assert = require('node:assert/strict');

// Asserts that fn throws an Error with exactly this code and message (code
// undefined: the error has no code property at all).
function throwsWith(fn, code, message) {
  let caught;
  try {
    fn();
  } catch (e) {
    caught = e;
  }
  assert.ok(caught instanceof Error, `expected an Error to be thrown (${message})`);
  assert.equal(caught.message, message);
  assert.equal(caught.code, code);
  if (code === undefined) assert.equal('code' in caught, false);
}

module.exports = { throwsWith };
