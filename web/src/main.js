// The page's entry: start-up runs once the document is ready; the map and panorama libraries follow it.
import { bridge } from './base/bridge.js';
import { loadPageLibraries } from './base/libs.js';
import { startUp } from './shell.js';

async function boot() {
  try {
    await startUp();
  } finally {
    document.body.dataset.started = 'true';
    bridge.ready().catch(() => {});
    loadPageLibraries();
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot, { once: true });
else boot();
