// Pop-ups, links for another window, a file address for the opener and a navigation away: the page
// stays where it is.
(async () => {
  if (sessionStorage.getItem('probe-started')) { log('reloaded', location.href); return; }
  sessionStorage.setItem('probe-started', '1');
  log('popup', window.open('https://example.org/popup') === null);
  // A link for another window goes to the system opener, not into the window.
  const a = document.createElement('a');
  a.href = 'https://example.org/from-link?q=1';
  a.target = '_blank';
  a.textContent = 'link';
  document.body.appendChild(a);
  a.click();
  try { await A.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }); log('file-url', 'opened'); }
  catch (e) { log('file-url', e); }
  location.href = 'https://example.org/away';
  setTimeout(() => log('still-here', location.href), 1500);
})();
