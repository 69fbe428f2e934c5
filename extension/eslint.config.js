// ESLint (flat config): the recommended rules over the extension's own code.
// The extension's modules run in pages and in a service worker (browser and
// worker globals); the build and the tests run in Node.
import js from "@eslint/js";
import globals from "globals";

export default [
  { ignores: ["node_modules/", "dist/"] },
  js.configs.recommended,
  {
    rules: {
      // The request rules find and replace control characters on purpose:
      // they are what must never reach a request line.
      "no-control-regex": "off",
      // Fields taken out of an object only to leave the rest.
      "no-unused-vars": ["error", { ignoreRestSiblings: true, varsIgnorePattern: "^_" }],
    },
  },
  {
    files: ["src/**/*.js"],
    languageOptions: {
      sourceType: "module",
      globals: { ...globals.browser, ...globals.worker, ...globals.webextensions },
    },
  },
  {
    files: ["build.mjs", "eslint.config.js", "test/**/*.mjs"],
    languageOptions: { sourceType: "module", globals: { ...globals.node } },
  },
];
