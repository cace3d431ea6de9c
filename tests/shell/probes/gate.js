// The request channel with the right key, none, a wrong and an empty one; from same-origin subframes;
// and once the top frame has left the page.
(async () => {
  // The shell puts its key here in test runs only; the page itself never sees it.
  const KEY = '__ARDENO_INVOKE_KEY__';
  async function post(handlers, msg) {
    try { return { ok: await handlers.postMessage(msg) }; }
    catch (e) { return { err: String(e && e.message !== undefined ? e.message : e) }; }
  }
  const own = () => window.webkit.messageHandlers.ardeno;
  const ask = (k) => ({ k, t: 'invoke', c: 'app_data_dir', a: {} });
  if (window.top !== window) return;  // subframes are driven from the page below
  if (location.href === 'about:blank') {
    // The top frame has left the page: even the right key no longer opens the channel.
    log('blank-top', { key: await post(own(), ask(KEY)), interface: window.__ARDENO__ === undefined });
    return;
  }
  // Control: the key handed to the probe is the real one.
  log('right-key', await post(own(), ask(KEY)));
  log('no-key', await post(own(), { t: 'invoke', c: 'app_data_dir', a: {} }));
  log('wrong-key', await post(own(), ask(KEY.replace(/[0-9a-f]/g, (c) => (c === '0' ? '1' : '0')))));
  log('empty-key', await post(own(), ask('')));
  // Same-origin subframes have a channel of their own but not the key; the page's code drives them.
  for (const kind of ['blank', 'srcdoc']) {
    const frame = document.createElement('iframe');
    if (kind === 'srcdoc') frame.srcdoc = '<p>frame</p>'; else frame.src = 'about:blank';
    const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
    document.body.appendChild(frame);
    await loaded;
    const w = frame.contentWindow;
    log('frame-' + kind, {
      url: w.location.href,
      interface: w.__ARDENO__ === undefined,
      guess: await post(w.webkit.messageHandlers.ardeno, ask('')),
    });
  }
  location.href = 'about:blank';
})();
