// The page interface, injected by the window into the top frame of the program's own page before any
// of the page's code runs. The page reaches the core only through window.__ARDENO__:
//   invoke(command, args)           -> Promise of the JSON reply; rejects with the error text (a string)
//   listen(event, handler)          -> Promise of an unlisten function; handler gets {event, id, payload}
//   emit(event, payload)            -> Promise; every listener of the page receives it
//   ready()                         -> the page is listening: events held during start-up are delivered
//   version()                       -> Promise of the version text; openDialog(options) = dialog.open
//   app.getVersion(), app.getName(), app.getIdentifier()
//   dialog.open({directory, multiple, title, defaultPath, filters}) -> path, list of paths, or null
//   dialog.save({title, defaultPath, filters}) -> path or null
//   dialog.message(text, {title, kind}) ; dialog.ask / dialog.confirm(text, {title, kind}) -> boolean
//   opener.openUrl(url)
// window.alert shows a native message box without waiting for it; window.confirm answers a Promise of
// a boolean. Links that open a new window, or are clicked with Ctrl or Shift, open with the system
// when their scheme is http, https, mailto or tel.
(function () {
  'use strict';
  if (window.top !== window || window.__ARDENO__) return;
  var handlers = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ardeno;
  if (!handlers) return;
  // Captured now, before the page's code runs, so later changes to globals cannot reroute requests.
  var post = handlers.postMessage.bind(handlers);
  var KEY = '__ARDENO_INVOKE_KEY__';
  var parse = JSON.parse;

  function invoke(cmd, args) {
    if (args === undefined) args = {};
    return post({ k: KEY, t: 'invoke', c: String(cmd), a: args }).then(function (text) {
      var r = parse(text);
      if (r.ok) return r.v;
      throw r.e;
    });
  }

  var listeners = new Map(); // event name -> Map(id -> handler)
  var nextId = 1;

  function dispatch(event, payload) {
    var byId = listeners.get(event);
    if (!byId) return;
    Array.from(byId.entries()).forEach(function (pair) {
      try {
        pair[1]({ event: event, id: pair[0], payload: payload });
      } catch (err) {
        setTimeout(function () { throw err; });
      }
    });
  }

  function unlisten(event, id) {
    var byId = listeners.get(event);
    if (byId) byId.delete(id);
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  function listen(event, handler) {
    event = String(event);
    var id = nextId++;
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return function () { return unlisten(event, id); };
    });
  }

  var readySent = false;
  function ready() {
    if (readySent) return Promise.resolve();
    readySent = true;
    return post({ k: KEY, t: 'ready' }).then(function () {});
  }

  var dialog = Object.freeze({
    open: function (options) { return invoke('plugin:dialog|open', { options: options || {} }); },
    save: function (options) { return invoke('plugin:dialog|save', { options: options || {} }); },
    message: function (message, options) {
      var o = typeof options === 'string' ? { title: options } : options || {};
      return invoke('plugin:dialog|message', { message: String(message), title: o.title, kind: o.kind, buttons: 'Ok' });
    },
    ask: function (message, options) {
      var o = typeof options === 'string' ? { title: options } : options || {};
      return invoke('plugin:dialog|message', { message: String(message), title: o.title, kind: o.kind, buttons: 'YesNo' });
    },
    confirm: function (message, options) {
      var o = typeof options === 'string' ? { title: options } : options || {};
      return invoke('plugin:dialog|message', { message: String(message), title: o.title, kind: o.kind, buttons: 'OkCancel' });
    },
  });

  var opener = Object.freeze({
    openUrl: function (url) { return invoke('plugin:opener|open_url', { url: String(url) }); },
  });

  var api = Object.freeze({
    invoke: invoke,
    listen: listen,
    emit: function (event, payload) { return invoke('plugin:event|emit', { event: String(event), payload: payload }); },
    ready: ready,
    version: function () { return invoke('plugin:app|version'); },
    openDialog: function (options) { return dialog.open(options); },
    app: Object.freeze({
      getVersion: function () { return invoke('plugin:app|version'); },
      getName: function () { return invoke('plugin:app|name'); },
      getIdentifier: function () { return invoke('plugin:app|identifier'); },
    }),
    dialog: dialog,
    opener: opener,
  });

  Object.defineProperty(window, '__ARDENO__', { value: api, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__ARDENO_DISPATCH__', { value: dispatch, writable: false, configurable: false, enumerable: false });

  // The browser's blocking dialogs would stop the page; these go to the native dialogs instead.
  window.alert = function (message) {
    dialog.message(message === undefined ? '' : String(message)).catch(function () {});
  };
  window.confirm = function (message) {
    return dialog.confirm(message === undefined ? '' : String(message));
  };

  // A page that never says it is ready still gets its events once it has loaded.
  window.addEventListener('load', function () { setTimeout(ready, 0); });

  // Links meant for another window (or clicked with Ctrl or Shift) go to the system's opener.
  var SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var a = null;
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (el && typeof el.tagName === 'string' && el.tagName.toUpperCase() === 'A') { a = el; break; }
    }
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href); } catch (_) { return; }
    if (SCHEMES.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    opener.openUrl(url.toString()).catch(function () {});
  });
})();
