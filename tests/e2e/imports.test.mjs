// scripts/check-imports on small trees of modules written for each case: every way a module names
// another must reach the graph, so a cycle made through any of them is reported.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { ROOT } from './rig.mjs';

function check(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ardeno-imports-'));
  try {
    for (const [name, text] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
      fs.writeFileSync(path.join(dir, name), text);
    }
    const r = spawnSync(path.join(ROOT, 'scripts/check-imports'), [dir], { encoding: 'utf8', timeout: 30000 });
    return { status: r.status, out: r.stdout + r.stderr };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The reported cycles, each as its modules in order, starting from the first in name order.
function cyclesIn(out) {
  return [...out.matchAll(/^import cycle: (.+)$/gm)].map(([, chain]) => {
    const ring = chain.split(' -> ').slice(0, -1);
    const at = ring.indexOf([...ring].sort()[0]);
    return [...ring.slice(at), ...ring.slice(0, at)];
  });
}

// b.js imports a.js in each case; a.js closes the cycle in the form the case names.
const CYCLES = [
  ['a named import on one line', `import { b } from './b.js';\nexport const a = 1;\n`],
  ['a named import over several lines', `import {\n  b,\n  bb,\n} from './b.js';\nexport const a = b + bb;\n`],
  ['a default and namespace import', `import b, * as all from "./b.js";\nexport const a = [b, all];\n`],
  ['a re-export', `export { b as a } from './b.js';\n`],
  ['a re-export of everything', `export * from './b.js';\n`],
  ['an import for its effect alone', `import './b.js';\nexport const a = 1;\n`],
  ['an import after another one', `import { c } from './c.js';\nimport { b } from './b.js';\nexport const a = b + c;\n`],
];

for (const [form, a] of CYCLES) {
  test(`a cycle closed by ${form} is reported`, () => {
    const r = check({ 'a.js': a, 'b.js': `import { a } from './a.js';\nexport const b = a;\nexport const bb = 2;\nexport default 3;\n`,
      'c.js': 'export const c = 1;\n' });
    assert.equal(r.status, 1, r.out);
    assert.deepEqual(cyclesIn(r.out), [['a.js', 'b.js']], r.out);
  });
}

test('a cycle through three modules in two folders is reported as its chain; one direction passes', () => {
  const files = {
    'main.js': `import { view } from './views/view.js';\nview();\n`,
    'views/view.js': `import { load } from '../data/load.js';\nexport const view = () => load();\n`,
    'data/load.js': `import { ask } from '../base/ask.js';\nexport const load = () => ask();\n`,
    'base/ask.js': `export const ask = () => 1;\n// import { view } from '../views/view.js' is only a comment\n`,
  };
  const fine = check(files);
  assert.equal(fine.status, 0, fine.out);
  assert.equal(fine.out, '');

  const looped = check({ ...files, 'base/ask.js': `import { view } from '../views/view.js';\nexport const ask = () => view;\n` });
  assert.equal(looped.status, 1, looped.out);
  assert.deepEqual(cyclesIn(looped.out), [['base/ask.js', 'views/view.js', 'data/load.js']], looped.out);
});

test('an import of a module that does not exist is reported', () => {
  const r = check({ 'a.js': `import { b } from './gone.js';\nexport const a = b;\n` });
  assert.equal(r.status, 1, r.out);
  assert.match(r.out, /^a\.js: imports gone\.js, which does not exist$/m);
});
