// The page's work on images, apart from the page itself: what the worker
// runs, and what the unit tests run under Node on the same module.

import { zipSync } from 'fflate';

import { decodePng, encodeIndexedPng, PngError, pngHeaderSize } from './png.mjs';

// The largest image the page opens: 64 Mi pixels (8192 x 8192). Its view
// alone takes four bytes a pixel (256 MiB) in the tab, beside the indices.
export const kPageMaxPixels = 8192 * 8192;

// The longest side of a card's thumbnail, in pixels.
export const kThumbnailSide = 160;

// A job's failure, for the card: the filter's sentence when it gave one.
export class JobError extends Error {
  constructor(message, kind = 'page') {
    super(message);
    this.kind = kind;
  }
}

function loadOrThrow(halo, item, maxPixels) {
  return loadTimed(halo, item, maxPixels).image;
}

function loadTimed(halo, item, maxPixels) {
  const loaded = halo.load(item.cut, item.pal, { maxPixels });
  if (!loaded.ok) {
    throw new JobError(loaded.error.sentence, loaded.error.kind);
  }
  return loaded;
}

// Indices and palette to RGBA, sampled nearest-neighbour into a box of at
// most `side` x `side` (never larger than the image).
export function thumbnailOf(image, side = kThumbnailSide) {
  const scale = Math.min(1, side / Math.max(image.width, image.height));
  const width = Math.max(1, Math.round(image.width * scale));
  const height = Math.max(1, Math.round(image.height * scale));
  const rgba = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++) {
    const sourceRow = Math.min(image.height - 1, Math.floor(((y + 0.5) * image.height) / height)) * image.width;
    for (let x = 0; x < width; x++) {
      const sourceX = Math.min(image.width - 1, Math.floor(((x + 0.5) * image.width) / width));
      const index = image.indices[sourceRow + sourceX];
      const out = (y * width + x) * 4;
      rgba[out] = image.palette[3 * index];
      rgba[out + 1] = image.palette[3 * index + 1];
      rgba[out + 2] = image.palette[3 * index + 2];
      rgba[out + 3] = 255;
    }
  }
  return { width, height, rgba };
}

function describe(image, item) {
  return {
    width: image.width,
    height: image.height,
    paletteStatus: image.paletteStatus,
    cutBytes: item.cut.byteLength,
  };
}

// A CUT image (and its PAL bytes, or null) for its card: what it is and a
// thumbnail, or the reason it cannot be shown.
export function preview(halo, item, maxPixels = kPageMaxPixels) {
  const image = loadOrThrow(halo, item, maxPixels);
  return { ...describe(image, item), thumbnail: thumbnailOf(image) };
}

// Indices and palette to the RGBA pixels of a canvas.
export function rgbaOf(image) {
  // One 32-bit word a colour, in the memory order red, green, blue, alpha.
  const words = new Uint32Array(256);
  const bytes = new Uint8Array(words.buffer);
  for (let i = 0; i < 256; i++) {
    bytes.set(image.palette.subarray(3 * i, 3 * i + 3), 4 * i);
    bytes[4 * i + 3] = 255;
  }
  const rgba = new Uint8ClampedArray(image.width * image.height * 4);
  const out = new Uint32Array(rgba.buffer);
  const { indices } = image;
  for (let i = 0; i < indices.length; i++) {
    out[i] = words[indices[i]];
  }
  return rgba;
}

// The whole image, for the viewer: indices, the 256 colours, the pixels as
// RGBA, and how long it took (milliseconds): `decodeMs` the library's load
// in the module, `loadMs` with the copies into and out of its heap.
export function decode(halo, item, maxPixels = kPageMaxPixels) {
  const started = performance.now();
  const { image, decodeMs } = loadTimed(halo, item, maxPixels);
  const loadMs = performance.now() - started;
  return {
    ...describe(image, item),
    indices: image.indices,
    palette: image.palette,
    rgba: rgbaOf(image),
    decodeMs,
    loadMs,
  };
}

// An indexed PNG of a CUT image, its palette and indices kept.
export function toPng(halo, item, maxPixels = kPageMaxPixels) {
  const image = loadOrThrow(halo, item, maxPixels);
  return encodeIndexedPng(image.width, image.height, image.indices, image.palette);
}

// "photo.cut" -> "photo.png", "disk/A.CUT" -> "disk/A.png".
export function pngNameOf(path) {
  return path.replace(/\.[^./]*$/, '') + '.png';
}

// Many CUT images as one ZIP of PNGs, by their paths; the ones that fail
// are named with their reason and left out.
export function toZip(halo, items, maxPixels = kPageMaxPixels) {
  const files = {};
  const failures = [];
  for (const item of items) {
    try {
      // PNG data is deflated already: stored, not deflated again.
      files[pngNameOf(item.name)] = [toPng(halo, item, maxPixels), { level: 0 }];
    } catch (error) {
      failures.push({ name: item.name, message: error.message });
    }
  }
  if (Object.keys(files).length === 0) {
    throw new JobError(failures.length > 0 ? `no image could be converted: ${failures[0].message}` : 'no images');
  }
  return { zip: zipSync(files), failures };
}

function groupDigits(count) {
  return count.toLocaleString('en-US');
}

// A CUT image holds at most 65535 x 65535; the page converts no more than
// `maxPixels` (0: no limit).
function checkPngSize({ width, height }, maxPixels) {
  if (width > 65535 || height > 65535) {
    throw new JobError(`${width} x ${height} is too large for a CUT image (at most 65535 x 65535)`);
  }
  if (maxPixels > 0 && width * height > maxPixels) {
    throw new JobError(`${width} x ${height} is more than the ${groupDigits(maxPixels)} pixels this page converts`);
  }
}

// A PNG to CUT + PAL, with the indices and palette halocut would give it:
// a palette PNG keeps both, a grey one indexes a grey palette, and an RGB
// one keeps its colours exactly when it has at most 256 (in the order they
// first appear), or is refused with the count (halocut would reduce them:
// the page has no colour reduction of its own).
export function fromPng(halo, name, bytes, maxPixels = kPageMaxPixels) {
  // The size the header declares, before anything is decoded into memory.
  const declared = pngHeaderSize(bytes);
  if (declared) {
    checkPngSize(declared, maxPixels);
  }
  let png;
  try {
    png = decodePng(bytes);
  } catch (error) {
    throw new JobError(error instanceof PngError ? error.message : `the PNG cannot be read: ${error.message}`);
  }
  const { width, height } = png;
  checkPngSize(png, maxPixels);
  let indices = png.indices;
  let palette = png.palette;
  let translucent = png.translucent;
  if (png.kind === 'grey') {
    palette = halo.greyPalette();
  } else if (png.kind === 'rgb') {
    const indexed = halo.indexColours(png.pixels, width, height, png.layout);
    if (!indexed.image) {
      throw new JobError(
        `has ${groupDigits(indexed.distinct)} colours; a CUT image holds at most 256: ` +
          'halocut convert reduces it to 256 (halocut convert IN.png OUT.cut)',
      );
    }
    ({ indices, palette } = indexed.image);
    translucent = indexed.translucent;
  }
  const saved = halo.save(width, height, indices, palette);
  if (!saved.ok) {
    throw new JobError(saved.error.sentence, saved.error.kind);
  }
  const notes = translucent ? ['transparency lost: a CUT image has no alpha; colours kept as stored'] : [];
  const base = name.replace(/\.[^./]*$/, '');
  return { cutName: `${base}.cut`, palName: `${base}.PAL`, cut: saved.cut, pal: saved.pal, width, height, notes };
}
