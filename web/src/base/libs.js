// The map and panorama libraries come from a public package CDN, pinned and checked by subresource
// integrity. They are injected only after start-up, so a network that swallows requests cannot hold
// the page's first drawing; the map view and the viewer ask `pageLibraries` whether they arrived.

export const CDN_HOST = 'cdn.jsdelivr.net';
const CDN_BASE = `https://${CDN_HOST}/npm/`;

const PAGE_LIBRARIES = [
  {
    name: 'leaflet',
    styles: [
      ['leaflet@1.9.4/dist/leaflet.css', 'sha384-sHL9NAb7lN7rfvG5lfHpm643Xkcjzp4jFvuavGOndn6pjVqS6ny56CAt3nsEVT4H'],
    ],
    script: ['leaflet@1.9.4/dist/leaflet.js', 'sha384-cxOPjt7s7Iz04uaHJceBmS+qpjv2JkIHNVcuOrM+YHwZOmJGBXI00mdUXEq65HTH'],
  },
  {
    name: 'markercluster',
    after: 'leaflet',
    styles: [
      ['leaflet.markercluster@1.5.3/dist/MarkerCluster.css', 'sha384-pmjIAcz2bAn0xukfxADbZIb3t8oRT9Sv0rvO+BR5Csr6Dhqq+nZs59P0pPKQJkEV'],
      ['leaflet.markercluster@1.5.3/dist/MarkerCluster.Default.css', 'sha384-wgw+aLYNQ7dlhK47ZPK7FRACiq7ROZwgFNg0m04avm4CaXS+Z9Y7nMu8yNjBKYC+'],
    ],
    script: ['leaflet.markercluster@1.5.3/dist/leaflet.markercluster.js', 'sha384-eXVCORTRlv4FUUgS/xmOyr66XBVraen8ATNLMESp92FKXLAMiKkerixTiBvXriZr'],
  },
  {
    name: 'pannellum',
    styles: [
      ['pannellum@2.5.6/build/pannellum.css', 'sha384-02yn80EH0cF+s23taAmuhEZ04p3CTbQvV0QZMr2reUxajpfvcLNKlzsPkZwx14mf'],
    ],
    script: ['pannellum@2.5.6/build/pannellum.js', 'sha384-S5+w/JlcNAOymqXGNrvzn2F++XsaHTJdex6KE5VbKryfFgqJiRUJOgOkUqaiOZTf'],
  },
];

function injectStyle(path, integrity) {
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = CDN_BASE + path;
  link.integrity = integrity;
  link.crossOrigin = 'anonymous';
  // Our own style sheet stays last, so its dark restyling of the libraries wins.
  const own = document.querySelector('link[href="/styles.css"]');
  document.head.insertBefore(link, own);
}

function injectScript(path, integrity) {
  return new Promise((resolve) => {
    const s = document.createElement('script');
    s.src = CDN_BASE + path;
    s.integrity = integrity;
    s.crossOrigin = 'anonymous';
    s.async = false;
    s.addEventListener('load', () => resolve(true), { once: true });
    s.addEventListener('error', () => resolve(false), { once: true });
    document.head.appendChild(s);
  });
}

// name -> Promise<boolean>: whether that library loaded.
const pageLibraries = new Map();

export function loadPageLibraries() {
  for (const lib of PAGE_LIBRARIES) {
    if (pageLibraries.has(lib.name)) continue;
    for (const [path, integrity] of lib.styles) injectStyle(path, integrity);
    const before = lib.after ? pageLibraries.get(lib.after) : Promise.resolve(true);
    pageLibraries.set(lib.name, before.then((ok) => (ok ? injectScript(...lib.script) : false)));
  }
}

export const libraryReady = (name) => pageLibraries.get(name) ?? Promise.resolve(false);
