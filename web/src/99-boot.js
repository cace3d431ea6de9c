// Start-up runs once the document is ready; the map and panorama libraries follow it.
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
