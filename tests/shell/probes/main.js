// The page and its channel: what loaded, the policy the window gave it, real replies and error texts,
// and the menu's actions.
(async () => {
  async function call(name, args) {
    try { return { ok: await A.invoke(name, args) }; } catch (e) { return { err: e }; }
  }
  log('loaded', { app: !!document.getElementById('app'), title: document.title, url: location.href });
  log('policy', document.querySelector('meta[http-equiv="Content-Security-Policy"]').content);
  log('app_data_dir', await call('app_data_dir', {}));
  log('bad_arg', await call('count_photos', { sourceId: 'x' }));
  log('unknown', await call('no_such_command', {}));
  log('refused', await call('plugin:window|close', {}));
  log('version', await call('plugin:app|version', {}));
  await A.listen('menu-action', (e) => log('menu', e.payload));
  await ready();
})();
