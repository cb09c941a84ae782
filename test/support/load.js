'use strict';
// Loads the real module and the test module (the same sources plus
// conversion probes). Both are built by scripts/setup.
const path = require('node:path');

const build = path.join(__dirname, '..', '..', 'build');
module.exports = {
  engine: require(path.join(build, 'tavrin.node')),
  probes: require(path.join(build, 'tavrin_test.node')),
};
