'use strict';
// A full garbage collection, and a turn of the event loop for the
// finalisers it scheduled. The flag is set at run time, so that the tests
// run under a plain `node --test`.
require('node:v8').setFlagsFromString('--expose_gc');
const gc = require('node:vm').runInNewContext('gc');

async function collectGarbage() {
  for (let i = 0; i < 2; i++) {
    gc();
    await new Promise(setImmediate);
  }
}

module.exports = { collectGarbage };
