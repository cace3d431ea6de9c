(function () {
  var r = document.documentElement, mode = null;
  try { mode = localStorage.getItem('tvx-theme'); } catch (e) { /* storage off */ }
  r.setAttribute('data-theme', mode === 'dark' || mode === 'light' ? mode : window.TVX.native);
  // Colours and fonts come from attributes, never from text put into a style sheet.
  var quoted = function (v) { return "'" + String(v || '').replace(/['\\\r\n]/g, '') + "'"; };
  r.style.setProperty('--accent', r.getAttribute('data-accent') || '#F26B1F');
  r.style.setProperty('--font-h', quoted(r.getAttribute('data-font-h')) + ', Georgia, serif');
  r.style.setProperty('--font-b', quoted(r.getAttribute('data-font-b')) + ', system-ui, sans-serif');
})();
