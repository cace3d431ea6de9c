// Fixture folders for the library tests: synthetic photo libraries from the project's generator,
// plus single files the generator does not make (a PDF, a JPEG with a hostile name and caption).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { BUILD, helperProgram } from './rig.mjs';

export function tempDir(prefix = 'ardeno-lib-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// bench/make_library DIR --photos N ...; options as its flags (photos, mp, sets, videos, pngs, dups, seed).
export function makeLibrary(dir, options = {}) {
  const flags = { photos: 8, mp: 0.02, sets: 2, videos: 0, pngs: 0, dups: 0, ...options };
  const args = [dir];
  for (const [k, v] of Object.entries(flags)) args.push('--' + k, String(v));
  execFileSync(helperProgram(path.join(BUILD, 'bench', 'make_library')), args, { stdio: 'ignore' });
  return dir;
}

// A PDF with correct cross-reference offsets: one blank page of 200 by 100 points, or, given words, one
// A4 page a word, written large in black Helvetica across the page's middle (from 41% to 50% of its
// height, counted from the top) and nothing else on it.
export function writePdf(file, words = []) {
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>'];
  if (words.length === 0) {
    objects.push('<< /Type /Pages /Kids [3 0 R] /Count 1 >>', '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>');
  } else {
    objects.push(`<< /Type /Pages /Kids [${words.map((_, i) => `${4 + 2 * i} 0 R`).join(' ')}] /Count ${words.length} >>`,
      '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
    for (const word of words) {
      const draw = `BT /F1 100 Tf 0 0 0 rg 60 425 Td (${word}) Tj ET`;
      objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents ${objects.length + 2} 0 R ` +
        '/Resources << /Font << /F1 3 0 R >> >> >>');
      objects.push(`<< /Length ${draw.length} >>\nstream\n${draw}\nendstream`);
    }
  }
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out);
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  fs.writeFileSync(file, out);
}

// How much of a drawn PDF page is ink, in bands of its height: where writePdf's word is, and above
// and below it. Runs in the page on the page's canvas.
export function pageInk(canvas) {
  const { width: w, height: h } = canvas;
  const data = canvas.getContext('2d').getImageData(0, 0, w, h).data;
  const band = (top, bottom) => {
    let dark = 0;
    let all = 0;
    for (let y = Math.floor(top * h); y < Math.floor(bottom * h); y++) {
      for (let x = 0; x < w; x++) {
        const i = (y * w + x) * 4;
        all++;
        if (data[i] + data[i + 1] + data[i + 2] < 200) dark++;
      }
    }
    return dark / all;
  };
  return { word: band(0.41, 0.5), above: band(0.03, 0.38), below: band(0.53, 0.97) };
}

// Copies a JPEG to `name` in `dir` and writes `caption` as its IPTC caption with exiftool.
export function jpegWithCaption(fromJpeg, dir, name, caption) {
  const file = path.join(dir, name);
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(fromJpeg, file);
  execFileSync('exiftool', ['-q', '-overwrite_original', '-charset', 'iptc=UTF8', `-IPTC:Caption-Abstract=${caption}`, file],
    { stdio: 'ignore' });
  return file;
}

export function firstJpeg(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile() && e.name.endsWith('.jpg') && !e.name.startsWith('._') && e.name !== 'IMG_ZERO.jpg') {
      return path.join(e.parentPath ?? e.path, e.name);
    }
  }
  throw new Error('no JPEG in ' + dir);
}

// Adds a folder as a source and scans it through the real commands; returns the source id.
export async function addAndScan(host, label, dir) {
  const added = await host.invoke('add_source', { label, rootPath: dir, kind: 'local' });
  if (!added.ok) throw new Error(added.e);
  const scanned = await host.invoke('scan_source', { sourceId: added.v.id, ioThreads: null });
  if (!scanned.ok) throw new Error(scanned.e);
  return added.v.id;
}

// Fresh JPEGs in `dir`: for each spot, `count` files named `<prefix><n>.jpg` whose EXIF GPS exiftool
// writes as that spot's latitude and longitude (one exiftool run a spot). Returns the paths made.
export function geotaggedJpegs(dir, spots, seed = 1) {
  const total = spots.reduce((n, s) => n + s.count, 0);
  const spare = tempDir('ardeno-gps-');
  try {
    makeLibrary(spare, { photos: total, sets: 0, seed });
    const made = fs.readdirSync(spare).filter((n) => /^IMG_\d+\.jpg$/.test(n)).sort();
    if (made.length < total) throw new Error(`make_library gave ${made.length} JPEGs, not ${total}`);
    fs.mkdirSync(dir, { recursive: true });
    const out = [];
    for (const spot of spots) {
      const files = [];
      for (let i = 1; i <= spot.count; i++) {
        const file = path.join(dir, `${spot.prefix}${i}.jpg`);
        fs.copyFileSync(path.join(spare, made[out.length + files.length]), file);
        files.push(file);
      }
      execFileSync('exiftool', ['-q', '-overwrite_original',
        `-GPSLatitude=${Math.abs(spot.lat)}`, `-GPSLatitudeRef=${spot.lat < 0 ? 'S' : 'N'}`,
        `-GPSLongitude=${Math.abs(spot.lon)}`, `-GPSLongitudeRef=${spot.lon < 0 ? 'W' : 'E'}`, ...files], { stdio: 'ignore' });
      out.push(...files);
    }
    return out;
  } finally {
    fs.rmSync(spare, { recursive: true, force: true });
  }
}
