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
