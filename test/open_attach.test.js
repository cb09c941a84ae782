'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');
const { writeFile, writeGz, makeRoot } = require('./support/canonical_tree');

const { NativeOpenAttach } = engine;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-attach-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// The census digest of listing lines, computed here.
const digestOf = (lines) => crypto.createHash('sha256').update(lines.join('\n')).digest('hex').slice(0, 32);

// A blob root holding vec.a (3 bytes), vec.b (7 bytes), vec.d/x/y/z and other.
function blobRoot() {
  const blob = fs.mkdtempSync(path.join(tmp, 'blob-'));
  writeFile(path.join(blob, 'vec.a'), 'abc');
  writeFile(path.join(blob, 'vec.b'), '1234567');
  writeFile(path.join(blob, 'vec.d', 'x', 'y', 'z'), 'deep');
  writeFile(path.join(blob, 'other'), 'x');
  return blob;
}
const vecLines = ['vec.a|3', 'vec.b|7', 'vec.d/x/y/|1'];

test('class surface and censuses', async () => {
  assert.deepEqual(Object.getOwnPropertyNames(NativeOpenAttach.prototype).filter((n) => n !== 'constructor'),
    ['attach', 'census', 'censusSync']);
  const attach = new NativeOpenAttach('ignored');
  const blob = blobRoot();
  const census = attach.censusSync(blob, ['vec', 'vec.a']);
  assert.deepEqual(census, { mode: 'digest', digest: digestOf(vecLines), entries: 3, bytes: 10 });
  assert.deepEqual(Object.keys(census), ['mode', 'digest', 'entries', 'bytes']);
  assert.deepEqual(await attach.census(blob, ['vec', 'vec.a']), census);
  assert.deepEqual(attach.censusSync(blob, []), { mode: 'digest', digest: digestOf([]), entries: 0, bytes: 0 });
  assert.deepEqual(attach.censusSync(blob, ['']).entries, 4);
  assert.equal(attach.censusSync(path.join(tmp, 'missing'), ['']), null);
  assert.equal(await attach.census(path.join(tmp, 'missing'), ['']), null);
  throwsWith(() => attach.censusSync(blob, 'vec'), 'InvalidArg', 'Given napi value is not an array');
  throwsWith(() => attach.census(1, []), 'StringExpected', 'Failed to convert napi value Number 1 into rust type `String`');
  throwsWith(() => NativeOpenAttach.prototype.censusSync.call({}, blob, []), 'InvalidArg',
    'Failed to unwrap exclusive reference of `NativeOpenAttach` type from napi value');
});

const attestation = (extra = {}) => ({ generation: 7, epoch: 'e1', ...extra });
function manifestRoot(manifest, { gz = false } = {}) {
  const root = makeRoot(tmp);
  const file = path.join(root, '_qel_open', 'MANIFEST.json');
  if (manifest !== null) {
    const text = typeof manifest === 'string' ? manifest : JSON.stringify(manifest);
    if (gz) writeGz(file, text); else writeFile(file, text);
  }
  return root;
}
const census = (entries, bytes, digest = digestOf(vecLines)) => ({ mode: 'digest', digest, entries, bytes });

test('attach verdicts with their reasons, details and evidence', async () => {
  const attach = new NativeOpenAttach();
  const blob = blobRoot();
  const run = (root, { blobRoot: b = blob, projection = 'vec', generation = 7, epoch = 'e1', head } = {}) =>
    attach.attach(root, b, projection, ['vec'], generation, epoch, head);

  let o = await run(manifestRoot(null), { blobRoot: null });
  assert.deepEqual(Object.keys(o), ['attached', 'reason', 'detail', 'cleanClose', 'censusMs', 'totalMs']);
  assert.equal(o.reason, 'no-manifest');
  assert.equal(o.detail, 'no open manifest at _qel_open/MANIFEST.json — this store has never been flushed by a build that writes one, or the manifest was lost. The vec projection cannot be attached on evidence it does not have');
  o = await run(manifestRoot(null));
  assert.deepEqual(o.census, census(3, 10));

  o = await run(manifestRoot({ projections: { vec: attestation() } }));
  assert.equal(o.reason, 'format-version');
  assert.equal(o.detail, "the open manifest is format 0 and this build reads 1 — refusing to interpret a shape it does not know rather than guessing at the vec projection's state");
  assert.equal(o.writtenBy, 'unknown');

  o = await run(manifestRoot({ _fmt: 1, projections: { vec: attestation(), text: { generation: 7 } } }), { projection: 'text' });
  assert.equal(o.reason, 'projection-absent');
  assert.equal(o.detail, 'the open manifest attests vec but not the text projection — it has no attestation to stand on');
  assert.equal(o.cleanClose, false);

  o = await run(manifestRoot({ _fmt: 1, projections: { vec: attestation({ closedCleanly: true }) } }), { generation: 8 });
  assert.equal(o.reason, 'generation-mismatch');
  assert.match(o.detail, /attests vec generation @g7 but this open's own stamp resolved @g8 — /);
  assert.equal(o.cleanClose, true);

  o = await attach.attach(manifestRoot({ _fmt: 1, projections: { vec: attestation({ closedCleanly: true }) } }), undefined, 'vec', ['vec'], 7, 'e1');
  assert.equal(o.reason, 'census-unavailable');
  assert.equal(o.cleanClose, true);
  assert.equal('census' in o, false);

  o = await run(manifestRoot({ _fmt: 1, projections: { vec: attestation() } }));
  assert.equal(o.reason, 'census-unavailable', 'an attestation without a census never attaches');
  assert.deepEqual(o.census, census(3, 10));

  o = await run(manifestRoot({ _fmt: 1, projections: { vec: attestation({ census: census(4, 10, 'x') }) } }));
  assert.equal(o.reason, 'artifact-drift');
  assert.ok(o.detail.includes(`(census digest x vs ${digestOf(vecLines)}; 4 → 3 artifact(s), 10 → 10 byte(s))`), o.detail);

  o = await run(manifestRoot({ _fmt: 1, projections: { vec: attestation({ watermark: 10, census: census(3, 10) }) } }), { head: 9 });
  assert.equal(o.reason, 'watermark-ahead-of-log');
  assert.equal('watermark' in o, false);
});

test('an attach that succeeds, from a compressed manifest', async () => {
  const attach = new NativeOpenAttach();
  const blob = blobRoot();
  const root = manifestRoot({ _fmt: 1, writtenBy: 'flush', writtenAt: '2024-05-01',
    projections: { vec: attestation({ watermark: 10, closedCleanly: true, census: census(2, 3, 'older') }) } }, { gz: true });
  writeFile(path.join(root, '_qel_open', 'MANIFEST.json'), '{damaged');
  const o = await attach.attach(root, blob, 'vec', ['vec'], 7, 'e1', 12);
  assert.deepEqual(Object.keys(o), ['attached', 'detail', 'watermark', 'cleanClose', 'census', 'censusMs', 'totalMs', 'writtenBy', 'writtenAt']);
  assert.equal(o.attached, true);
  assert.equal(o.detail, 'vec attaches at generation @g7, the artifact set only GREW since the attestation (2 → 3 artifact(s), 3 → 10 byte(s)) — the shape a process that kept writing and then stopped without closing leaves behind, caught up to log generation 10 (head 12) — attested by the flush of 2024-05-01, which was a CLEAN CLOSE');
  assert.equal(o.watermark, 10);
  assert.deepEqual(o.census, census(3, 10));
  assert.ok(o.censusMs >= 0 && o.totalMs >= o.censusMs, `${o.censusMs} ${o.totalMs}`);

  throwsWith(() => attach.attach(root, blob, 'vec', ['vec'], '7', 'e1'), 'NumberExpected',
    'Failed to convert napi value String into rust type `f64`');
  throwsWith(() => attach.attach(root, blob, 'vec', ['vec'], 7, 'e1', 'head'), 'NumberExpected',
    'Failed to convert napi value String into rust type `f64`');
  throwsWith(() => attach.attach(root, 5, 'vec', ['vec'], 7, 'e1'), 'StringExpected',
    'Failed to convert napi value Number 5 into rust type `String`');
});
