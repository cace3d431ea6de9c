// The settings card, opened by the same module the menu's Settings item opens and drawn from the
// core's real replies.
(async () => {
  await started();
  const settings = await pageModule('views/settings.js');
  await settings.openSettings();
  await until(() => document.querySelectorAll('.set-tool').length === 2
    && !document.querySelector('[data-role=service]').textContent.startsWith('Loading'));
  log('settings', {
    title: document.querySelector('.modal-title').textContent,
    heads: [...document.querySelectorAll('.set-head')].map((h) => h.textContent),
    path: document.querySelector('.set-path').textContent,
    service: document.querySelector('[data-role=service]').textContent.trim().split(/\s+/).slice(0, 2).join(' '),
    about: document.querySelector('.set-section:last-child div').textContent,
  });
})();
