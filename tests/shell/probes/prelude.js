// What every probe shares. smoke.py puts this in front of each probe, after `given` (the case's own
// values: folders, files, style text). The window runs the probe in every frame at every address it
// loads; a probe reports through console lines "PROBE [key, value]", which the program writes to its
// standard output in test runs. Probes drive the page through the DOM and window.__ARDENO__, and reach
// a page module only through pageModule.
const A = window.__ARDENO__;
const log = (k, v) => console.log('PROBE ' + JSON.stringify([k, v === undefined ? null : v]));
const until = (test) => new Promise((resolve) => {
  const t = setInterval(() => { if (test()) { clearInterval(t); resolve(); } }, 50);
});
// The page has run its start-up.
const started = () => until(() => document.body && document.body.dataset.started === 'true');

// The page's module at that path under web/src ("views/grid.js"): the instance the page loaded,
// since a module runs once per address. The one place that knows where the page's build serves
// its modules.
const pageModule = (name) => import(new URL('/' + name, location.href).href);

// The first load of the page sets the catalogue up and reloads it, so that the page starts on what
// was set up: true on that first load (the probe ends there), false on the reloaded page.
const setUpThenReload = async (mark, setUp) => {
  if (sessionStorage.getItem(mark)) return false;
  sessionStorage.setItem(mark, '1');
  await setUp();
  location.reload();
  return true;
};

// Adds the case's library folder as a source under `label` and scans it.
const addSource = async (label) => {
  const added = await A.invoke('add_source', { label, rootPath: given.library, kind: 'local' });
  await A.invoke('scan_source', { sourceId: added.id, ioThreads: null });
  return added;
};

// Opens the first tile of the first source in the viewer.
const viewFirstTile = async () => {
  document.querySelector('.source-row').click();
  await until(() => document.querySelector('.grid .tile .tb-view'));
  document.querySelector('.grid .tile .tb-view').click();
};

// A key the test presses (xdotool) for the next step, once the page has the keyboard.
const onKey = (key, act) => document.addEventListener('keydown', (e) => { if (e.key === key) act(); });

// The page is ready for the test's keys and menus.
const ready = async () => {
  await A.ready();
  log('ready', true);
};
