// PNG files in and out, as halocut reads and writes them: fast-png does the
// PNG format; this module brings what it decodes to the 8-bit samples that
// halocut's reader delivers (libpng's expansions and its 16-to-8 scaling), so
// that the same PNG gives the same indices and palette in the page as in
// halocut.

import { decode, encode } from 'fast-png';

// What a PNG holds, after its samples are brought to 8 bits.
//   palette: `indices` (one byte a pixel) and `palette` (768 bytes, RGB;
//            entries past the PNG's palette are black), `paletteSize` the
//            PNG's own entries (at most 256)
//   grey:    `indices` are the grey levels, which index a grey palette
//   rgb:     `pixels`, `layout` bytes a pixel (3: RGB, 4: RGBA)
// `translucent`: a pixel or a used palette entry is less than opaque.
export class PngError extends Error {}

// libpng's png_set_scale_16: a 16-bit sample to 8 bits, rounded the way
// libpng rounds it (not a plain shift), so that halocut and the page agree.
export function scale16(value) {
  const high = value >> 8;
  const low = value & 0xff;
  return high + ((((low - high + 128) * 65535) >> 24));
}

// Samples of `depth` bits (1, 2, 4), packed from the high bit, one row of
// `width` padded to whole bytes, to one byte each; `expand` multiplies a
// grey level up to 8 bits as libpng's expansion does (0x55 for 2 bits...).
function unpackRows(data, width, height, depth, expand) {
  const out = new Uint8Array(width * height);
  const rowBytes = Math.ceil((width * depth) / 8);
  const mask = (1 << depth) - 1;
  const factor = expand ? 255 / mask : 1;
  for (let y = 0; y < height; y++) {
    const row = y * rowBytes;
    for (let x = 0; x < width; x++) {
      const bit = x * depth;
      const sample = (data[row + (bit >> 3)] >> (8 - depth - (bit & 7))) & mask;
      out[y * width + x] = sample * factor;
    }
  }
  return out;
}

// Every sample of a decoded PNG as one byte.
function samplesTo8(data, depth) {
  if (depth === 8) {
    return data instanceof Uint8Array ? data : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  }
  const out = new Uint8Array(data.length);
  for (let i = 0; i < data.length; i++) {
    out[i] = scale16(data[i]);
  }
  return out;
}

// The interlace method of the IHDR chunk, which stands first: byte 28 of the
// file (8 bytes of signature, 8 of chunk length and type, then 12 of width,
// height, depth, colour type, compression and filter).
function isInterlaced(bytes) {
  return bytes.length > 28 && bytes[28] === 1;
}

// Width and height from the IHDR chunk, which stands first (bytes 16 to 23,
// big-endian), or null when the file does not begin as a PNG does. The page
// checks them before fast-png decodes anything: a small file can declare an
// image of gigabytes.
const kSignature = [137, 80, 78, 71, 13, 10, 26, 10];
export function pngHeaderSize(input) {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  if (bytes.length < 24 || kSignature.some((byte, i) => bytes[i] !== byte)) {
    return null;
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { width: view.getUint32(16), height: view.getUint32(20) };
}

export function decodePng(input) {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  let png;
  try {
    png = decode(bytes);
  } catch (error) {
    throw new PngError(`not a PNG file that can be read: ${error.message}`);
  }
  const { width, height, depth, channels } = png;
  // fast-png reads interlaced images of fewer than 8 bits a sample as if
  // each sample were a byte: refused rather than converted wrongly.
  if (depth < 8 && isInterlaced(bytes)) {
    throw new PngError(`an interlaced PNG of ${depth} bits a sample cannot be converted here: convert it with halocut`);
  }
  const expectedSamples = depth < 8 ? Math.ceil((width * depth) / 8) * height : width * height * channels;
  if (png.data.length !== expectedSamples) {
    throw new PngError('damaged PNG file: its image data is not the size its header gives');
  }

  if (png.palette) {
    const indices = depth < 8 ? unpackRows(png.data, width, height, depth, false) : samplesTo8(png.data, 8);
    const palette = new Uint8Array(768);
    const used = new Uint8Array(256);
    for (const index of indices) {
      used[index] = 1;
    }
    let translucent = false;
    png.palette.slice(0, 256).forEach((colour, i) => {
      palette.set(colour.slice(0, 3), i * 3);
      translucent = translucent || (used[i] === 1 && colour.length === 4 && colour[3] !== 255);
    });
    const paletteSize = Math.min(png.palette.length, 256);
    return { width, height, kind: 'palette', indices, palette, paletteSize, translucent };
  }

  if (channels <= 2) {
    const samples = depth < 8 ? unpackRows(png.data, width, height, depth, true) : samplesTo8(png.data, depth);
    let indices = samples;
    let translucent = false;
    if (channels === 2) {
      indices = new Uint8Array(width * height);
      for (let i = 0; i < indices.length; i++) {
        indices[i] = samples[2 * i];
        translucent = translucent || samples[2 * i + 1] !== 255;
      }
    } else if (png.transparency && png.transparency.length > 0) {
      // tRNS: one grey level is transparent, compared before scaling.
      const clear = png.transparency[0];
      const raw = depth < 8 ? unpackRows(png.data, width, height, depth, false) : png.data;
      translucent = raw.some((level) => level === clear);
    }
    return { width, height, kind: 'grey', indices, translucent };
  }

  const pixels = samplesTo8(png.data, depth);
  let translucent = false;
  if (channels === 4) {
    for (let i = 3; i < pixels.length; i += 4) {
      if (pixels[i] !== 255) {
        translucent = true;
        break;
      }
    }
  } else if (png.transparency && png.transparency.length === 3) {
    const [red, green, blue] = png.transparency;
    for (let i = 0; i < png.data.length; i += 3) {
      if (png.data[i] === red && png.data[i + 1] === green && png.data[i + 2] === blue) {
        translucent = true;
        break;
      }
    }
  }
  return { width, height, kind: 'rgb', pixels, layout: channels, translucent };
}

// An 8-bit palette PNG of `indices` (width x height) with the 256 colours
// of `palette` (768 bytes, RGB): the image's indices and palette kept.
export function encodeIndexedPng(width, height, indices, palette) {
  const colours = [];
  for (let i = 0; i < 256; i++) {
    colours.push([palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]]);
  }
  return encode({ width, height, data: indices, depth: 8, channels: 1, palette: colours });
}
