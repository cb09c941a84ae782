'use strict';
// The README's JavaScript: every snippet is code of an example in examples/
// and runs as written after the README's first snippet; the demo lists every
// example; every page the README and docs/ link to exists.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');

const root = path.join(__dirname, '..');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const [prelude, ...snippets] = [...readme.matchAll(/```js\n([\s\S]*?)```/g)].map((m) => m[1]);
const examplesDir = path.join(root, 'examples');
const exampleFiles = fs.readdirSync(examplesDir).filter((f) => f.endsWith('.js') && f !== 'demo.js' && f !== 'run.js');

// Lines without their indentation, so that a snippet matches its place in a function body.
const trimmedLines = (text) => text.trimEnd().split('\n').map((line) => line.trim());

function exampleHolding(snippet) {
  const want = trimmedLines(snippet);
  return exampleFiles.find((file) => {
    const have = trimmedLines(fs.readFileSync(path.join(examplesDir, file), 'utf8'));
    return have.some((_, at) => want.every((line, k) => have[at + k] === line));
  });
}

// Runs `code` in a child node from the checkout (so that require('tavrin')
// resolves to it) with its temporary files under a directory of its own.
async function runNode(args) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-readme-'));
  try {
    return await new Promise((resolve) => {
      execFile(process.execPath, args, { cwd: root, env: { ...process.env, TMPDIR: tmp }, timeout: 120_000, maxBuffer: 1 << 24 },
        (error, stdout, stderr) => resolve({ code: error ? error.code ?? error.signal : 0, stdout, stderr }));
    });
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

test('every section of the usage part has a snippet; the prelude loads the module', () => {
  assert.match(prelude, /require\('tavrin'\)/);
  const usage = readme.slice(readme.indexOf('## Using it'), readme.indexOf('\n## ', readme.indexOf('## Using it') + 1));
  const sections = usage.split('\n### ').slice(1);
  assert.ok(sections.length > 0);
  for (const section of sections) assert.match(section, /```js\n/, `section "${section.split('\n')[0]}"`);
});

test('every snippet is the code of an example and runs as written', { concurrency: 4 }, async (t) => {
  await Promise.all(snippets.map((snippet) => t.test(snippet.split('\n')[0].slice(0, 70), async () => {
    assert.ok(exampleHolding(snippet), 'the snippet is not the code of any file in examples/');
    const code = `${prelude}(async () => {\n${snippet}})().catch((e) => { console.error(e); process.exitCode = 1; });`;
    const run = await runNode(['-e', code]);
    assert.equal(run.code, 0, run.stderr);
  })));
});

test('the demo lists every example', () => {
  const demo = fs.readFileSync(path.join(examplesDir, 'demo.js'), 'utf8');
  for (const file of exampleFiles) assert.ok(demo.includes(`['${file.replace(/\.js$/, '')}',`), `${file} is not in the demo`);
});

test('the pages the README and docs/ link to, and the tree paths they name, exist', () => {
  const docs = path.join(root, 'docs');
  const pages = [path.join(root, 'README.md'), ...fs.readdirSync(docs).filter((f) => f.endsWith('.md')).map((f) => path.join(docs, f))];
  for (const page of pages) {
    const text = fs.readFileSync(page, 'utf8');
    for (const [, link] of text.matchAll(/\]\(([^)#:]+)\)/g))
      assert.ok(fs.existsSync(path.join(path.dirname(page), link)), `${path.relative(root, page)}: ${link}`);
    // Paths in code spans, such as `src/vector/build/` or `examples/graph.js`; patterns are left out.
    for (const [, named] of text.matchAll(/`((?:src|examples|docs|bench|scripts|test|tests)\/[\w./-]*)`/g))
      assert.ok(fs.existsSync(path.join(root, named)), `${path.relative(root, page)}: ${named}`);
  }
});
