import { defineConfig } from 'vite';

// Two documents, their entry bundles and one shared chunk ("event") holding the shell client.
export default defineConfig({
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: process.env.WOBBIN_PAGES_OUT || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      input: { main: 'index.html', shimeji: 'shimeji.html' },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        manualChunks(id) {
          if (id.includes('/src/client/') || id.includes('modulepreload-polyfill')) return 'event';
          return undefined;
        },
      },
    },
  },
  test: { include: ['src/**/*.test.{js,jsx}'] },
});
