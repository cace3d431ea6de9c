// The map of the scanned library's GPS-tagged photos, and on F8 the tearsheets, as Tools > Tearsheets
// opens them. The map library itself comes in front of the probe (given.mapCss is its style sheet).
(async () => {
  if (window.top !== window) return;
  await started();
  const settingUp = await setUpThenReload('probe-scanned', async () => {
    await addSource('Trip');
    const paid = await A.invoke('tearsheet_create', { kind: 'print', title: 'Harbour fire', publication: 'The Northern Courier',
      publishedAt: '2026-03-02', fee: 120, currency: 'GBP' });
    await A.invoke('tearsheet_update', { id: paid, status: 'paid', paidAt: '2026-03-20' });
    await A.invoke('tearsheet_create', { kind: 'online', title: 'Flood gallery', publication: 'Riverside News',
      publishedAt: '2026-04-11', url: 'https://news.example.com/flood', fee: 85.5, currency: 'EUR' });
    await A.invoke('tearsheet_create', { kind: 'online', title: 'Market day', publishedAt: '2026-05-01', fee: null });
  });
  if (settingUp) return;
  // The map library's style sheet goes ahead of ours, as the page's own loader places it.
  const style = document.createElement('style');
  style.textContent = given.mapCss;
  document.head.insertBefore(style, document.querySelector('link[href="/styles.css"]'));
  document.getElementById('nav-map').click();
  await until(() => /GPS-tagged photos?$/.test(document.getElementById('map-counts')?.textContent ?? ''));
  log('map', { counts: document.getElementById('map-counts').textContent,
               pins: document.querySelectorAll('.tv-pin').length,
               clusters: [...document.querySelectorAll('.tv-cluster')].map((e) => e.textContent) });
  onKey('F8', async () => {
    (await pageModule('views/tearsheets.js')).openTearsheets();
    await until(() => document.querySelectorAll('.ts-row').length > 0);
    log('tearsheets', { rows: [...document.querySelectorAll('.ts-title b')].map((b) => b.textContent),
                        owed: document.querySelector('.ts-owed').textContent,
                        paid: document.querySelector('.ts-paid-total').textContent });
  });
  await ready();
})();
