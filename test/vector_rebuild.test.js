'use strict';
// NativeDiskAnn.rebuildFromExisting and rebuildFromExistingAsync as
// JavaScript sees them: the parameter table, rebuilding in place through
// staging names, the family stamp's generations and watermark, paths that
// name one file differently, and the promise that leaves the event loop free.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { N, DIM, familyVectors, rebuildParams } = require('./support/rebuild_family');

const { NativeDiskAnn } = engine;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-rebuild-'));
test.after(() => fs.rmSync(root, { recursive: true, force: true }));

let dirs = 0;
const freshDir = () => fs.mkdtempSync(path.join(root, `d${dirs++}-`));
const vectorsOf = (index) => new Float32Array(new Uint8Array(index.readVectorChunk(0, index.size())).buffer);
const rowsOf = (vectors, slots) => slots.flatMap((s) => Array.from(vectors.subarray(s * DIM, (s + 1) * DIM)));
const stampOf = (indexPath) => JSON.parse(fs.readFileSync(indexPath.replace(/\.dkan$/, '.familygen'), 'utf8'));

const base = path.join(freshDir(), 'base.dkan');
NativeDiskAnn.rebuildFromExisting(rebuildParams(base, 0));

test('the parameter table: each key refused with its code and message, in key order', () => {
  const out = path.join(freshDir(), 'x.dkan');
  const ok = { existingPath: base, liveOldSlots: [0], deltaCount: 0, dim: DIM, outputPath: out };
  const P = ' on DiskAnnRebuildFromExistingParams.';
  const cases = [
    // No object: the first key's read fails.
    [undefined, 'ObjectExpected', `Failed to get property with field \`existingPath\`${P}existingPath`],
    [null, 'ObjectExpected', `Failed to get property with field \`existingPath\`${P}existingPath`],
    [5, 'InvalidArg', 'Missing field `liveOldSlots`'],
    [{}, 'InvalidArg', 'Missing field `liveOldSlots`'],
    [{ ...ok, existingPath: 7 }, 'StringExpected',
      `Failed to convert napi value Number 7 into rust type \`String\`${P}existingPath`],
    [{ ...ok, existingPath: 'a\0b' }, 'InvalidArg', `path must not contain a NUL byte, got "a\\0b"${P}existingPath`],
    [{ ...ok, liveOldSlots: 'all' }, 'InvalidArg', `Given napi value is not an array${P}liveOldSlots`],
    [{ ...ok, liveOldSlots: [0, 'x'] }, 'NumberExpected',
      `Failed to convert napi value String into rust type \`u32\`${P}liveOldSlots`],
    [{ ...ok, deltaVectors: [1, 2] }, 'InvalidArg', `Failed to get Buffer pointer and length${P}deltaVectors`],
    [{ ...ok, deltaCount: undefined }, 'InvalidArg', 'Missing field `deltaCount`'],
    [{ ...ok, dim: undefined }, 'InvalidArg', 'Missing field `dim`'],
    [{ ...ok, outputPath: undefined }, 'InvalidArg', 'Missing field `outputPath`'],
    [{ ...ok, cfg: { mode: 3 } }, 'StringExpected',
      `Failed to convert napi value Number 3 into rust type \`String\` on DiskAnnConfig.mode${P}cfg`],
    [{ ...ok, slotIds: null }, 'InvalidArg', `Failed to create reference from Buffer${P}slotIds`],
    [{ ...ok, sourceGeneration: '7' }, 'NumberExpected',
      `Failed to convert napi value String into rust type \`f64\`${P}sourceGeneration`],
    [{ ...ok, modelId: null }, 'StringExpected',
      `Failed to convert napi value Null into rust type \`String\`${P}modelId`],
    [{ ...ok, dim: 0, slotIds: Buffer.alloc(3) }, 'GenericFailure', 'dim must be > 0'],
    [{ ...ok, deltaCount: 1 }, 'GenericFailure',
      'merged source invalid: config error: delta_count > 0 but delta buffer is None'],
    [{ ...ok, deltaVectors: Buffer.alloc(4) }, 'GenericFailure',
      'delta_vectors length (4) does not match delta_count*dim*4 (0)'],
    [{ ...ok, slotIds: Buffer.alloc(16) }, 'GenericFailure', 'slot_ids length (16) does not match node_count*8 (8)'],
    [{ ...ok, cfg: { mode: 'fast' } }, 'GenericFailure',
      "unknown DiskANN mode 'fast' (expected 'in-memory', 'hybrid', or 'on-disk')"],
    [{ ...ok, sourceGeneration: -1 }, 'GenericFailure', 'source_generation -1 is not a non-negative finite number'],
    [{ ...ok, sourceGeneration: NaN }, 'GenericFailure', 'source_generation NaN is not a non-negative finite number'],
    [{ ...ok, sourceGeneration: -Infinity }, 'GenericFailure',
      'source_generation -inf is not a non-negative finite number'],
    [{ ...ok, sourceGeneration: -1n }, 'GenericFailure', 'BigInt must be non-negative'],
    [{ ...ok, modelVariant: 'fp16' }, 'GenericFailure',
      'model_variant was supplied without model_id/model_dimension (a weight variant with no model names nothing)'],
    [{ ...ok, modelId: 'm' }, 'GenericFailure',
      'model_id and model_dimension must be supplied together (half a model identity is unverifiable at open time)'],
    [{ ...ok, existingPath: path.join(root, 'missing.dkan') }, 'GenericFailure', null],
    [{ ...ok, liveOldSlots: [N] }, 'GenericFailure',
      'merged source invalid: config error: live_old_slots contains a slot outside the existing index'],
    [{ ...ok, existingPath: undefined }, 'GenericFailure',
      'merged source invalid: config error: live_old_slots is non-empty but existing is None'],
    [{ ...ok, liveOldSlots: [] }, 'GenericFailure', 'merged source invalid: vector source must have at least one element'],
    [{ ...ok, dim: DIM + 1 }, 'GenericFailure',
      'merged source invalid: config error: existing index dim does not match requested dim'],
  ];
  for (const [params, code, message] of cases) {
    if (message === null) {
      assert.throws(() => NativeDiskAnn.rebuildFromExisting(params),
        (e) => e.code === code && e.message.startsWith('open existing index failed: '));
      continue;
    }
    throwsWith(() => NativeDiskAnn.rebuildFromExisting(params), code, message);
  }
  assert.deepEqual(fs.readdirSync(path.dirname(out)), [], 'nothing was written');
});

test('in place: the listed old slots in order, then the new vectors; no staging name left', () => {
  const dir = freshDir();
  const p = path.join(dir, 'main.dkan');
  fs.copyFileSync(base, p);
  const before = NativeDiskAnn.openExisting(p);  // keeps reading what it mapped
  const fresh = new Float32Array(2 * DIM).map((_, k) => 50 + k);
  const ids = [7n, 9n, 70000n, 3n, 4n];
  const slotIds = Buffer.alloc(8 * ids.length);
  ids.forEach((v, k) => slotIds.writeBigUInt64LE(v, 8 * k));
  const index = NativeDiskAnn.rebuildFromExisting({
    existingPath: p, liveOldSlots: [5, 1, 5], deltaVectors: Buffer.from(fresh.buffer), deltaCount: 2, dim: DIM,
    outputPath: p, cfg: { mode: 'in-memory' }, slotIds, sourceGeneration: 2n ** 63n + 1n,
    modelId: 'acme/encoder', modelDimension: 384, modelVariant: 'fp16-native' });
  assert.deepEqual(fs.readdirSync(dir).sort(), ['main.dkan', 'main.dkan.lock', 'main.familygen', 'main.slotmap', 'main.slotrev']);
  assert.equal(index.filePath(), p);
  assert.equal(index.size(), 5);
  assert.deepEqual(Array.from(vectorsOf(index)), [...rowsOf(familyVectors(0), [5, 1, 5]), ...fresh]);
  assert.deepEqual(index.slotIdsForSlots([0, 1, 2, 3, 4]), ids);
  assert.deepEqual(index.slotsForInts([70000n, 100n]), [2]);
  assert.equal(index.slotmapReady(), true);
  assert.deepEqual(Object.keys(index.lastRepairOutcome()), ['rounds', 'repaired', 'unreachable']);
  assert.equal(index.watermark(), 2n ** 63n + 1n);

  const stamp = stampOf(p);
  assert.deepEqual(Object.keys(stamp), ['family', 'generation', 'sourceGeneration', 'committedAt', 'model', 'members']);
  assert.equal(stamp.family, 'vector-base');
  assert.equal(stamp.generation, 1, 'the index was copied here without a stamp');
  assert.match(stamp.committedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.ok(Math.abs(Date.parse(stamp.committedAt) - Date.now()) < 60000);
  assert.deepEqual(stamp.model, { id: 'acme/encoder', dimension: 384, variant: 'fp16-native' });
  assert.deepEqual(stamp.members, { mode: 'enumerated', files: ['main.dkan', 'main.slotmap', 'main.slotrev']
    .map((name) => ({ path: name, bytes: fs.statSync(path.join(dir, name)).size })) });
  // The stamp's generation is read as text: 2^63 + 1 is beyond a double.
  assert.match(fs.readFileSync(path.join(dir, 'main.familygen'), 'utf8'), /"sourceGeneration":9223372036854775809,/);

  assert.equal(before.size(), N);
  assert.deepEqual(vectorsOf(before), familyVectors(0));
  assert.deepEqual(NativeDiskAnn.openExisting(p).slotIdsForSlots([0, 4]), [7n, 4n]);
});

test('family generations: 1, 2, and 1 again after a broken stamp; the watermark', () => {
  const dir = freshDir();
  const p = path.join(dir, 'g.dkan');
  const built = NativeDiskAnn.build(Buffer.from(familyVectors(1).buffer), DIM, p, { mode: 'in-memory' });
  assert.equal(built.watermark(), null, 'no stamp beside a built index');
  const rebuild = (extra) => NativeDiskAnn.rebuildFromExisting({
    existingPath: p, liveOldSlots: [0, 1, 2], deltaCount: 0, dim: DIM, outputPath: p, cfg: { mode: 'in-memory' }, ...extra });
  assert.equal(rebuild({}).watermark(), null, 'a stamp without a source generation');
  assert.equal(stampOf(p).generation, 1);
  assert.equal(rebuild({ sourceGeneration: 3.9 }).watermark(), 3n);
  assert.equal(stampOf(p).generation, 2);
  assert.deepEqual(stampOf(p).members.files.map((f) => f.path), ['g.dkan']);

  const stampPath = path.join(dir, 'g.familygen');
  fs.writeFileSync(stampPath, '{"family":"vector-base","generation":');
  const opened = NativeDiskAnn.openExisting(p);
  assert.throws(() => opened.watermark(), (e) => e.code === 'GenericFailure' &&
    e.message.startsWith(`watermark: family stamp unreadable: familygen stamp ${stampPath} present but unparseable: `));
  assert.equal(rebuild({ sourceGeneration: -0 }).watermark(), 0n);
  assert.equal(stampOf(p).generation, 1);
});

test('a relative and an absolute path to one file rebuild that file in place', () => {
  const dir = freshDir();
  const p = path.join(dir, 'r.dkan');
  fs.copyFileSync(base, p);
  const relative = path.relative(process.cwd(), p);
  assert.notEqual(relative, p);
  const index = NativeDiskAnn.rebuildFromExisting({
    existingPath: relative, liveOldSlots: [3, 2, 1, 0], deltaCount: 0, dim: DIM, outputPath: p, cfg: { mode: 'in-memory' } });
  assert.deepEqual(Array.from(vectorsOf(index)), rowsOf(familyVectors(0), [3, 2, 1, 0]));
  assert.deepEqual(fs.readdirSync(dir).sort(), ['r.dkan', 'r.dkan.lock', 'r.familygen']);
});

test('a family left mixed is refused when opened', () => {
  const dir = freshDir();
  const p = path.join(dir, 'm.dkan');
  NativeDiskAnn.rebuildFromExisting(rebuildParams(p, 1));
  // An older reverse map put back beside the new family.
  fs.writeFileSync(path.join(dir, 'm.slotrev'), Buffer.concat([fs.readFileSync(path.join(dir, 'm.slotrev')), Buffer.alloc(4)]));
  throwsWith(() => NativeDiskAnn.openExisting(p), 'GenericFailure',
    `open failed: family of ${p} is mixed: m.slotrev has ${fs.statSync(path.join(dir, 'm.slotrev')).size} bytes where its ` +
    `family stamp ${path.join(dir, 'm.familygen')} records ${stampOf(p).members.files[2].bytes} (a rebuild stopped ` +
    'between its renames, or a file of the family was replaced alone); rebuild the index');
});

test('the promise: checks at once, runs off the event loop, resolves with an instance or rejects', async () => {
  const dir = freshDir();
  throwsWith(() => NativeDiskAnn.rebuildFromExistingAsync({ liveOldSlots: [], deltaCount: 0, dim: 0, outputPath: 'x' }),
    'GenericFailure', 'dim must be > 0');
  throwsWith(() => NativeDiskAnn.rebuildFromExistingAsync(undefined), 'ObjectExpected',
    'Failed to get property with field `existingPath` on DiskAnnRebuildFromExistingParams.existingPath');

  await assert.rejects(NativeDiskAnn.rebuildFromExistingAsync({
    existingPath: path.join(dir, 'missing.dkan'), liveOldSlots: [0], deltaCount: 0, dim: DIM, outputPath: path.join(dir, 'o.dkan') }),
  (e) => e.code === 'GenericFailure' && e.message.startsWith('open existing index failed: '));

  // Enough vectors that the rebuild takes a while; the event loop keeps
  // turning meanwhile.
  const n = 2000;
  const dim = 32;
  const big = new Float32Array(n * dim).map((_, k) => Math.sin(k * 0.37) * 10);
  const p = path.join(dir, 'big.dkan');
  let ticks = 0;
  const timer = setInterval(() => { ticks++; }, 1);
  const pending = NativeDiskAnn.rebuildFromExistingAsync({
    liveOldSlots: [], deltaVectors: Buffer.from(big.buffer), deltaCount: n, dim, outputPath: p,
    cfg: { mode: 'in-memory' }, sourceGeneration: 12 });
  big.fill(0);  // the vectors were copied when the call returned
  const index = await pending;
  clearInterval(timer);
  assert.ok(index instanceof NativeDiskAnn);
  assert.ok(ticks >= 3, `the event loop turned ${ticks} times during the rebuild`);
  assert.equal(index.size(), n);
  assert.equal(index.watermark(), 12n);
  assert.equal(index.readVectorChunk(1, 1).readFloatLE(0), Math.fround(Math.sin(dim * 0.37) * 10));
  assert.deepEqual(fs.readdirSync(dir).sort(), ['big.dkan', 'big.dkan.lock', 'big.familygen']);
});
