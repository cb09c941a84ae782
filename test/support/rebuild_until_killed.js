'use strict';
// Rebuilds one vector index family in place, round after round, until it is
// killed: round i replaces the family with rebuildFamily(i) (see
// rebuild_family.js). Prints "open", then "<i> 0" after each round.
const { engine } = require('./load');
const { rebuildParams } = require('./rebuild_family');

const [indexPath, first] = process.argv.slice(2);
process.stdout.write('open\n');
for (let i = Number(first); ; i++) {
  engine.NativeDiskAnn.rebuildFromExisting(rebuildParams(indexPath, i, { existingPath: indexPath }));
  process.stdout.write(`${i} 0\n`);
}
