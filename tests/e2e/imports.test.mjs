// scripts/check-imports on small trees of modules written for each case, with a drawing of their layers:
// every way a module names another must reach the graph, so a cycle or an import against the drawing
// made through any of them is reported. Then the page's own tree against README's drawing.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { ROOT, helperProgram } from './rig.mjs';

const run = (src, readme) => {
  const r = spawnSync(helperProgram(path.join(ROOT, 'scripts/check-imports')), [src, readme], { encoding: 'utf8', timeout: 30000 });
  return { status: r.status, out: r.stdout + r.stderr };
};

// The layers as README draws them: highest line first, each line's layers two spaces apart.
const readmeWith = (lines) => `# Fixture\n\nThe page's modules (src) have one direction:\n\n\`\`\`\n${lines.join('\n')}\n\`\`\`\n`;

function check(files, drawing = ['lib        the modules']) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ardeno-imports-'));
  try {
    for (const [name, text] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(dir, 'src', name)), { recursive: true });
      fs.writeFileSync(path.join(dir, 'src', name), text);
    }
    fs.writeFileSync(path.join(dir, 'README.md'), readmeWith(drawing));
    return run(path.join(dir, 'src'), path.join(dir, 'README.md'));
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
    const r = check({ 'lib/a.js': a, 'lib/b.js': `import { a } from './a.js';\nexport const b = a;\nexport const bb = 2;\nexport default 3;\n`,
      'lib/c.js': 'export const c = 1;\n' });
    assert.equal(r.status, 1, r.out);
    assert.deepEqual(cyclesIn(r.out), [['lib/a.js', 'lib/b.js']], r.out);
    assert.equal(r.out.trim().split('\n').length, 1, r.out);
  });
}

const LAYERED = {
  'main.js': `import { view } from './views/view.js';\nview();\n`,
  'views/view.js': `import { load } from '../data/load.js';\nimport { other } from './other.js';\nexport const view = () => load() + other;\n`,
  'views/other.js': `import { ask } from '../base/ask.js';\nexport const other = ask();\n`,
  'data/load.js': `import { ask } from '../base/ask.js';\nexport const load = () => ask();\n`,
  'base/ask.js': `export const ask = () => 1;\n// import { view } from '../views/view.js' is only a comment\n`,
};
const DRAWN = ['main.js    the entry', 'views      what draws', 'data       what loads', 'base       what helps'];

test('imports down the drawing and within a layer pass', () => {
  const r = check(LAYERED, DRAWN);
  assert.equal(r.status, 0, r.out);
  assert.equal(r.out, '');
});

test('an import up the drawing, across one line or of a module in no layer is reported', () => {
  const cases = [
    ['a data module importing a view', { 'data/load.js': `import { view } from '../views/view.js';\nexport const load = () => view;\n` }, DRAWN,
      ["data/load.js imports views/view.js: 'data' sits below 'views' in the drawing"]],
    ['a helper importing a data module', { 'base/ask.js': `export { load as ask } from '../data/load.js';\n` }, DRAWN,
      ["base/ask.js imports data/load.js: 'base' sits below 'data' in the drawing"]],
    ['two layers on one line', {}, ['main.js    the entry', 'views  data     side by side', 'base       what helps'],
      ["views/view.js imports data/load.js: 'views' and 'data' share a line in the drawing"]],
    ['a folder the drawing leaves out', { 'extra/x.js': `export const x = 1;\n` }, DRAWN,
      ["extra/x.js: 'extra' has no line in README's drawing of the page"]],
  ];
  for (const [name, changed, drawing, want] of cases) {
    const r = check({ ...LAYERED, ...changed }, drawing);
    assert.equal(r.status, 1, name + '\n' + r.out);
    for (const line of want) assert.ok(r.out.split('\n').includes(line), `${name}: ${r.out}`);
  }
});

test('a cycle through three modules in three folders is reported as its chain', () => {
  const looped = check({ ...LAYERED, 'base/ask.js': `import { view } from '../views/view.js';\nexport const ask = () => view;\n` }, DRAWN);
  assert.equal(looped.status, 1, looped.out);
  // Two rings close there: through data/load.js and through views/other.js.
  assert.deepEqual(cyclesIn(looped.out).map((c) => c.join(' ')).sort(),
    ['base/ask.js views/view.js data/load.js', 'base/ask.js views/view.js views/other.js'], looped.out);
});

test('the page\'s own modules follow README\'s drawing; a view imported into a data module does not', () => {
  const src = path.join(ROOT, 'web/src');
  const readme = path.join(ROOT, 'README.md');
  const own = run(src, readme);
  assert.equal(own.status, 0, own.out);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ardeno-imports-'));
  try {
    fs.cpSync(src, path.join(dir, 'src'), { recursive: true });
    const selection = path.join(dir, 'src/data/selection.js');
    fs.writeFileSync(selection, `import { openViewer } from '../views/viewer.js';\n${fs.readFileSync(selection, 'utf8')}`);
    const planted = run(path.join(dir, 'src'), readme);
    assert.equal(planted.status, 1, planted.out);
    assert.ok(planted.out.includes("data/selection.js imports views/viewer.js: 'data' sits below 'views' in the drawing"), planted.out);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('an import of a module that does not exist is reported', () => {
  const r = check({ 'lib/a.js': `import { b } from './gone.js';\nexport const a = b;\n` });
  assert.equal(r.status, 1, r.out);
  assert.match(r.out, /^lib\/a\.js: imports lib\/gone\.js, which does not exist$/m);
});
