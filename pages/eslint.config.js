import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import { defineConfig, globalIgnores } from "eslint/config";
import globals from "globals";
import tseslint from "typescript-eslint";

const tests = ["src/**/*.test.{ts,tsx}", "src/test/**"];

export default defineConfig([
  globalIgnores(["dist/", "node_modules/"]),
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    // As the compiler's noUnused* checks: a leading underscore marks a name left unused on purpose.
    rules: {
      "@typescript-eslint/no-unused-vars": [
        "error",
        {
          argsIgnorePattern: "^_",
          varsIgnorePattern: "^_",
          caughtErrorsIgnorePattern: "^_",
          destructuredArrayIgnorePattern: "^_",
        },
      ],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    extends: [reactHooks.configs.flat.recommended],
    languageOptions: { globals: globals.browser },
  },
  {
    files: ["*.{js,ts}"],
    languageOptions: { globals: globals.node },
  },
  // The page-side runtime and the UI kit sit below the features: they never reach into one.
  {
    files: ["src/lib/**", "src/components/**"],
    ignores: tests,
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            {
              regex: "^@/features(/|$)",
              message: "src/lib and src/components sit below the features and may not import them.",
            },
            {
              regex: "^(\\.\\./)+features(/|$)",
              message: "src/lib and src/components sit below the features and may not import them.",
            },
          ],
        },
      ],
    },
  },
  // A feature uses another only through its public entry, src/features/<name>/index.ts; inside
  // its own folder it imports relatively. The entries compose pages from the modules each page
  // loads and are left out, as are the tests.
  {
    files: ["src/features/**"],
    ignores: tests,
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            {
              regex: "^@/features/[^/]+/",
              message: "Import another feature through its public entry, @/features/<name>.",
            },
            {
              regex: "^\\.\\./",
              message: "Leave a feature's folder through an @/ path: another feature as @/features/<name>.",
            },
          ],
        },
      ],
    },
  },
]);
