import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build as bundle } from 'esbuild';
import { defineConfig } from 'vite';

const ENGINE_ENTRY = fileURLToPath(new URL('src/shimeji/engine/entry.js', import.meta.url));
const ENGINE_SOURCE = 'virtual:shimeji-engine';

// `import x from './file?raw'` inside the engine: the file's text.
const rawText = {
  name: 'raw-text',
  setup(build) {
    build.onResolve({ filter: /\?raw$/ }, (args) => ({
      path: path.resolve(args.resolveDir, args.path.slice(0, -'?raw'.length)),
      namespace: 'raw',
    }));
    build.onLoad({ filter: /.*/, namespace: 'raw' }, async (args) => ({
      contents: await readFile(args.path, 'utf8'),
      loader: 'text',
      watchFiles: [args.path],
    }));
  },
};

// The shimeji engine's worker as one script text, the default XML included: the overlay page
// starts its worker from a Blob of it (`import engineSource from 'virtual:shimeji-engine'`).
function engineSource() {
  let target = 'es2020';
  return {
    name: 'shimeji-engine-source',
    configResolved(config) {
      if (config.build.target) target = config.build.target;
    },
    resolveId(id) {
      return id === ENGINE_SOURCE ? `\0${ENGINE_SOURCE}` : null;
    },
    async load(id) {
      if (id !== `\0${ENGINE_SOURCE}`) return null;
      const result = await bundle({
        entryPoints: [ENGINE_ENTRY],
        bundle: true,
        write: false,
        format: 'esm',
        target,
        minify: true,
        keepNames: true,
        legalComments: 'none',
        metafile: true,
        logLevel: 'silent',
        plugins: [rawText],
      });
      for (const input of Object.keys(result.metafile.inputs)) {
        this.addWatchFile(path.resolve(input.replace(/^raw:/, '')));
      }
      return `export default ${JSON.stringify(result.outputFiles[0].text)};`;
    },
  };
}

// Two documents, their entry bundles and one shared chunk ("event") holding the shell client.
export default defineConfig({
  esbuild: { jsx: 'automatic' },
  plugins: [engineSource()],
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
