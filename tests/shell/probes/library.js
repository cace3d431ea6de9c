// Scans the case's library, then shows it: the tiles of its one source, and on F9 the viewer stepping
// from a still photo to the next.
(async () => {
  await started();
  const settingUp = await setUpThenReload('probe-scanned', async () => {
    // Start-up ran, so the entry module and everything it imports loaded; the modules are the same
    // instances when imported again, and the page's names stay inside them, none on window.
    const grid = await pageModule('views/grid.js');
    const state = (await pageModule('base/state.js')).state;
    log('modules', {
      entry: document.querySelector('script[type=module]').getAttribute('src'),
      exports: ['renderLibrary', 'appendTiles'].filter((n) => typeof grid[n] === 'function'),
      sources: state.nav.sources.length,
      globals: ['state', 'renderMain', 'invoke', 'bridge', 'html'].filter((n) => n in window),
    });
    await addSource('Card A');
  });
  if (settingUp) return;
  document.querySelector('.source-row').click();
  await until(() => document.querySelectorAll('.grid img.thumb-img[src^="data:"]').length >= 4);
  log('library', { tiles: document.querySelectorAll('.grid .tile').length,
                   count: document.querySelector('.source-row .row-count').textContent });
  // F9 opens a still photo in the viewer and steps once, to the next still.
  onKey('F9', () => {
    const tiles = [...document.querySelectorAll('.grid .tile')];
    const still = (t) => t && t.querySelector('img.thumb-img') && !t.querySelector('.play-badge') && !t.classList.contains('corrupt');
    const i = tiles.findIndex((t, k) => still(t) && still(tiles[k + 1]));
    tiles[i].querySelector('.tb-view').click();
    const want = `${i + 2} of ${tiles.length}`;
    until(() => document.querySelector('.viewer-image')).then(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
      return until(() => document.querySelector('.viewer-pos').textContent === want && document.querySelector('.viewer-image'));
    }).then(() => log('viewer', { want, pos: document.querySelector('.viewer-pos').textContent }));
  });
  await ready();
})();
