'use strict';
// A process rebuilding one vector index family in place, round after round,
// is killed with SIGKILL at random points, several times over. Reopening
// gives the last acknowledged family or the one in flight, whole (index,
// slot maps and stamp of one family); a family left mixed by a kill between
// the renames is refused, never opened, and the next rebuild replaces it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine } = require('./support/load');
const { runUntilKilled } = require('./support/kill_child');
const { N, familyVectors, familyInts, rebuildParams } = require('./support/rebuild_family');

const { NativeDiskAnn } = engine;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-rebuild-crash-'));
test.after(() => fs.rmSync(root, { recursive: true, force: true }));

const vectorsOf = (index) => new Float32Array(new Uint8Array(index.readVectorChunk(0, N)).buffer);
const slots = Array.from({ length: N }, (_, s) => s);

// Which family each file under a final name holds (undefined: none known).
function familiesOnDisk(indexPath, candidates) {
  const copy = path.join(root, 'probe.dkan');  // alone: no maps, no stamp
  fs.copyFileSync(indexPath, copy);
  const vectors = vectorsOf(NativeDiskAnn.openExisting(copy));
  const forward = fs.readFileSync(indexPath.replace(/\.dkan$/, '.slotmap'));
  const ints = slots.map((s) => forward.readBigUInt64LE(64 + 8 * s));
  const reverse = fs.readFileSync(indexPath.replace(/\.dkan$/, '.slotrev'));
  const stamp = JSON.parse(fs.readFileSync(indexPath.replace(/\.dkan$/, '.familygen'), 'utf8'));
  const find = (same) => candidates.find(same);
  return {
    index: find((i) => familyVectors(i).every((x, k) => x === vectors[k])),
    forward: find((i) => familyInts(i).every((v, s) => v === ints[s])),
    reverse: find((i) => familyInts(i).every((v, s) => reverse.readUInt32LE(64 + 4 * Number(v)) === s + 1)),
    stamp: find((i) => stamp.sourceGeneration === i),
  };
}

test('a rebuild killed at any point leaves the old family, the new one, or a refused mix', async () => {
  const indexPath = path.join(root, 'family.dkan');
  NativeDiskAnn.rebuildFromExisting(rebuildParams(indexPath, 0));
  let next = 1;
  let opened = 0;
  let refused = 0;
  for (let round = 0; round < 6; round++) {
    const afterMs = 20 + Math.floor(Math.random() * 200);
    const acked = await runUntilKilled('rebuild_until_killed.js', [indexPath, String(next)], 0, 'family',
      { afterMs });
    const last = acked.length ? acked[acked.length - 1][0] : next - 1;
    const candidates = [last, last + 1];
    let index;
    try {
      index = NativeDiskAnn.openExisting(indexPath);
    } catch (e) {
      assert.match(e.message, /^open failed: family of .* is mixed: /, `round ${round}`);
      const found = familiesOnDisk(indexPath, candidates);
      const parts = Object.values(found);
      assert.ok(parts.every((i) => i !== undefined), `round ${round}: every file is of family ${last} or ${last + 1}`);
      assert.ok(new Set(parts).size > 1, `round ${round}: refused a family that was whole: ${JSON.stringify(found)}`);
      refused++;
    }
    if (index) {
      const w = Number(index.watermark());
      assert.ok(candidates.includes(w), `round ${round}: watermark ${w}, acknowledged ${last}`);
      assert.deepEqual(vectorsOf(index), familyVectors(w), `round ${round}: vectors of family ${w}`);
      assert.deepEqual(index.slotIdsForSlots(slots), familyInts(w), `round ${round}: slot map of family ${w}`);
      assert.deepEqual(index.slotsForInts(familyInts(w)), slots, `round ${round}: reverse map of family ${w}`);
      opened++;
    }
    next = last + 2;  // past the round in flight
    // The next rebuild replaces whatever the kill left.
    const repaired = NativeDiskAnn.rebuildFromExisting(rebuildParams(indexPath, next, { existingPath: indexPath }));
    assert.equal(repaired.watermark(), BigInt(next));
    assert.equal(NativeDiskAnn.openExisting(indexPath).watermark(), BigInt(next));
    next++;
  }
  assert.equal(opened + refused, 6);
  assert.deepEqual(fs.readdirSync(root).filter((n) => n.startsWith('family.')).sort(),
    ['family.dkan', 'family.dkan.lock', 'family.familygen', 'family.slotmap', 'family.slotrev']);
});
