'use strict';
// The C interface: every function its header declares is exported by the
// module (which otherwise hides its symbols), and nothing else named tavrin_.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

test('the module exports exactly the functions of tavrin.h', () => {
  const header = fs.readFileSync(path.join(__dirname, '..', 'src', 'embedding', 'c_api', 'tavrin.h'), 'utf8');
  const declared = [...header.matchAll(/\b(tavrin_\w+)\s*\(/g)].map((x) => x[1]).sort();
  assert.ok(declared.includes('tavrin_cosine_distance') && declared.includes('tavrin_roaring64_free'));
  const symbols = execFileSync('nm', ['-D', '--defined-only', path.join(__dirname, '..', 'build', 'tavrin.node')],
    { encoding: 'utf8' });
  const exported = [...symbols.matchAll(/ T (tavrin_\w+)$/gm)].map((x) => x[1]).sort();
  assert.deepEqual(exported, [...new Set(declared)]);
});
