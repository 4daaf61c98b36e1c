// The overlay page's engine worker. The page carries this file, bundled with everything it imports,
// as text (see vite.config.js) and starts the worker from it.
import { createManager } from './manager.js';
import { hardenRealm } from './scripts.js';
import { runWorker } from './workerMain.js';

runWorker(self, { createManager, harden: hardenRealm });
