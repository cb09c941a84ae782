'use strict';
// One writer per store: another process holding the stores refuses both
// factories and nothing is written; a second open in this process shares the
// open mapper; paths with a NUL are refused before any file is touched.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { engine } = require('./support/load');
const { storeDirs, uuid, collectGarbage } = require('./support/binary_id_mapper');
const { throwsWith } = require('./support/assert_error');
const { holdInChild } = require('./support/one_writer');

const { NativeBinaryIdMapper, NativeGenerationLogFactSource } = engine;

// Every file under `root` with its bytes.
function filesUnder(root) {
  const out = {};
  for (const name of fs.readdirSync(root, { recursive: true })) {
    const file = path.join(root, name);
    if (fs.statSync(file).isFile()) out[name] = fs.readFileSync(file).toString('hex');
  }
  return out;
}

test('another process holding the stores refuses both factories, and nothing is written', async () => {
  const dirs = storeDirs();
  const holder = await holdInChild('hold_mapper.js', [dirs.uuidToIntPath, dirs.intToUuidPath]);

  const before = filesUnder(dirs.root);
  const config = { uuidToIntPath: dirs.uuidToIntPath, intToUuidPath: dirs.intToUuidPath };
  const locked = `shadow-page kv: shadow_page_mmap_kv I/O: store directory ${dirs.uuidToIntPath} is locked by another opener (one writer per store)`;
  throwsWith(() => NativeBinaryIdMapper.create(config), 'GenericFailure', `create failed: ${locked}`);
  throwsWith(() => NativeBinaryIdMapper.openExisting(config), 'GenericFailure', `open failed: ${locked}`);
  assert.deepEqual(filesUnder(dirs.root), before, 'the refused opens wrote nothing');

  await holder.release();
  const mapper = NativeBinaryIdMapper.openExisting(config);
  assert.equal(mapper.getIntBig(uuid(7)), 0n);
});

test('a second open in this process shares the open mapper until both objects are collected', async () => {
  const dirs = storeDirs();
  const config = { uuidToIntPath: dirs.uuidToIntPath, intToUuidPath: dirs.intToUuidPath, idSpace: 'u32' };
  const elsewhere = path.join(dirs.root, 'elsewhere');
  (() => {
    const first = NativeBinaryIdMapper.create(config);
    first.getOrAssign(uuid(1));
    // Options other than the directories shape only new stores: the open ones keep theirs.
    const second = NativeBinaryIdMapper.openExisting({ ...config, idSpace: 'u64', bucketCapacity: 64 });
    assert.notEqual(second, first);
    assert.equal(second.idSpace(), 'u32');
    assert.equal(second.getInt(uuid(1)), 0);
    assert.equal(second.getOrAssign(uuid(2)), 1);
    assert.equal(first.getInt(uuid(2)), 1);
    assert.deepEqual(second.paths(), first.paths());

    // A directory of the open mapper cannot be paired with another one.
    throwsWith(() => NativeBinaryIdMapper.create({ uuidToIntPath: dirs.uuidToIntPath, intToUuidPath: elsewhere }),
      'GenericFailure',
      `create failed: i/o: store directory ${dirs.uuidToIntPath} is open in this process in the mapper of uuid_to_int ${dirs.uuidToIntPath} and int_to_uuid ${dirs.intToUuidPath}; it cannot be paired with ${elsewhere}`);
    assert.equal(fs.existsSync(elsewhere), false);
  })();

  // Both objects collected, the mapper closed: the directory is free again.
  await collectGarbage();
  const alone = NativeBinaryIdMapper.create({ uuidToIntPath: dirs.uuidToIntPath, intToUuidPath: elsewhere });
  assert.equal(alone.getIntBig(uuid(2)), 1n);
});

test('a worker thread opening the stores of an open mapper shares it', async () => {
  const { Worker } = require('node:worker_threads');
  const dirs = storeDirs();
  const config = { uuidToIntPath: dirs.uuidToIntPath, intToUuidPath: dirs.intToUuidPath };
  const mapper = NativeBinaryIdMapper.create(config);
  mapper.getOrAssignBig(uuid(1));
  const worker = new Worker(`
    const { workerData, parentPort } = require('node:worker_threads');
    const { engine } = require(workerData.load);
    const m = engine.NativeBinaryIdMapper.openExisting(workerData.config);
    parentPort.postMessage(String(m.getOrAssignBig(Buffer.from(workerData.uuid))));
  `, { eval: true, workerData: { load: path.join(__dirname, 'support', 'load.js'), config, uuid: uuid(2) } });
  // Listen for the exit before waiting for the message: the worker may end first.
  const exited = new Promise((resolve) => worker.on('exit', resolve));
  const minted = await new Promise((resolve, reject) => { worker.on('message', resolve); worker.on('error', reject); });
  await exited;
  assert.equal(minted, '1');
  assert.equal(mapper.getIntBig(uuid(2)), 1n, 'the worker minted into this mapper');
  assert.equal(mapper.nextIntBig(), 2n);
});

test('every path taken from JavaScript refuses a NUL before touching a file', () => {
  const dirs = storeDirs();
  const cut = path.join(dirs.root, 'u2i');
  const bad = `${cut}\0junk`;
  const quoted = `"${cut}\\0junk"`;
  const config = { uuidToIntPath: dirs.uuidToIntPath, intToUuidPath: dirs.intToUuidPath };
  const cases = [
    ['create uuidToIntPath', () => NativeBinaryIdMapper.create({ ...config, uuidToIntPath: bad }),
      `path must not contain a NUL byte, got ${quoted} on BinaryIdMapperConfig.uuidToIntPath`],
    ['create intToUuidPath', () => NativeBinaryIdMapper.create({ ...config, intToUuidPath: bad }),
      `path must not contain a NUL byte, got ${quoted} on BinaryIdMapperConfig.intToUuidPath`],
    ['openExisting uuidToIntPath', () => NativeBinaryIdMapper.openExisting({ ...config, uuidToIntPath: bad }),
      `path must not contain a NUL byte, got ${quoted} on BinaryIdMapperConfig.uuidToIntPath`],
    ['openExisting intToUuidPath', () => NativeBinaryIdMapper.openExisting({ ...config, intToUuidPath: bad }),
      `path must not contain a NUL byte, got ${quoted} on BinaryIdMapperConfig.intToUuidPath`],
  ];
  for (const [name, fn, message] of cases) {
    assert.doesNotThrow(() => throwsWith(fn, 'InvalidArg', message), name);
    assert.deepEqual(fs.readdirSync(dirs.root), [], `${name} made a file`);
  }

  // A system file's path followed by "\0.seg" must not read that file.
  let caught;
  try {
    NativeGenerationLogFactSource.open(['/etc/passwd\0.seg']);
  } catch (e) {
    caught = e;
  }
  assert.ok(caught, 'NativeGenerationLogFactSource.open accepted a path with a NUL');
  assert.equal(caught.code, 'InvalidArg');
  assert.ok(caught.message.startsWith('path must not contain a NUL byte, got "/etc/passwd\\0.seg"'), caught.message);
});
