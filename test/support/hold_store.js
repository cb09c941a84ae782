'use strict';
// Child of the one-writer tests: opens the store of the kind given at the
// path given, writes one entry, says "open" and holds the store until its
// standard input closes.
const fs = require('node:fs');
const { engine } = require('./load');
const { opener } = require('./one_writer');

const [kind, target] = process.argv.slice(2);
const store = opener[kind].open(target);
opener[kind].write(store, 1);
fs.writeSync(1, 'open\n');
process.stdin.resume();
// The handler keeps the store reachable, so it is not collected meanwhile.
process.stdin.on('end', () => { void store; void engine; process.exit(0); });
