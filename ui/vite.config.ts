import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  // Relative addresses: the program serves the build from its own scheme.
  base: './',
  plugins: [svelte()],
  // The maker's web address: the CMake build hands over its configuration value.
  define: {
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
