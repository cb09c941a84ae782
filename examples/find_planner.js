'use strict';
// planFind: one find plan answered from a metadata index, a graph index and
// a column store together: a graph walk, a filter within it, a visibility
// exclusion, then a column order and a page. `node examples/find_planner.js`
const path = require('node:path');
const tavrin = require('tavrin');

async function main(dir) {
  const index = new tavrin.NativeMetadataIndex();
  const ids = tavrin.NativeBinaryIdMapper.create({
    uuidToIntPath: path.join(dir, 'plan-u2i'), intToUuidPath: path.join(dir, 'plan-i2u'), idSpace: 'u32',
  });
  index.setIdMapper(ids);
  const graph = new tavrin.NativeGraphAdjacencyIndex({});
  const store = new tavrin.NativeColumnStore();
  const people = ['ada', 'grace', 'edsger', 'barbara', 'donald', 'frances'];
  const uuidOf = (k) => `0000000${k}-0000-4000-8000-00000000000${k}`;
  const intOf = [];
  people.forEach((name, k) => {
    const doc = { name, team: k % 2 ? 'compilers' : 'systems', visibility: name === 'barbara' ? 'private' : 'public' };
    index.addToIndex(uuidOf(k), JSON.stringify(doc));
    intOf.push(BigInt(ids.getInt(Buffer.from(uuidOf(k).replace(/-/g, ''), 'hex'))));
    store.addNumeric('papers', [30, 12, 45, 20, 50, 8][k], intOf[k]);
  });
  // ada knows everyone else; grace knows donald.
  for (let k = 1; k < people.length; k++)
    graph.addVerbWithEndpointsByIndex(`a0000000-0000-4000-8000-00000000000${k}`, intOf[0], intOf[k], 0, '', 1n);
  graph.addVerbWithEndpointsByIndex('b0000000-0000-4000-8000-000000000001', intOf[1], intOf[4], 0, '', 1n);

  const plan = JSON.stringify({
    filter: { team: 'compilers' },
    connected: { from: uuidOf(0), depth: 2, direction: 'out' },
    excludeVisibility: ['private'],
    orderBy: { field: 'papers', descending: true },
    limit: 2,
  });
  const r = tavrin.planFind(index, graph, store, plan);  // validateFindPlan(plan) checks a plan alone
  console.log('page:', r.ids.map((id) => people[Number(id[7])]), 'stages:', r.stages.join(' -> '));

  console.log(`neighbours ${r.neighbours}, after the filter ${r.filtered}, after visibility ${r.total}, ordered ${r.ordered}`);
  console.log('valid:', tavrin.validateFindPlan(plan));
  try {
    tavrin.planFind(index, graph, store, JSON.stringify({ ...JSON.parse(plan), orderBy: { field: 'age', descending: false } }));
  } catch (e) {
    console.log(`refused (${e.code}): ${e.message.slice(0, 72)}...`);
  }
}

module.exports = main;
if (require.main === module) require('./run')(main);
