'use strict';
// Runs one example on its own: a fresh directory for its files, removed after.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

module.exports = function runAlone(example) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-example-'));
  Promise.resolve()
    .then(() => example(dir))
    .catch((e) => {
      console.error(e);
      process.exitCode = 1;
    })
    .finally(() => fs.rmSync(dir, { recursive: true, force: true }));
};
