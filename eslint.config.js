// The page's sources are browser modules; the tools and tests around them run on Node.js.
import globals from 'globals';

export default [
  {
    files: ['web/src/**/*.js'],
    languageOptions: {
      ecmaVersion: 2024,
      sourceType: 'module',
      // The panorama and map libraries arrive as window properties and are read through window.
      globals: { ...globals.browser },
    },
    rules: {
      'no-undef': 'error',
      'no-unused-vars': ['error', { args: 'after-used', argsIgnorePattern: '^_' }],
    },
  },
];
