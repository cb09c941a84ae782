'use strict';
// NativeAggregationEngine: roll-ups over entities, rebuilt in bulk, kept
// current one change at a time, queried, and saved as one JSON envelope.
// `node examples/aggregation.js`
const tavrin = require('tavrin');

async function main() {
  const tally = new tavrin.NativeAggregationEngine();
  tally.defineAggregate(JSON.stringify({ name: 'byTag', groupBy: [{ field: 'tags', unnest: true }], metrics: { n: { op: 'count' } } }));
  tally.incrementalUpdate('byTag', { id: 'a', tags: ['x', 'y'] }, 'add');  // an entity as JavaScript holds it
  tally.incrementalUpdate('byTag', { id: 'b', tags: ['x'] }, 'add');
  console.log(tally.queryAggregate('[]', '{"name":"byTag","orderBy":"n","order":"desc"}'));  // x: 2, y: 1

  const uuid = (n) => `0e5b7c1a-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;
  const colors = ['red', 'green', 'blue'];
  const entityOf = (n, color = colors[n % 3]) => ({
    id: uuid(n), noun: n % 10 ? 'person' : 'place', name: `Entity ${n}`, color,
    tags: n % 2 ? ['even', 'odd'] : ['even'], createdAt: Date.UTC(2024, 0, 1) + n * 3600000, score: n % 17,
  });
  const entities = Array.from({ length: 300 }, (_, n) => entityOf(n));

  // People per color and day: a count, an average and a percentile of their scores.
  const byColor = {
    name: 'byColor',
    groupBy: ['color', { field: 'system.createdAt', window: 'day' }],
    metrics: { people: { op: 'count' }, avgScore: { op: 'avg', field: 'score' }, p90: { op: 'percentile', field: 'score', p: 0.9 } },
    source: { type: 'person' },
  };
  const aggregates = new tavrin.NativeAggregationEngine();
  const groups = JSON.parse(aggregates.rebuildAggregate(JSON.stringify(byColor), JSON.stringify(entities)));
  aggregates.incrementalUpdate('byColor', entityOf(7, 'violet'), 'update', entities[7]);  // returns the groups it touched
  const top = JSON.parse(aggregates.queryAggregate('[]', JSON.stringify({
    name: 'byColor', having: { people: { gte: 5 } }, orderBy: 'avgScore', order: 'desc', limit: 3,
  })));
  console.log(`${groups.length} groups; best:`, top.map((r) => `${r.groupKey.color} ${r.metrics.avgScore.toFixed(2)}`).join(', '));

  const touched = (changes) => JSON.parse(changes).map((g) =>
    `${g.groupKey.color}/${g.groupKey['system.createdAt']} people=${g.metrics.people.count}`).join(', ');
  console.log('add entity 300:', touched(aggregates.incrementalUpdate('byColor', entityOf(300), 'add')));
  for (const row of top)
    console.log(`  ${row.groupKey.color} ${row.groupKey['system.createdAt']}: ${row.count} people, ` +
      `avg ${row.metrics.avgScore.toFixed(2)}, p90 ${row.metrics.p90}`);

  // Unnested arrays: one group per tag; computeGroupKey shows an entity's key.
  aggregates.defineAggregate(JSON.stringify({
    name: 'byTag', groupBy: [{ field: 'tags', unnest: true }], metrics: { n: { op: 'count' } },
  }));
  for (const e of entities) aggregates.incrementalUpdate('byTag', e, 'add');
  const tags = JSON.parse(aggregates.queryAggregate('[]', '{"name":"byTag","orderBy":"tags"}'));
  console.log('by tag:', tags.map((r) => `${r.groupKey.tags}=${r.count}`).join(' '),
    '; key of entity 3:', aggregates.computeGroupKey(entities[3], '[{"field":"tags","unnest":true}]'));

  // The whole state as one JSON envelope, restored into a fresh engine.
  aggregates.setSourceGeneration(2n);
  const envelope = aggregates.serializeState();
  const restored = new tavrin.NativeAggregationEngine();
  restored.defineAggregate(JSON.stringify(byColor));
  const report = JSON.parse(restored.restoreStateReported(envelope));
  console.log(`state envelope: ${envelope.length} bytes; restored ${report.restored.join(', ')} (${report.format}), ` +
    `watermark ${restored.watermark()}n; stats ${restored.stats}`);
  try {
    restored.restoreState(envelope.replace('"_fmt":1', '"_fmt":2'));
  } catch (e) {
    console.log(`refused: ${e.message.slice(0, 80)}...`);
  }
}

module.exports = main;
if (require.main === module) require('./run')(main);
