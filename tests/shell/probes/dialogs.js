// A folder dialog, then a question box; the window keeps answering while the dialog is open.
(async () => {
  const picked = A.openDialog({ directory: true, title: 'Probe folder' });
  log('while-open', await A.version());
  log('picked', await picked);
  log('confirmed', await window.confirm('Probe question'));
})();
