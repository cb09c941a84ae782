'use strict';
// One writer per store, for every store reached by a path: a second open in
// this process shares the open store (so a layer that dropped its object can
// reopen at once, before the collector runs), another process holding it is
// refused, and what the holder acknowledged is there once it is gone.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { opener, holdInChild } = require('./support/one_writer');
const { N } = require('./support/rebuild_family');
const { throwsWith } = require('./support/assert_error');

const roots = [];
function freshTarget() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-one-writer-'));
  roots.push(root);
  return path.join(root, 'store');
}
test.after(() => {
  for (const root of roots) fs.rmSync(root, { recursive: true, force: true });
});

// What reading a store gives after entries `ns` were written to it: the
// vector family takes no writes and reads as its size.
const readsAs = (kind, ns) => (kind === 'vectorFamily' ? [N] : ns);

for (const [kind, store] of Object.entries(opener)) {
  test(`${kind}: two objects at once share the store; dropped, it reopens at once`, () => {
    const target = freshTarget();
    let first = store.open(target);
    store.write(first, 1);
    let second = store.open(target);
    assert.notEqual(second, first);
    store.write(second, 2);
    assert.deepEqual(store.read(first), readsAs(kind, [1, 2]), 'the first sees the second\'s write');
    first = null;
    second = null;
    // No collection in between: the dropped objects may still hold the store.
    const again = store.open(target);
    store.write(again, 3);
    assert.deepEqual(store.read(again), readsAs(kind, [1, 2, 3]));
  });

  test(`${kind}: another process holding the store refuses an open here; its writes outlive it`, async () => {
    const target = freshTarget();
    const holder = await holdInChild('hold_store.js', [kind, target]);
    const refusal = store.refusal(target);
    if (refusal === null) {
      assert.deepEqual(store.read(store.open(target)), readsAs(kind, [1]), 'readers take no lock');
    } else {
      throwsWith(() => store.open(target), 'GenericFailure', refusal);
    }
    assert.equal(await holder.release(), 0);
    assert.deepEqual(store.read(store.open(target)), readsAs(kind, [1]));
  });
}
