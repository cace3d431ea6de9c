// How numbers, sizes, durations and dates read on the page: plain text, for `html` to escape.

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
