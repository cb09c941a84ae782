'use strict';
// A NativeMetadataIndex over a fresh u32 id mapper under `dir`, sized for
// `n` entities, with deferred log syncs, as the metadata benchmarks use it.
function indexWithMapper({ NativeMetadataIndex, NativeBinaryIdMapper }, dir, n) {
  const path = require('node:path');
  const index = new NativeMetadataIndex();
  const mapper = NativeBinaryIdMapper.create({
    uuidToIntPath: path.join(dir, 'u2i'), intToUuidPath: path.join(dir, 'i2u'), idSpace: 'u32',
    intToUuidSize: BigInt(4096 + 24 * (n + 1024)),
  });
  mapper.setLogDurability('deferred');
  index.setIdMapper(mapper);
  return { index, mapper };
}

module.exports = { indexWithMapper };
