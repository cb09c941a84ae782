'use strict';
// NativeMetadataIndex: entities indexed by their JSON metadata and found by
// filters, counts and text queries; the value texts and words it indexes.
// `node examples/metadata_index.js`
const path = require('node:path');
const tavrin = require('tavrin');

async function main(dir) {
  const index = new tavrin.NativeMetadataIndex();
  index.setIdMapper(tavrin.NativeBinaryIdMapper.create(
    { uuidToIntPath: path.join(dir, 'mi-u2i'), intToUuidPath: path.join(dir, 'mi-i2u'), idSpace: 'u32' }));
  const uuid = (n) => `0e5b7c1a-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;
  const doc = (n) => ({ noun: n % 10 ? 'person' : 'place', name: `Entity ${n}`, color: ['red', 'green', 'blue'][n % 3] });
  for (let n = 0; n < 300; n++) index.addToIndex(uuid(n), JSON.stringify(doc(n)), 1n);  // commit generation 1n
  const reds = index.getIdsForFilter(JSON.stringify({ color: 'Red', 'system.type': 'place' }));
  console.log(`red places: ${reds.length}, e.g. ${reds[0]}; count of color=red: ${index.getIdsCount('color', 'red')}`);

  // An update in a later commit: remove, then add; the entity keeps its int.
  const before = index.uuidToInt(uuid(7));
  index.removeFromIndex(uuid(7), undefined, 2n);
  const update = index.addToIndex(uuid(7), JSON.stringify({ id: uuid(7), noun: 'person', color: 'violet', tags: ['even', 'odd'] }), 2n);
  console.log(`entity 7 updated (int ${before} -> ${index.uuidToInt(uuid(7))}): ${update}`);
  console.log(`its color values: ${index.getEntityFieldValues(uuid(7), 'color')}; removal of 8: ${index.removeFromIndex(uuid(8))}`);
  const short = (list) => `${list.length} [${list.slice(0, 4).map((u) => u.slice(-3)).join(' ')}${list.length > 4 ? ' ...' : ''}]`;
  for (const filter of [{ tags: { hasAll: ['even', 'odd'] }, color: { ne: 'blue' } },
    { anyOf: [{ color: 'violet' }, { 'system.type': 'place' }], tags: { noneOf: ['odd'] } }])
    console.log(`filter ${JSON.stringify(filter)}: ${short(index.getIdsForFilter(JSON.stringify(filter)))}`);
  console.log(`page 2 of 5 of color red: ${short(index.getIdsForFilter('{"color":"red"}', null, 5, 5))}`);
  console.log(`places ${index.getEntityCountByType('Place')}, entities ${index.getTotalEntityCount()}; stats ${index.getStats()}`);
  const hits = JSON.parse(index.getIdsForTextQuery('entity 42 violet'));
  console.log(`text "entity 42 violet": ${hits.length} hits, best ${hits.slice(0, 2).map((h) => `${h.id.slice(-3)}x${h.matchCount}`).join(', ')}`);
  for (const bad of [() => index.getIdsForFilter('{"name":{"startsWith":"Ent"}}'),
    () => index.addToIndex(uuid(9), '{"metadata":{"system.id":"forged"}}')]) {
    try {
      bad();
    } catch (e) {
      console.log(`refused (${e.code}): ${e.message.slice(0, 90)}...`);
    }
  }

  // How values and words are indexed.
  for (const value of ['"2024-01-15T10:30:45Z"', '1705314645000', '"  ΟΔΟΣ Σ  "', '[1,"A",true,null]', '{"b":1,"a":2}'])
    console.log(`value ${value} -> ${JSON.stringify(tavrin.parityNormalizeValue(value))}`);
  const words = tavrin.parityTokenize('Hello, hello WORLD a b_c 42 Straße');
  console.log('words:', words.map((w) => `${w}#${tavrin.parityHashWord(w)}`).join(' '));
  console.log('fields of a verb:', index.extractFieldNames('{"verb":"likes","type":"rel","sourceId":"a","targetId":"b"}').join(', '));
}

module.exports = main;
if (require.main === module) require('./run')(main);
