'use strict';
// Store services: deep-shard paths of entity UUIDs, hydration planning, the
// shard-migration manifest, and attach evidence (a census of artifact files
// compared with what the open manifest attests). `node examples/store_services.js`
const fs = require('node:fs');
const path = require('node:path');
const tavrin = require('tavrin');

async function main(dir) {
  const uuid = '3FA85F64-5717-4562-B3FC-2C963F66AFA6';
  console.log(tavrin.deepShardLayoutPath(uuid, 2), tavrin.deepShardLayoutPath(uuid, 3));  // depth 2 or 3
  const plan = tavrin.planHydration([uuid, '00000000-0000-0000-0000-000000000001'], 2);
  console.log(plan.shards.map((s) => `${s.shardPrefix}: ${s.uuids.length}`), 'migrate?', plan.migrationRecommended);
  const manifest = new tavrin.NativeShardMigrationManifest(2);  // a store at depth 2
  manifest.startMigration(3, 500n, BigInt(Date.now()));  // to depth 3, 500 entities, started now
  console.log(manifest.stateSummary().stateKind, 'paths to look in:', manifest.resolveLayoutPaths(uuid));

  manifest.recordProgress(500n, BigInt(Date.now()));
  manifest.beginCommit(BigInt(Date.now()));
  manifest.finalizeCommit();
  const bytes = manifest.toBytes();  // the host stores the manifest and reads it back
  console.log(`depth now ${tavrin.NativeShardMigrationManifest.fromBytes(bytes).currentDepth}; ` +
    `${bytes.length} bytes of JSON; a run of slow sorts that long starts one: ${tavrin.shouldStartShardMigration([true, true, false])}`);

  // A census of the artifact files of a projection, and an attach that
  // compares it with what the open manifest attests.
  const blobs = path.join(dir, 'blobs');
  fs.mkdirSync(blobs);
  fs.writeFileSync(path.join(blobs, 'vec.a'), 'abc');
  fs.writeFileSync(path.join(blobs, 'vec.b'), 'defgh');
  const attach = new tavrin.NativeOpenAttach();
  const census = await attach.census(blobs, ['vec']);  // files whose names begin "vec"
  console.log('census', census);
  fs.mkdirSync(path.join(dir, '_qel_open'));
  fs.writeFileSync(path.join(dir, '_qel_open', 'MANIFEST.json'), JSON.stringify({
    _fmt: 1, writtenBy: 'flush', projections: { vec: { generation: 7, epoch: 'e1', closedCleanly: true, census } },
  }));
  const verdict = await attach.attach(dir, blobs, 'vec', ['vec'], 7, 'e1');
  console.log(`attached ${verdict.attached}: ${verdict.detail}`);
}

module.exports = main;
if (require.main === module) require('./run')(main);
