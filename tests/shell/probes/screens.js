// Screens for the record, one for each F8 the test presses: a portrait in the viewer, the folder
// picker, the filters with empty dates, and a site preview that fails.
(async () => {
  if (window.top !== window) return;
  await started();
  const settingUp = await setUpThenReload('probe-screens', async () => {
    await addSource('Portraits');
    const photos = await A.invoke('list_photos', { limit: 10 });
    const picks = await A.invoke('create_collection', { name: 'Portraits' });
    await A.invoke('add_photos_to_collection', { collectionId: picks.id, photoIds: photos.map((p) => p.id) });
    await A.invoke('save_site_config', { config: { site_title: 'Jane Example Photography', collection_ids: [picks.id] } });
  });
  if (settingUp) return;
  // Each screen is shown once the one before is recorded.
  const screens = [
    async () => {
      await viewFirstTile();
      await until(() => { const img = document.querySelector('.viewer-image'); return img && img.complete; });
      const r = document.querySelector('.viewer-image').getBoundingClientRect();
      return { shown: [Math.round(r.width), Math.round(r.height)], dims: document.querySelector('.viewer-dims').textContent };
    },
    async () => {
      document.querySelector('.viewer-close').click();
      const picker = await pageModule('views/folder-picker.js');
      picker.pickFolder({ title: 'Choose destination folder', startPath: given.library, allowCreate: true });
      await until(() => document.querySelectorAll('.fp-list .fp-row').length > 0
        && document.querySelector('.fp-drives')?.childElementCount > 0);
      return { rows: [...document.querySelectorAll('.fp-list .fp-row .fp-name')].map((e) => e.textContent) };
    },
    async () => {
      document.querySelector('.fp-cancel').click();
      await until(() => !document.querySelector('.fp'));
      document.getElementById('filter-toggle').click();
      await until(() => !document.getElementById('filter-popover').hidden);
      return { from: document.getElementById('filter-date-from').value, to: document.getElementById('filter-date-to').value };
    },
    async () => {
      document.getElementById('filter-toggle').click();
      document.getElementById('nav-website').click();
      await until(() => document.getElementById('wb-build'));
      document.getElementById('wb-build').click();
      await until(() => /fail/i.test(document.getElementById('site-status')?.textContent ?? ''));
      return { status: document.getElementById('site-status').textContent };
    },
  ];
  let next = 0;
  onKey('F8', async () => {
    if (next >= screens.length) return;
    const k = next++;
    log('screen-' + k, await screens[k]());
  });
  await ready();
})();
