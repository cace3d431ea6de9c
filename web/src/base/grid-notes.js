// Short notes in the grid's toolbar (a cover set, thumbnails rebuilt, a PDF warning), after its counts.
import { els } from './state.js';

// The left part of the grid's toolbar, where its messages go; null when no grid toolbar is drawn.
export function gridToolbarMessages() {
  return els.content?.querySelector('.toolbar')?.firstElementChild ?? null;
}

export function toolbarMessage(text, cls = 'accent-text') {
  const bar = gridToolbarMessages();
  if (!bar) return null;
  const span = document.createElement('span');
  span.className = cls;
  span.textContent = text;
  bar.appendChild(span);
  return span;
}
