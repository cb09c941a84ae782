'use strict';
// NativeAggregationEngine beside DuckDB (@duckdb/node-api) and a JavaScript
// Map keeping the same state, over one aggregate grouped by a category and a
// day window with count, sum, avg, min and max (50 categories x 90 days,
// about 4,500 groups):
//   - incrementalUpdate: 1M changes (adds, updates, deletes) over 100k
//     entities, ns per change; DuckDB keeps a table of live entities with
//     upserts and deletes in batches of 10k changes; the Map keeps value
//     counts per group so that min and max survive deletes;
//   - rebuildAggregate of 100k entities from JSON text, beside JSON.parse
//     plus the same reduce in JavaScript;
//   - queries: the top 10 groups by total, one category's rows, and all
//     rows, beside DuckDB's GROUP BY ... ORDER BY ... LIMIT and the Map.
// Each figure is the best of several rounds, with the range of the rounds.
const os = require('node:os');
const { NativeAggregationEngine } = require('../build/tavrin.node');
const duckdb = require('@duckdb/node-api');

const ENTITIES = 100000;
const CHANGES = 1000000;
const CATEGORIES = 50;
const DAYS = 90;
const BATCH = 10000;
const ROUNDS = Number(process.argv[2] || 3);
const DAY_MS = 86400000;
const START = Date.UTC(2024, 0, 1);

// xorshift32: the same data every run.
let seed = 2463534242;
const random = () => {
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed / 4294967296;
};
const entityOf = (i) => ({
  id: `e${i}`,
  type: 'sale',
  metadata: {
    category: `cat${Math.floor(random() * CATEGORIES)}`,
    amount: Math.round(random() * 100000) / 100,
    ts: START + Math.floor(random() * DAYS * DAY_MS),
  },
});

// The change stream: every entity added once, then updates (70%), deletes
// (15%) and re-adds of deleted entities (15%). Each change carries the
// entity as it was before (updates) or as it was added (deletes).
const live = Array.from({ length: ENTITIES }, (_, i) => entityOf(i));
const changes = live.map((e) => ({ op: 'add', entity: e, previous: undefined, index: Number(e.id.slice(1)) }));
const deleted = [];
const alive = live.map(() => true);
while (changes.length < CHANGES) {
  const r = random();
  if (r < 0.15 && deleted.length > 0) {
    const i = deleted.pop();
    const e = entityOf(i);
    e.id = `e${i}`;
    live[i] = e;
    alive[i] = true;
    changes.push({ op: 'add', entity: e, previous: undefined, index: i });
    continue;
  }
  const i = Math.floor(random() * ENTITIES);
  if (!alive[i]) continue;
  if (r < 0.3) {
    alive[i] = false;
    deleted.push(i);
    changes.push({ op: 'delete', entity: live[i], previous: undefined, index: i });
  } else {
    const next = entityOf(i);
    next.id = `e${i}`;
    changes.push({ op: 'update', entity: next, previous: live[i], index: i });
    live[i] = next;
  }
}
const finalEntities = live.filter((_, i) => alive[i]);
const entitiesText = JSON.stringify(finalEntities);

const definition = {
  name: 'sales',
  groupBy: ['category', { field: 'ts', window: 'day' }],
  metrics: {
    n: { op: 'count' },
    total: { op: 'sum', field: 'amount' },
    mean: { op: 'avg', field: 'amount' },
    low: { op: 'min', field: 'amount' },
    high: { op: 'max', field: 'amount' },
  },
};
const definitionText = JSON.stringify(definition);

// ---- The JavaScript Map peer ---------------------------------------------

const dayTexts = new Map();
function dayText(ts) {
  const day = Math.floor(ts / DAY_MS);
  let text = dayTexts.get(day);
  if (text === undefined) {
    text = new Date(day * DAY_MS).toISOString().slice(0, 10);
    dayTexts.set(day, text);
  }
  return text;
}

class MapAggregate {
  constructor() { this.groups = new Map(); }
  add(e) {
    const m = e.metadata;
    const key = `${m.category}|${dayText(m.ts)}`;
    let g = this.groups.get(key);
    if (g === undefined) {
      g = { category: m.category, day: dayText(m.ts), n: 0, count: 0, sum: 0, min: Infinity, max: -Infinity, values: new Map() };
      this.groups.set(key, g);
    }
    g.n++;
    const x = m.amount;
    g.count++;
    g.sum += x;
    if (x < g.min) g.min = x;
    if (x > g.max) g.max = x;
    g.values.set(x, (g.values.get(x) || 0) + 1);
  }
  remove(e) {
    const m = e.metadata;
    const key = `${m.category}|${dayText(m.ts)}`;
    const g = this.groups.get(key);
    if (g === undefined) return;
    g.n--;
    const x = m.amount;
    g.count--;
    g.sum -= x;
    const c = g.values.get(x);
    if (c === 1) g.values.delete(x); else if (c !== undefined) g.values.set(x, c - 1);
    if (g.n === 0) { this.groups.delete(key); return; }
    if (x === g.min || x === g.max) {
      let min = Infinity, max = -Infinity;
      for (const v of g.values.keys()) { if (v < min) min = v; if (v > max) max = v; }
      g.min = min; g.max = max;
    }
  }
  change(op, e, previous) {
    if (op === 'add') this.add(e);
    else if (op === 'delete') this.remove(e);
    else { if (previous) this.remove(previous); this.add(e); }
  }
  rows() {
    const out = [];
    for (const g of this.groups.values())
      out.push({ category: g.category, day: g.day, n: g.n, total: g.sum, mean: g.count ? g.sum / g.count : 0,
        low: g.count ? g.min : 0, high: g.count ? g.max : 0 });
    return out;
  }
}

// ---- Timing ----------------------------------------------------------------

function rounds(fn) {
  const times = [];
  for (let r = 0; r < ROUNDS; r++) times.push(fn());
  times.sort((a, b) => a - b);
  return { best: times[0], worst: times[times.length - 1] };
}
async function roundsAsync(fn) {
  const times = [];
  for (let r = 0; r < ROUNDS; r++) times.push(await fn());
  times.sort((a, b) => a - b);
  return { best: times[0], worst: times[times.length - 1] };
}
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;
const fmt = (t, unit, scale = 1) => `${(t.best * scale).toFixed(unit === 'ns/change' ? 0 : 3)} ${unit} (rounds ${(t.best * scale).toFixed(unit === 'ns/change' ? 0 : 3)}..${(t.worst * scale).toFixed(unit === 'ns/change' ? 0 : 3)})`;
const line = (label, text) => console.log(`${label.padEnd(52)} ${text}`);
let sink = 0;

async function main() {
  console.log(`aggregation: ${ENTITIES} entities, ${CHANGES} changes, ${finalEntities.length} live at the end; ` +
    `load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);

  // incrementalUpdate
  const engineChange = rounds(() => {
    const e = new NativeAggregationEngine();
    e.defineAggregate(definitionText);
    const t0 = nowMs();
    for (const c of changes) sink += e.incrementalUpdate('sales', c.entity, c.op, c.previous).length;
    return ((nowMs() - t0) * 1e6) / CHANGES;
  });
  const engineChangeParsed = rounds(() => {
    const e = new NativeAggregationEngine();
    e.defineAggregate(definitionText);
    const t0 = nowMs();
    for (const c of changes) sink += JSON.parse(e.incrementalUpdate('sales', c.entity, c.op, c.previous)).length;
    return ((nowMs() - t0) * 1e6) / CHANGES;
  });
  const mapChange = rounds(() => {
    const m = new MapAggregate();
    const t0 = nowMs();
    for (const c of changes) m.change(c.op, c.entity, c.previous);
    sink += m.groups.size;
    return ((nowMs() - t0) * 1e6) / CHANGES;
  });

  const instance = await duckdb.DuckDBInstance.create(':memory:');
  const db = await instance.connect();
  const duckChange = await roundsAsync(async () => {
    await db.run('DROP TABLE IF EXISTS live');
    await db.run('CREATE TABLE live (id INTEGER PRIMARY KEY, category VARCHAR, day VARCHAR, amount DOUBLE)');
    await db.run('CREATE OR REPLACE TEMP TABLE upserts (id INTEGER, category VARCHAR, day VARCHAR, amount DOUBLE)');
    await db.run('CREATE OR REPLACE TEMP TABLE deletes (id INTEGER)');
    const t0 = nowMs();
    for (let b = 0; b < changes.length; b += BATCH) {
      // The batch's last change per entity: an upsert or a delete.
      const last = new Map();
      for (let i = b; i < Math.min(changes.length, b + BATCH); i++) last.set(changes[i].index, changes[i]);
      const up = await db.createAppender('upserts');
      const del = await db.createAppender('deletes');
      for (const [id, c] of last) {
        if (c.op === 'delete') { del.appendInteger(id); del.endRow(); continue; }
        const m = c.entity.metadata;
        up.appendInteger(id); up.appendVarchar(m.category); up.appendVarchar(dayText(m.ts)); up.appendDouble(m.amount);
        up.endRow();
      }
      up.closeSync();
      del.closeSync();
      await db.run('DELETE FROM live WHERE id IN (SELECT id FROM deletes)');
      await db.run('INSERT OR REPLACE INTO live SELECT * FROM upserts');
      await db.run('DELETE FROM upserts');
      await db.run('DELETE FROM deletes');
    }
    return ((nowMs() - t0) * 1e6) / CHANGES;
  });
  console.log('incrementalUpdate (per change)');
  line('  NativeAggregationEngine.incrementalUpdate', fmt(engineChange, 'ns/change'));
  line('  ... with JSON.parse of each result', fmt(engineChangeParsed, 'ns/change'));
  line('  JavaScript Map', fmt(mapChange, 'ns/change'));
  line('  DuckDB upserts in batches of 10k', fmt(duckChange, 'ns/change'));
  console.log(`ratio incrementalUpdate vs DuckDB ${(duckChange.best / engineChange.best).toFixed(2)}x faster (goal >= 2x)`);
  console.log(`ratio incrementalUpdate vs JS Map ${(engineChange.best / mapChange.best).toFixed(2)}x the Map's time (goal <= 2x)`);

  // rebuildAggregate
  const engine = new NativeAggregationEngine();
  const rebuild = rounds(() => {
    const t0 = nowMs();
    sink += engine.rebuildAggregate(definitionText, entitiesText).length;
    return nowMs() - t0;
  });
  const parseReduce = rounds(() => {
    const t0 = nowMs();
    const m = new MapAggregate();
    for (const e of JSON.parse(entitiesText)) m.add(e);
    sink += m.groups.size;
    return nowMs() - t0;
  });
  console.log(`rebuildAggregate of ${finalEntities.length} entities (${(entitiesText.length / 1e6).toFixed(1)} MB of JSON)`);
  line('  NativeAggregationEngine.rebuildAggregate', fmt(rebuild, 'ms'));
  line('  JSON.parse + the same reduce in JavaScript', fmt(parseReduce, 'ms'));
  console.log(`ratio rebuildAggregate vs JSON.parse + reduce ${(parseReduce.best / rebuild.best).toFixed(2)}x faster (goal >= 5x)`);

  // queries over the rebuilt aggregate
  const map = new MapAggregate();
  for (const e of finalEntities) map.add(e);
  const groups = JSON.parse(engine.serializeState()).aggregates.sales.length;
  const queries = [
    ['top 10 by total', { name: 'sales', orderBy: 'total', order: 'desc', limit: 10 },
      ['', 'ORDER BY total DESC LIMIT 10'], (rows) => rows.sort((a, b) => b.total - a.total).slice(0, 10)],
    ['one category', { name: 'sales', where: { category: 'cat7' } },
      ["WHERE category = 'cat7'", ''], (rows) => rows.filter((r) => r.category === 'cat7')],
    [`all ${groups} rows`, { name: 'sales' }, ['', ''], (rows) => rows],
  ];
  const q = 200;
  for (const [label, params, [where, tail], pick] of queries) {
    const paramsText = JSON.stringify(params);
    const call = rounds(() => {
      const t0 = nowMs();
      for (let i = 0; i < q; i++) sink += engine.queryAggregate('[]', paramsText).length;
      return (nowMs() - t0) / q;
    });
    const parsed = rounds(() => {
      const t0 = nowMs();
      for (let i = 0; i < q; i++) sink += JSON.parse(engine.queryAggregate('[]', paramsText)).length;
      return (nowMs() - t0) / q;
    });
    const js = rounds(() => {
      const t0 = nowMs();
      for (let i = 0; i < q; i++) sink += pick(map.rows()).length;
      return (nowMs() - t0) / q;
    });
    const text = 'SELECT category, day, count(*) AS n, sum(amount) AS total, avg(amount) AS mean, ' +
      `min(amount) AS low, max(amount) AS high FROM live ${where} GROUP BY category, day ${tail}`;
    const duck = await roundsAsync(async () => {
      const t0 = nowMs();
      for (let i = 0; i < 20; i++) sink += (await db.runAndReadAll(text)).getRowObjects().length;
      return (nowMs() - t0) / 20;
    });
    console.log(`queryAggregate: ${label}`);
    line('  NativeAggregationEngine.queryAggregate', fmt(call, 'ms'));
    line('  ... with JSON.parse of the result', fmt(parsed, 'ms'));
    line('  JavaScript Map', fmt(js, 'ms'));
    line('  DuckDB GROUP BY over the live table', fmt(duck, 'ms'));
    console.log(`ratio query ${label} vs DuckDB ${(duck.best / call.best).toFixed(1)}x faster (goal >= 5x); ` +
      `vs JS Map ${(call.best / js.best).toFixed(2)}x the Map's time (goal <= 2x)`);
  }
  if (sink === 0.5) console.log('');
  db.closeSync?.();
}

main().catch((e) => { console.error(e); process.exit(1); });
