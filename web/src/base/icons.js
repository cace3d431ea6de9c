// Line icons drawn as inline SVG, so they look the same whatever fonts the desktop has; they take
// their size and colour from the class given (stroke: currentColor unless the class says otherwise).
import { html } from './html.js';

const PATHS = {
  folder: html`<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>`,
  folderOpen: html`<path d="M3 17V7a2 2 0 0 1 2-2h4l2 2h6a2 2 0 0 1 2 2v1"/><path d="M3 17l2.6-6.2A1.5 1.5 0 0 1 7 10h13.5a1 1 0 0 1 .9 1.4L19 17.6a2 2 0 0 1-1.8 1.4H5a2 2 0 0 1-2-2z"/>`,
  drive: html`<rect x="3" y="13" width="18" height="7" rx="2"/><path d="M5 13 7.5 5h9L19 13"/><circle cx="17" cy="16.5" r="0.8"/>`,
  map: html`<path d="M9 4 3 6.5v13.5l6-2.5 6 2.5 6-2.5V4l-6 2.5z"/><path d="M9 4v13.5M15 6.5V20"/>`,
  video: html`<circle cx="12" cy="12" r="9"/><path d="m10 8 6 4-6 4z"/>`,
  pdf: html`<path d="M6 3h8l4 4v14H6z"/><path d="M14 3v4h4M9 12h6M9 16h6"/>`,
  stack: html`<path d="M12 3 3 8l9 5 9-5z"/><path d="m3 13 9 5 9-5"/>`,
  folderCircle: html`<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><circle cx="12" cy="13" r="3"/>`,
  search: html`<circle cx="11" cy="11" r="6"/><path d="m20 20-4.5-4.5"/>`,
  picture: html`<rect x="3" y="5" width="18" height="14" rx="2"/><circle cx="9" cy="10" r="1.5"/><path d="m4 18 5-5 4 4 3-3 4 4"/>`,
  plug: html`<path d="M9 3v5M15 3v5M7 8h10v3a5 5 0 0 1-10 0zM12 16v5"/>`,
};

export function icon(name, cls) {
  return html`<svg class="${cls}" viewBox="0 0 24 24" aria-hidden="true">${PATHS[name]}</svg>`;
}
