// Markup is only ever built through `html`, which escapes every interpolated value unless it is
// itself markup made by `html`. Text from the catalogue or the user can therefore never become markup.

export class SafeHtml {
  constructor(text) { this.text = text; }
  toString() { return this.text; }
}

export function escapeHtml(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#039;');
}

function htmlPiece(value) {
  if (value instanceof SafeHtml) return value.text;
  if (Array.isArray(value)) return value.map(htmlPiece).join('');
  if (value === null || value === undefined || value === false) return '';
  return escapeHtml(value);
}

export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += htmlPiece(values[i]) + strings[i + 1];
  return new SafeHtml(out);
}

// Puts markup into an element; refuses anything that did not come from `html`.
export function setHtml(el, markup) {
  if (!(markup instanceof SafeHtml)) throw new TypeError('setHtml needs markup built with html``');
  el.innerHTML = markup.text;
}

// Text with its newlines kept as line breaks, escaped.
export function htmlLines(text) {
  const parts = String(text ?? '').split('\n');
  return new SafeHtml(parts.map(escapeHtml).join('<br>'));
}

export function humanBytes(n) {
  if (n === null || n === undefined) return '?';
  const kb = n / 1024;
  if (kb < 1024) return kb.toFixed(1) + ' KB';
  return (n / 1048576).toFixed(2) + ' MB';
}

export function fmtDuration(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 0) return '—';
  const s = Math.round(ms / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${sec}s`;
  return `${sec}s`;
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

export function shortDate(value) {
  if (value === null || value === undefined || value === '') return '—';
  const text = String(value);
  const parts = text.replace('T', ' ').split(/[- :]/);
  if (parts.length < 3) return text;
  const day = Number(parts[2]);
  const month = Math.min(12, Math.max(1, Number(parts[1]) || 1));
  let out = `${day} ${MONTHS[month - 1]} ${parts[0]}`;
  if (parts.length > 3 && parts[3] !== undefined && parts[3] !== '') out += ` ${parts[3]}:${parts[4] ?? ''}`;
  return out;
}

// A photo's pixel size "W × H" ("?" for a missing side) as it shows upright. The stored sides are the
// sensor's; a camera held upright records orientation 5 to 8, which the browser applies when it draws
// the picture, so the sides swap when the decoded picture `shown` stands the other way round.
export function shownSize(p, shown = null) {
  let w = p?.width ?? null;
  let h = p?.height ?? null;
  const nw = shown?.naturalWidth ?? 0;
  const nh = shown?.naturalHeight ?? 0;
  if (w !== null && h !== null && w !== h && nw > 0 && nh > 0 && nw !== nh && (w > h) !== (nw > nh)) [w, h] = [h, w];
  return `${w ?? '?'} × ${h ?? '?'}`;
}

// "s" unless the number is exactly one.
export const plural = (n) => (n === 1 ? '' : 's');

// A count with the reader's digit grouping.
export const grouped = (n) => Number(n ?? 0).toLocaleString();
