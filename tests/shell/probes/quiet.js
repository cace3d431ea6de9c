// Only the menu's actions, so a test sees every report the menu causes.
(async () => {
  await A.listen('menu-action', (e) => log('menu', e.payload));
  await ready();
})();
