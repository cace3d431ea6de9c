// Plain first forms of the larger dialogs and views. The shell calls these by name; each is replaced
// by its full form as that part of the page is built.
import { html, setHtml } from './html.js';
import { renderMain } from './shell.js';
import { setView } from './sidebar.js';
import { els } from './state.js';

export function enterWebsiteView() { setView('website'); renderMain(); }

function renderPlaceholderView(title) {
  els.title.textContent = title;
  els.counts.textContent = '';
  setHtml(els.content, html`<div class="empty-state"><h2>${title}</h2><p>not built yet</p></div>`);
}
export function renderWebsiteView() { renderPlaceholderView('Website'); }
