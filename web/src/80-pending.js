// Plain first forms of the larger dialogs and views. The shell calls these by name; each is replaced
// by its full form as that part of the page is built.

function notBuiltYet(name) {
  alert('not built yet: ' + name);
}

function openIngestDialog() { notBuiltYet('ingest'); }
function openSettingsDialog() { notBuiltYet('settings'); }
function openIptcEditor(_photo) { notBuiltYet('IPTC editor'); }
function openCaptionEditor() { notBuiltYet('caption editor'); }
function openSendFlow() { notBuiltYet('send'); }
function openTearsheets() { notBuiltYet('tearsheets'); }

function enterMapView() { state.viewMode = 'map'; markNav(); renderMain(); }
function enterWebsiteView() { state.viewMode = 'website'; markNav(); renderMain(); }

function renderPlaceholderView(title) {
  els.title.textContent = title;
  els.counts.textContent = '';
  setHtml(els.content, html`<div class="empty-state"><h2>${title}</h2><p>not built yet</p></div>`);
}
function renderMapView() { renderPlaceholderView('Map'); }
function renderWebsiteView() { renderPlaceholderView('Website'); }
