// The page's sources are browser modules; the scripts the window, the built sites and the window's
// smoke test put into a page are classic browser scripts; the browser tests and the tools around them
// run on Node.js. `npx --no-install eslint .` checks all of them.
import fs from 'node:fs';
import globals from 'globals';

// The window's probes run behind the prelude the smoke test puts in front of each (and its `given`):
// the prelude's top-level names are theirs.
const PRELUDE = new URL('tests/shell/probes/prelude.js', import.meta.url);
const preludeNames = fs.existsSync(PRELUDE)
  ? [...fs.readFileSync(PRELUDE, 'utf8').matchAll(/^(?:const|let|function)\s+([\w$]+)/gm)].map((m) => m[1])
  : [];

const rules = {
  'no-undef': 'error',
  'no-unused-vars': ['error', { args: 'after-used', argsIgnorePattern: '^_' }],
};

export default [
  { ignores: ['build/**', 'node_modules/**', 'tests/e2e/artifacts/**'] },
  {
    files: ['web/src/**/*.js'],
    languageOptions: {
      ecmaVersion: 2024,
      sourceType: 'module',
      // The panorama and map libraries arrive as window properties and are read through window.
      globals: { ...globals.browser },
    },
    rules,
  },
  {
    // Injected into a page before its own code (the window's page interface, the built sites' head). A
    // built site runs in its visitors' browsers, old ones too, so these keep `catch (e)` where newer code
    // would leave the binding out.
    files: ['src/**/*.js'],
    languageOptions: { ecmaVersion: 2024, sourceType: 'script', globals: { ...globals.browser } },
    rules: { ...rules, 'no-unused-vars': ['error', { args: 'after-used', argsIgnorePattern: '^_', caughtErrors: 'none' }] },
  },
  {
    files: ['tests/shell/probes/**/*.js'],
    languageOptions: {
      ecmaVersion: 2024,
      sourceType: 'script',
      globals: { ...globals.browser, ...Object.fromEntries(['given', ...preludeNames].map((n) => [n, 'readonly'])) },
    },
    // The prelude's names are used by the probes, not by the prelude itself.
    rules: { ...rules, 'no-unused-vars': ['error', { vars: 'local', args: 'after-used', argsIgnorePattern: '^_' }] },
  },
  {
    files: ['tests/e2e/**/*.mjs', 'eslint.config.js'],
    languageOptions: {
      ecmaVersion: 2024,
      sourceType: 'module',
      // Functions handed to page.evaluate run in the page, so the page's globals are theirs too.
      globals: { ...globals.node, ...globals.browser },
    },
    rules,
  },
];
