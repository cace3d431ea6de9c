// Asks for a restart; the process started in its place asks again and is refused.
(async () => {
  log('up', true);
  try { await A.invoke('__probe_restart__', {}); }
  catch (e) { log('restart-refused', e); }
})();
