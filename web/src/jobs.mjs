// The page's work on images, apart from the page itself: what the worker
// runs, and what the unit tests run under Node on the same module.

import { zipSync } from 'fflate';

import { gifColourTable, isGif } from './gif.mjs';
import { kRowExact, kRowFilled } from './halo.mjs';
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

// The marks of a rescued image's rows in its thumbnail: stripes of these
// colours over the rows that were filled, and those recovered in part.
export const kFilledMark = [255, 0, 255];
export const kPartialMark = [255, 176, 0];

// Whether pixel (x, y) of a thumbnail is one of a marked row's stripes.
export function isStripe(x, y) {
  return (x + y) % 4 < 2;
}

// Indices and palette to RGBA, sampled nearest-neighbour into a box of at
// most `side` x `side` (never larger than the image). `rows`: a rescue's
// rows (a byte a row), whose filled and partial rows are marked.
export function thumbnailOf(image, side = kThumbnailSide, rows = null) {
  const scale = Math.min(1, side / Math.max(image.width, image.height));
  const width = Math.max(1, Math.round(image.width * scale));
  const height = Math.max(1, Math.round(image.height * scale));
  const rgba = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++) {
    const sourceY = Math.min(image.height - 1, Math.floor(((y + 0.5) * image.height) / height));
    const sourceRow = sourceY * image.width;
    const row = rows ? rows[sourceY] : kRowExact;
    const mark = row === kRowExact ? null : row === kRowFilled ? kFilledMark : kPartialMark;
    for (let x = 0; x < width; x++) {
      const sourceX = Math.min(image.width - 1, Math.floor(((x + 0.5) * image.width) / width));
      const index = image.indices[sourceRow + sourceX];
      const out = (y * width + x) * 4;
      const colour = mark && isStripe(x, y) ? mark : image.palette.subarray(3 * index, 3 * index + 3);
      rgba[out] = colour[0];
      rgba[out + 1] = colour[1];
      rgba[out + 2] = colour[2];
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

// What a damaged CUT image still holds, for its card: what it is, a
// thumbnail with the rows that no record gave (or gave in part) marked, the
// rescue's report (its sentence and its fields), and the image repaired, as
// a CUT file and its PAL file.
export function rescue(halo, item, maxPixels = kPageMaxPixels) {
  const loaded = halo.load(item.cut, item.pal, { maxPixels, rescue: true });
  if (!loaded.ok) {
    throw new JobError(loaded.error.sentence, loaded.error.kind);
  }
  const { image } = loaded;
  const saved = halo.save(image.width, image.height, image.indices, image.palette);
  if (!saved.ok) {
    throw new JobError(saved.error.sentence, saved.error.kind);
  }
  return {
    ...describe(image, item),
    thumbnail: thumbnailOf(image, kThumbnailSide, image.rescue.rows),
    report: image.rescue.report,
    fields: image.rescue.fields,
    cut: saved.cut,
    pal: saved.pal,
  };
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
export function checkPictureSize({ width, height }, maxPixels) {
  if (width > 65535 || height > 65535) {
    throw new JobError(`${width} x ${height} is too large for a CUT image (at most 65535 x 65535)`);
  }
  if (maxPixels > 0 && width * height > maxPixels) {
    throw new JobError(`${width} x ${height} is more than the ${groupDigits(maxPixels)} pixels this page converts`);
  }
}

// ---- pictures to CUT -----------------------------------------------------------

// A picture's pixels as the conversion takes them, png.mjs's kinds:
// { width, height, kind ('palette', 'grey' or 'rgb'), indices and palette,
// or pixels and layout (3 or 4 bytes a pixel), translucent (true, false,
// or null when the reduction is to tell) }.

// A PNG, as halocut reads it: the size its header declares checked before
// anything is decoded, then fast-png and png.mjs's expansion to 8 bits.
export function decodePngPicture(bytes, maxPixels = kPageMaxPixels) {
  const declared = pngHeaderSize(bytes);
  if (declared) {
    checkPictureSize(declared, maxPixels);
  }
  let png;
  try {
    png = decodePng(bytes);
  } catch (error) {
    throw new JobError(error instanceof PngError ? error.message : `the PNG cannot be read: ${error.message}`);
  }
  checkPictureSize(png, maxPixels);
  return png;
}

export function isPng(bytes) {
  return pngHeaderSize(bytes) !== null;
}

// The colours a picture holds, one RGB triple a pixel (3 bytes; RGBA pixels
// are kept as they are), for the reduction.
function colourPixels(picture) {
  if (picture.kind === 'rgb') {
    return { pixels: picture.pixels, layout: picture.layout };
  }
  const count = picture.width * picture.height;
  const pixels = new Uint8Array(count * 3);
  const { indices } = picture;
  if (picture.kind === 'grey') {
    for (let i = 0, at = 0; i < count; i++, at += 3) {
      pixels[at] = pixels[at + 1] = pixels[at + 2] = indices[i];
    }
  } else {
    const { palette } = picture;
    for (let i = 0, at = 0; i < count; i++, at += 3) {
      const entry = 3 * indices[i];
      pixels[at] = palette[entry];
      pixels[at + 1] = palette[entry + 1];
      pixels[at + 2] = palette[entry + 2];
    }
  }
  return { pixels, layout: 3 };
}

// A picture's colours as RGBA for a canvas, opaque: what the conversion
// maps to the palette (the alpha, which a CUT image has not, left out).
export function pictureRgba(picture) {
  const count = picture.width * picture.height;
  const rgba = new Uint8ClampedArray(count * 4);
  const { pixels, layout } = colourPixels(picture);
  for (let i = 0, from = 0, to = 0; i < count; i++, from += layout, to += 4) {
    rgba[to] = pixels[from];
    rgba[to + 1] = pixels[from + 1];
    rgba[to + 2] = pixels[from + 2];
    rgba[to + 3] = 255;
  }
  return rgba;
}

// What a card shows of the choices a picture was converted with.
function reductionNote(reduced, choices) {
  if (reduced.kind === 'reduced') {
    return `${groupDigits(reduced.distinct)} colours reduced to ${reduced.paletteSize}${choices.dither ? ', dithered' : ''}`;
  }
  if (reduced.kind === 'fixed') {
    return `mapped to the palette ${choices.palette.name}${choices.dither ? ', dithered' : ''}`;
  }
  return null;
}

// The choices of a conversion, as halocut convert's options: `colours` (2
// to 256, --colors), `dither` (--dither, --no-dither), `palette` (null, or
// { name, colours: 3 bytes an entry }: --palette).
export const kDefaultChoices = Object.freeze({ colours: 256, dither: true, palette: null });

// A picture to CUT + PAL with the indices and palette halocut gives the same
// pixels: a palette or grey image at 256 colours and no fixed palette keeps
// its indices (and its palette, or the grey ramp); anything else goes
// through the host library's reduction, which keeps at most `colours`
// colours exactly (in the order they first appear), else reduces them, or
// maps them to the fixed palette. `onProgress(done, total)` hears of the
// reduction's rows; false stops it.
export function pictureToCut(halo, name, picture, choices = kDefaultChoices, onProgress = null) {
  const { width, height } = picture;
  const options = { ...kDefaultChoices, ...choices };
  const fixed = options.palette?.colours ?? null;
  const keepIndices = !fixed && options.colours === 256 && (picture.kind === 'palette' || picture.kind === 'grey');
  let { indices, palette, translucent } = picture;
  const notes = [];
  const timings = {};
  if (picture.kind === 'grey' && keepIndices) {
    palette = halo.greyPalette();
  } else if (!keepIndices) {
    const { pixels, layout } = colourPixels(picture);
    const started = performance.now();
    const reduced = halo.reduce(pixels, width, height, layout,
      { colours: options.colours, dither: options.dither, fixedPalette: fixed }, onProgress);
    timings.reduceWithCopiesMs = performance.now() - started;
    if (reduced.status === 'stopped') {
      throw new JobError('cancelled', 'Stopped');
    }
    if (reduced.status !== 'reduced') {
      throw new JobError(`the colours could not be reduced: ${reduced.status}`);
    }
    timings.reduceMs = reduced.reduceMs;
    ({ indices, palette } = reduced);
    translucent = translucent ?? reduced.translucent;
    const note = reductionNote(reduced, options);
    if (note) {
      notes.push(note);
    }
  }
  const saved = halo.save(width, height, indices, palette);
  if (!saved.ok) {
    throw new JobError(saved.error.sentence, saved.error.kind);
  }
  if (translucent) {
    notes.push(picture.decodedBy === 'browser'
      ? 'transparency lost: a CUT image has no alpha; colours kept as the browser decoded them'
      : 'transparency lost: a CUT image has no alpha; colours kept as stored');
  }
  const base = name.replace(/\.[^./]*$/, '');
  return { cutName: `${base}.cut`, palName: `${base}.PAL`, cut: saved.cut, pal: saved.pal, width, height, notes, timings };
}

// A PNG to CUT + PAL, as halocut convert makes them of it with the same choices.
export function fromPng(halo, name, bytes, maxPixels = kPageMaxPixels, choices = kDefaultChoices, onProgress = null) {
  return pictureToCut(halo, name, decodePngPicture(bytes, maxPixels), choices, onProgress);
}

// ---- fixed palettes --------------------------------------------------------------

// The formats that halocut tells by their first bytes, for a palette file
// that is an image of another kind.
function otherImageFormat(bytes) {
  const starts = (...head) => head.every((byte, i) => bytes[i] === byte);
  if (starts(0xff, 0xd8, 0xff)) {
    return 'JPEG';
  }
  if (starts(0x42, 0x4d) && bytes.length >= 10 && bytes[6] === 0 && bytes[7] === 0 && bytes[8] === 0 && bytes[9] === 0) {
    return 'BMP';
  }
  if (bytes.length >= 3 && bytes[0] === 0x50 && bytes[1] >= 0x31 && bytes[1] <= 0x37 && ' \t\n\r#'.includes(String.fromCharCode(bytes[2]))) {
    return 'PNM';
  }
  return null;
}

// The colours of a palette file, as halocut's --palette takes them: a PAL
// file read by the filter (all 256 entries), a palette PNG's entries, or a
// GIF's first colour table. { name, colours: 3 bytes an entry }.
export function paletteFromFile(halo, name, bytes) {
  let colours;
  if (isPng(bytes)) {
    let png;
    try {
      png = decodePngPicture(bytes, 0);
    } catch (error) {
      throw new JobError(`${name}: ${error.message}`);
    }
    if (png.kind !== 'palette' || png.paletteSize === 0) {
      throw new JobError(`${name}: a PNG given as a palette must be a palette image`);
    }
    colours = png.palette.slice(0, 3 * png.paletteSize);
  } else if (isGif(bytes)) {
    try {
      colours = gifColourTable(bytes);
    } catch (error) {
      throw new JobError(`${name}: ${error.message}`);
    }
  } else {
    const format = otherImageFormat(bytes);
    if (format) {
      throw new JobError(`${name}: a palette is a PAL file, a palette PNG or a GIF, not a ${format} image`);
    }
    colours = halo.readPalColours(bytes);
    if (!colours) {
      throw new JobError(`${name}: not a PAL file, a palette PNG or a GIF`);
    }
  }
  return { name, colours };
}

// The standard VGA palette, as --palette vga.
export function vgaPalette(halo) {
  return { name: 'VGA', colours: halo.vgaPalette() };
}
