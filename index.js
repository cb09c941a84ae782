'use strict';
// Loads the native engine. Build it first with `npm run build`.
module.exports = require('./build/tavrin.node');
