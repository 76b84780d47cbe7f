import { readFileSync } from 'node:fs';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vitest/config';

// The program's version as it is shown ("35.1009": the major number, a dot, the minor and
// patch numbers as two digits each). The CMake build hands it over; a build of the page on
// its own reads the project version from the top CMakeLists.txt, the one place it is written.
function builtVersion(): string {
  if (process.env.SORVANTA_VERSION_SHOWN) return process.env.SORVANTA_VERSION_SHOWN;
  const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const found = /project\(\s*\w+\s+VERSION\s+(\d+)\.(\d+)\.(\d+)/.exec(cmake);
  if (!found) throw new Error('no project version in CMakeLists.txt');
  const two = (part: string) => part.padStart(2, '0');
  return `${Number(found[1])}.${two(found[2])}${two(found[3])}`;
}

export default defineConfig({
  // Relative addresses: the program serves the build from its own scheme.
  base: './',
  plugins: [svelte()],
  // The version and the maker's web address: the CMake build hands over its values.
  define: {
    __BUILT_VERSION__: JSON.stringify(builtVersion()),
    __MAKER_WEB_ADDRESS__: JSON.stringify(process.env.SORVANTA_MAKER_WEB_ADDRESS || 'https://www.quorvel.com'),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'jsdom',
    testTimeout: 60000,
  },
});
