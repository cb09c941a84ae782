'use strict';
// Entity UUIDs to dense ints and back: durably (NativeBinaryIdMapper, with
// pins, maintenance and iterators) and in memory (NativeEntityIdMapper).
// `node examples/id_mapping.js`
const path = require('node:path');
const tavrin = require('tavrin');

async function main(dir) {
  const config = { uuidToIntPath: path.join(dir, 'u2i'), intToUuidPath: path.join(dir, 'i2u'), idSpace: 'u32' };
  const uuid = (n) => Buffer.from(`6f1c2a40d9e34c1b8a77${n.toString(16).padStart(12, '0')}`, 'hex');
  const mapper = tavrin.NativeBinaryIdMapper.create(config);
  mapper.setLogDurability('deferred');  // group the syncs: flush() below makes the mints durable
  for (let n = 0; n < 10000; n++) mapper.getOrAssign(uuid(n));
  mapper.remove(uuid(5));
  mapper.flush();
  console.log(`size ${mapper.size()}, int of uuid 42: ${mapper.getInt(uuid(42))}, uuid of int 42: ${mapper.getUuid(42).toString('hex')}`);

  // Maintenance folds the delta logs into the memory-mapped bases, off the
  // JavaScript thread; it waits while a pin holds the generation it would replace.
  const pin = mapper.pin(mapper.currentGeneration());
  let rows = await mapper.maintain(1000, true);
  console.log('maintain while pinned:', rows.map((r) => `${r.store} ${r.outcome}`).join(', '));
  pin.release();
  rows = await mapper.maintain(1000, true);
  console.log('maintain after release:', rows.map((r) => `${r.store} ${r.outcome} ${r.beforeBytes}->${r.afterBytes} bytes`).join(', '));

  // A second open in this process shares the open mapper; another process is refused.
  const reopened = tavrin.NativeBinaryIdMapper.openExisting(config);
  const same = [0, 42, 9999].every((n) => reopened.getInt(uuid(n)) === n);
  console.log(`reopened: size ${reopened.size()}, the same ints: ${same}, removed one gone: ${reopened.getInt(uuid(5)) === null}`);
  console.log('first live ints:', reopened.iterator().nextBatch(4).join(', '));

  // In memory, with a JSON form; an id space of u64 refuses the number forms.
  const people = ['ada', 'grace', 'edsger'].map((name) => `${name}-0000-0000-0000-000000000000`);
  const inMemory = new tavrin.NativeEntityIdMapper('u32');
  console.log('mint:', people.map((u) => `${u.split('-')[0]}=${inMemory.getOrAssign(u)}`).join(' '));
  const batch = inMemory.mapperGetIntBatch([people[1], 'unknown', people[0]], false);
  console.log(`batch lookup: resolved ${batch.resolved}, absent ${batch.absent}, found bytes [${[...batch.found]}]`);
  const json = inMemory.saveToJson();
  const loaded = new tavrin.NativeEntityIdMapper();
  loaded.loadFromJson(json);
  console.log(`saved as ${json.length} bytes of JSON; reloaded, edsger is ${loaded.getInt(people[2])}`);
  const wide = new tavrin.NativeEntityIdMapper('u64');
  try {
    wide.getOrAssign(people[0]);
  } catch (e) {
    console.log(`a u64 mapper refuses number forms: ${e.message.split(' — ')[0]} ...; getOrAssignBig -> ${wide.getOrAssignBig(people[0])}n`);
  }
}

module.exports = main;
if (require.main === module) require('./run')(main);
