// Holds every #include of src/ and tests/cpp/ to the layering declared in
// src/CMakeLists.txt (the tavrin_subsystem and tavrin_bindings stanzas):
//   - a file of a subsystem includes its own folder and the folders of the
//     subsystems it depends on, directly or through them;
//   - only bindings (*_napi files) include the bindings folder (boundary/),
//     which itself includes only what its stanza names;
//   - only bindings include node_api.h;
//   - no include cycle joins two folders;
//   - namespaces follow folders: a file of src/<folder>/ (nested folders
//     included) opens tavrin::<folder> or a namespace nested in it, and
//     common/, the shared vocabulary, opens tavrin itself.
// Tests in tests/cpp/<subsystem>/ follow their subsystem's rule (test
// helpers of another subsystem's folder count as that subsystem).
// Prints one line per offence and exits 1 if there is any.
'use strict';
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..');
const declarations = path.join(root, 'src', 'CMakeLists.txt');

// name -> direct dependencies, from the stanzas; the bindings folder apart.
function readLayers() {
  const text = fs.readFileSync(declarations, 'utf8').replace(/#.*$/gm, '');
  const deps = new Map();
  let bindings = null;
  for (const m of text.matchAll(/^\s*tavrin_(subsystem|bindings)\(([^)]*)\)/gm)) {
    const [name, ...rest] = m[2].trim().split(/\s+/);
    const list = [];
    let keyword = null;
    for (const word of rest) {
      if (/^[A-Z]+$/.test(word)) keyword = word;
      else if (keyword === 'DEPENDS') list.push(word);
    }
    if (m[1] === 'bindings') bindings = { name, deps: list };
    else deps.set(name, list);
  }
  return { deps, bindings };
}

function closure(deps, name) {
  const out = new Set();
  const stack = [...(deps.get(name) || [])];
  while (stack.length) {
    const d = stack.pop();
    if (out.has(d)) continue;
    out.add(d);
    stack.push(...(deps.get(d) || []));
  }
  return out;
}

function* sources(dir) {
  if (!fs.existsSync(dir)) return;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) yield* sources(p);
    else if (/\.(h|hpp|cpp|cc|inc)$/.test(entry.name)) yield p;
  }
}

const { deps, bindings } = readLayers();
const folders = new Set([...deps.keys(), bindings.name]);
const allowed = new Map();
for (const name of deps.keys()) allowed.set(name, new Set([name, ...closure(deps, name)]));
allowed.set(bindings.name, new Set([bindings.name, ...bindings.deps.flatMap(
  (d) => [d, ...closure(deps, d)])]));

function namespaceFollows(ns, folder) {
  if (folder === 'common') return ns === 'tavrin';
  return ns === `tavrin::${folder}` || ns.startsWith(`tavrin::${folder}::`);
}

const offences = [];
const edges = new Map();  // folder -> folder -> first file seen
function check(file, folder, isTest) {
  const rel = path.relative(root, file);
  const isBinding = /_napi\.[a-z]+$/.test(file);
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  lines.forEach((line, i) => {
    const where = `${rel}:${i + 1}`;
    const ns = /^namespace (tavrin(::\w+)*)\s*\{/.exec(line);
    if (ns && !isTest && !namespaceFollows(ns[1], folder)) {
      const own = folder === 'common' ? 'tavrin' : `tavrin::${folder}`;
      offences.push(`${where}: namespace ${ns[1]} in ${folder}/; its namespace is ${own}`);
    }
    const m = /^\s*#\s*include\s*([<"])([^>"]+)[>"]/.exec(line);
    if (!m) return;
    if (m[2] === 'node_api.h' && !isBinding) {
      offences.push(`${where}: only bindings (*_napi files) include node_api.h`);
      return;
    }
    const top = m[2].split('/')[0];
    if (m[1] !== '"' || !m[2].includes('/') || !folders.has(top)) return;
    if (top === bindings.name && folder !== top && (!isBinding || isTest)) {
      offences.push(`${where}: ${folder} core code includes ${m[2]}; ` +
                    `only bindings (*_napi files) include ${top}/`);
    } else if (top !== bindings.name && !allowed.get(folder).has(top)) {
      offences.push(`${where}: ${folder} includes ${m[2]}, but ${folder} does not ` +
                    `depend on ${top} (src/CMakeLists.txt)`);
    }
    if (!isTest && top !== folder) {
      if (!edges.has(folder)) edges.set(folder, new Map());
      if (!edges.get(folder).has(top)) edges.get(folder).set(top, where);
    }
  });
}

for (const entry of fs.readdirSync(path.join(root, 'src'), { withFileTypes: true })) {
  if (!entry.isDirectory()) continue;
  if (!folders.has(entry.name)) {
    offences.push(`src/${entry.name}/: not declared in src/CMakeLists.txt`);
    continue;
  }
  for (const file of sources(path.join(root, 'src', entry.name))) check(file, entry.name, false);
}
for (const name of deps.keys())
  for (const file of sources(path.join(root, 'tests', 'cpp', name))) check(file, name, true);

// Include cycles between folders: a path back to where it started.
const state = new Map();  // folder -> 1 on the path, 2 done
function visit(folder, trail) {
  state.set(folder, 1);
  for (const [next, where] of edges.get(folder) || []) {
    if (state.get(next) === 1) {
      const cycle = [...trail.slice(trail.indexOf(next)), folder, next];
      const hops = cycle.slice(1).map((to, i) => edges.get(cycle[i]).get(to));
      offences.push(`include cycle ${cycle.join(' -> ')}: ${hops.join(', ')}`);
    } else if (!state.has(next)) {
      visit(next, [...trail, folder]);
    }
  }
  state.set(folder, 2);
}
for (const folder of edges.keys()) if (!state.has(folder)) visit(folder, []);

for (const line of offences) console.log(line);
if (offences.length) {
  console.log(`check-layers: ${offences.length} offence(s) against the layers of src/CMakeLists.txt`);
  process.exit(1);
}
console.log(`check-layers: ${folders.size} folders, includes follow the layers`);
