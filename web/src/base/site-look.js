// The built site's look as the website form and the theme designer offer it: themes, fonts, defaults.

export const SITE_TEMPLATES = [
  { id: 'mono', name: 'Mono', desc: 'Stark black & white masonry' },
  { id: 'editorial', name: 'Editorial', desc: 'Newspaper serif — photojournalism' },
  { id: 'noir', name: 'Noir', desc: 'Full-bleed dark, cinematic' },
  { id: 'gallery-white', name: 'Gallery White', desc: 'Airy white cube gallery' },
  { id: 'frontline', name: 'Frontline', desc: 'Bold news ticker + tight grid' },
  { id: 'album', name: 'Album', desc: 'Soft serif — weddings & family' },
];

export const SITE_FONTS = [
  'Inter', 'Playfair Display', 'Source Sans 3', 'Cormorant Garamond', 'Jost', 'Montserrat', 'Karla', 'Archivo',
  'Archivo Black', 'Barlow', 'Lora', 'DM Sans', 'Space Grotesk', 'Libre Baskerville',
];

export const DEFAULT_ACCENT = '#F26B1F';
export const DEFAULT_FONT_HEADING = 'Playfair Display';
export const DEFAULT_FONT_BODY = 'Inter';

// The colour picker holds only "#rrggbb" in lower case; anything else shows the default accent.
export function pickerColour(value) {
  const v = String(value ?? '').trim();
  return /^#[0-9a-f]{6}$/i.test(v) ? v.toLowerCase() : DEFAULT_ACCENT.toLowerCase();
}
