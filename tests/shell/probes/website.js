// The website view over a set of the scanned library, and on F9 the theme designer on the Editorial
// card.
(async () => {
  await started();
  const settingUp = await setUpThenReload('probe-website', async () => {
    await addSource('Card A');
    const photos = await A.invoke('list_photos', { limit: 100 });
    const picks = await A.invoke('create_collection', { name: 'Portfolio picks' });
    await A.invoke('add_photos_to_collection', { collectionId: picks.id, photoIds: photos.map((p) => p.id) });
    await A.invoke('save_site_config', { config: {
      site_title: 'Jane Example Photography', tagline: 'Photojournalist — Anytown', photographer_name: 'Jane Example',
      collection_ids: [picks.id],
    } });
  });
  if (settingUp) return;
  // The web-font service is outside this machine: the designer is told both families are in already.
  const state = (await pageModule('base/state.js')).state;
  for (const f of ['Playfair Display', 'Inter']) state.designer.fonts.add(f);
  document.getElementById('nav-website').click();
  await until(() => document.querySelectorAll('.wb-mini-cell img').length === 36);
  log('website', {
    title: document.getElementById('title').textContent,
    ticked: [...document.querySelectorAll('.wb-coll.on .wb-coll-name')].map((e) => e.textContent),
    cards: document.querySelectorAll('.wb-tpl').length,
  });
  onKey('F9', () => {
    document.querySelector('.wb-tpl[data-tpl="editorial"]').click();
    until(() => { const lead = document.querySelector('.tpe-backdrop .tpe-lead'); return lead && lead.complete; })
      .then(() => log('designer', {
        galleries: [...document.querySelectorAll('.tpe-gal h2')].map((h) => h.textContent),
        fontLinks: document.querySelectorAll('link[data-font]').length,
      }));
  });
  await ready();
})();
