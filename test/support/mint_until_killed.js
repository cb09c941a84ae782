'use strict';
// Child of the crash test: opens the mapper in the two directories given and
// mints UUIDs uuid(start), uuid(start + 1) ... at-ack, writing "<n> <int>"
// on standard output after each mint returned, until it is killed.
const fs = require('node:fs');
const { engine } = require('./load');
const { uuid } = require('./binary_id_mapper');

const [uuidToIntPath, intToUuidPath, start] = process.argv.slice(2);
const mapper = engine.NativeBinaryIdMapper.openExisting({ uuidToIntPath, intToUuidPath });
fs.writeSync(1, 'open\n');
for (let n = Number(start); ; n++) {
  const entityInt = mapper.getOrAssignBig(uuid(n));
  fs.writeSync(1, `${n} ${entityInt}\n`);
}
