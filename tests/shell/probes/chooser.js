// Three folder choosers one after the other; the test types a name into each.
(async () => {
  for (const round of ['first', 'second', 'third']) {
    const picked = await A.openDialog({ directory: true, title: 'Probe folder' });
    log(round, picked);
  }
})();
