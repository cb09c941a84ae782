'use strict';
// Child of the one-writer test: opens the mapper in the two directories
// given, mints one UUID, says "open" and holds the mapper until its
// standard input closes.
const fs = require('node:fs');
const { engine } = require('./load');
const { uuid } = require('./binary_id_mapper');

const [uuidToIntPath, intToUuidPath] = process.argv.slice(2);
const mapper = engine.NativeBinaryIdMapper.create({ uuidToIntPath, intToUuidPath });
mapper.getOrAssignBig(uuid(7));
fs.writeSync(1, 'open\n');
process.stdin.resume();
// The handler keeps the mapper reachable, so it is not collected meanwhile.
process.stdin.on('end', () => { mapper.flush(); process.exit(0); });
