// Thumbnails as data URLs, each asked of the core once and kept for the life of the page.
import { invoke } from './bridge.js';
import { state } from './state.js';

export const cachedThumb = (sha) => state.thumbs.get(sha) ?? null;

export async function thumbUrl(sha) {
  const hit = state.thumbs.get(sha);
  if (hit) return hit;
  const url = await invoke('thumb_data_url', { sha256: sha });
  state.thumbs.set(sha, url);
  return url;
}

// The stored thumbnail changed (rebuilt or rendered here): the next ask goes to the core.
export function forgetThumb(sha) {
  state.thumbs.delete(sha);
}
