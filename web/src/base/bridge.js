// The page's one way to the core. Two hosts serve this page:
//  - the desktop window, whose shell injects `window.__ARDENO__` at document start
//    ({ invoke(cmd, args), listen(name, handler) -> Promise<unlisten>, version(), openDialog(options) },
//    and replaces alert and confirm itself);
//  - the loopback host, which serves the page with `?token=` and answers commands over HTTP.
// The rest of the page only ever calls `bridge`, so it is the same code under both. Only this module
// reads `window.__ARDENO__`.

// The shell's page functions on the loopback host: POST /shell/<function>, same envelope as commands.
const SHELL_FUNCTIONS = Object.freeze({
  version: 'version',
  open: 'dialog_open',
  message: 'dialog_message',
  confirm: 'dialog_confirm',
});

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  try { return JSON.stringify(e); } catch { return String(e); }
}

function makeWindowBridge(shell) {
  return {
    transport: 'window',
    invoke: (cmd, args) => shell.invoke(cmd, args ?? {}),
    listen: (name, handler) => shell.listen(name, handler),
    version: () => shell.version(),
    openDialog: (options) => shell.openDialog(options),
    // Start-up has its listeners in place: the shell may deliver the events it held.
    ready: () => shell.ready(),
  };
}

function makeHttpBridge() {
  const token = new URLSearchParams(location.search).get('token') ?? '';
  let source = null;
  let opened = null;

  async function post(path, args) {
    let resp;
    try {
      resp = await fetch(path, {
        method: 'POST',
        headers: { 'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json' },
        body: JSON.stringify(args ?? {}),
      });
    } catch (e) {
      throw 'connection to the core failed: ' + errorText(e);
    }
    if (!resp.ok) throw 'connection to the core failed: HTTP ' + resp.status;
    const env = await resp.json();
    if (env && env.ok === true) return env.v === undefined ? null : env.v;
    throw env && 'e' in env ? env.e : 'malformed reply';
  }

  const invoke = (cmd, args) => post('/ipc/' + encodeURIComponent(cmd), args);
  const shellCall = (fn, args) => post('/shell/' + SHELL_FUNCTIONS[fn], args);

  // One event stream serves every listener; a listener is in place once the stream is open,
  // so events emitted after `listen` resolves are never missed.
  function stream() {
    if (!source) {
      source = new EventSource('/events?token=' + encodeURIComponent(token));
      opened = new Promise((resolve) => {
        if (source.readyState === EventSource.OPEN) resolve();
        else source.addEventListener('open', () => resolve(), { once: true });
      });
    }
    return opened;
  }

  async function listen(name, handler) {
    const ready = stream();
    const onEvent = (ev) => {
      let payload = null;
      try { payload = JSON.parse(ev.data); } catch { return; }
      handler({ event: name, payload });
    };
    source.addEventListener(name, onEvent);
    await ready;
    return () => source.removeEventListener(name, onEvent);
  }

  // The host shows no native boxes: alert and confirm go to it as shell functions, so tests can answer them.
  window.alert = (message) => {
    shellCall('message', { message: String(message ?? '') }).catch(() => {});
  };
  window.confirm = (message) =>
    shellCall('confirm', { message: String(message ?? '') }).then((v) => v === true, () => false);

  return {
    transport: 'http',
    invoke,
    listen,
    version: () => shellCall('version', {}),
    openDialog: (options) => shellCall('open', options ?? {}),
    ready: () => Promise.resolve(),
  };
}

export const bridge = window.__ARDENO__ ? makeWindowBridge(window.__ARDENO__) : makeHttpBridge();
export const invoke = (cmd, args) => bridge.invoke(cmd, args);
