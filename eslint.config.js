// The page's sources are browser modules; the scripts the window and the built sites put into a page
// are classic browser scripts; the browser tests and the tools around them run on Node.js.
// `npx --no-install eslint .` checks all of them.
import globals from 'globals';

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
