'use strict';
// Child of the graph crash test: opens a persistent graph index in the
// directory given and adds verbs n = start, start + 1 ... (verb id uuid(n),
// source n, target n + 1, generation n), each durable on return, writing
// "<n> <verbInt>" on standard output after each add returned, until it is
// killed.
const fs = require('node:fs');
const { engine } = require('./load');

const { uuid } = require('./graph');
const [dir, start] = process.argv.slice(2);
const graph = new engine.NativeGraphAdjacencyIndex({ persistenceDir: dir });
fs.writeSync(1, 'open\n');
for (let n = Number(start); ; n++) {
  const r = graph.addVerbWithEndpointsByIndex(uuid(n), BigInt(n), BigInt(n + 1), n % 127, '', BigInt(n));
  fs.writeSync(1, `${n} ${r.verbInt}\n`);
}
