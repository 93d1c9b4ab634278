// The interface's lint: the recommended rules of ESLint and typescript-eslint, and a few typed rules
// that catch real faults here: promises nobody waits for or catches (a failure would vanish without
// a word to the person), awaits of things that are not promises, promises handed where a plain
// answer is read, a switch that misses a case, and outside text put into a page as markup.
import js from "@eslint/js";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  // Vite bundles a config for a moment into a file of this name beside it, and deletes it.
  { ignores: ["out/", "node_modules/", "**/*.timestamp-*.mjs"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.ts", "test/**/*.ts", "*.ts"],
    languageOptions: {
      globals: { ...globals.browser },
      // The tests and the build's own files are outside the interface's tsconfig: one for linting holds all.
      parserOptions: { project: "./tsconfig.lint.json", tsconfigRootDir: import.meta.dirname },
    },
    rules: {
      "@typescript-eslint/no-floating-promises": "error",
      "@typescript-eslint/await-thenable": "error",
      "@typescript-eslint/no-misused-promises": ["error", { checksVoidReturn: { arguments: false, attributes: false } }],
      "@typescript-eslint/switch-exhaustiveness-check": "error",
      eqeqeq: ["error", "smart"],
      "no-restricted-properties": [
        "error",
        { property: "innerHTML", message: "Outside text goes in with textContent or element(); markup lets it run." },
        { property: "outerHTML", message: "Outside text goes in with textContent or element(); markup lets it run." },
        { property: "insertAdjacentHTML", message: "Outside text goes in with textContent or element(); markup lets it run." },
      ],
      "no-restricted-syntax": [
        "error",
        { selector: "CallExpression[callee.object.name='document'][callee.property.name='write']", message: "No document.write." },
      ],
    },
  },
);
