// What changed, told to whoever draws it. Data modules announce a change of their state group;
// shell.js alone subscribes the views, so no data module needs to know who shows its state.
//   'library'     the photos of the current view were loaded afresh (content, toolbar, counts; detail:
//                 'first-page' when its first page came, null when only its count or matched sets did)
//   'more'        further photos were appended to the current view (detail: the new photos)
//   'view'        the content must be drawn again (view mode or its state changed)
//   'sources'     the sources, their sets, counts and scan marks
//   'collections' the collections and which one is chosen
//   'search'      the query, its scope and filters as the top bar shows them
//   'selection'   the chosen photos (detail: the changed ids, or null for any)
//   'scan'        a running scan's progress (detail: the source id)
//   'catalogue'   photos were added, removed or hidden: counts beyond the current view may be stale

const listeners = new Map();

export function on(topic, fn) {
  if (!listeners.has(topic)) listeners.set(topic, []);
  listeners.get(topic).push(fn);
}

// Listeners run at once, in the order they subscribed; one that throws does not stop the others.
export function announce(topic, detail = null) {
  for (const fn of listeners.get(topic) ?? []) {
    try {
      fn(detail);
    } catch (e) {
      console.error(`on ${topic}:`, e);
    }
  }
}
