// Test images made in code: PNGs drawn here and encoded by fast-png, CUT
// and PAL files made from them by halocut, and halocut's own PNG of a CUT
// image as the reference that the page must agree with.

import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { decode, encode } from 'fast-png';

import { kHalocut } from './paths.mjs';

export function tempFolder(prefix = 'halo-web-') {
  const folder = mkdtempSync(path.join(os.tmpdir(), prefix));
  return { folder, remove: () => rmSync(folder, { recursive: true, force: true }) };
}

export function halocut(...args) {
  return execFileSync(kHalocut, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// A palette PNG of width x height whose index at (x, y) is pick(x, y), with
// `colours` entries of `palette(i)` ([r, g, b]) and `depth` bits a pixel.
export function palettePng({ width, height, depth = 8, colours = 256, pick, palette }) {
  const rowBytes = Math.ceil((width * depth) / 8);
  const data = new Uint8Array(rowBytes * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const index = pick(x, y) & ((1 << depth) - 1);
      const bit = x * depth;
      data[y * rowBytes + (bit >> 3)] |= index << (8 - depth - (bit & 7));
    }
  }
  const entries = Array.from({ length: colours }, (_, i) => palette(i));
  return encode({ width, height, data, depth, channels: 1, palette: entries });
}

// A PNG of `channels` samples a pixel (1 grey, 2 grey + alpha, 3 RGB, 4
// RGBA) of `depth` bits, sample(x, y, channel) giving each.
export function plainPng({ width, height, channels, depth = 8, sample }) {
  const rowSamples = width * channels;
  const packed = depth < 8;
  const data = packed
    ? new Uint8Array(Math.ceil((width * depth) / 8) * height)
    : new (depth === 16 ? Uint16Array : Uint8Array)(rowSamples * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      for (let c = 0; c < channels; c++) {
        const value = sample(x, y, c);
        if (packed) {
          const bit = x * depth;
          data[y * Math.ceil((width * depth) / 8) + (bit >> 3)] |= (value & ((1 << depth) - 1)) << (8 - depth - (bit & 7));
        } else {
          data[y * rowSamples + x * channels + c] = value;
        }
      }
    }
  }
  return encode({ width, height, data, depth, channels });
}

// A picture-like palette image: rings and a gradient over 256 colours.
export function rings(width, height) {
  return palettePng({
    width,
    height,
    pick: (x, y) => Math.floor(Math.hypot(x - width / 3, y - height / 2) / 3 + (x * 64) / width) & 255,
    palette: (i) => [i, (i * 3) & 255, 255 - i],
  });
}

// halocut's CUT and PAL of a PNG, with halocut convert's `options`
// (--colors, --no-dither, --palette): { cut, pal, cutPath, palPath, notes }.
export function cutOfPng(folder, name, png, options = []) {
  const pngPath = path.join(folder, `${name}.png`);
  const cutPath = path.join(folder, `${name}.cut`);
  writeFileSync(pngPath, png);
  const run = spawnSync(kHalocut, ['convert', '-f', ...options, pngPath, cutPath], { encoding: 'utf8' });
  if (run.status !== 0) {
    throw new Error(`halocut convert ${options.join(' ')}: ${run.stderr}`);
  }
  const palPath = path.join(folder, `${name}.PAL`);
  return { cut: readFileSync(cutPath), pal: readFileSync(palPath), cutPath, palPath, notes: run.stderr };
}

// halocut convert's options for the page's choices ({ colours, dither,
// palette: { file } or 'vga' }).
export function halocutOptions({ colours = 256, dither = true, palette = null } = {}) {
  const options = [];
  if (colours !== 256) {
    options.push('--colors', String(colours));
  }
  if (!dither) {
    options.push('--no-dither');
  }
  if (palette) {
    options.push('--palette', palette === 'vga' ? 'vga' : palette.file);
  }
  return options;
}

// A photograph: GraphicsMagick's built-in rose (a photograph of 70 x 46),
// enlarged to width x height, written as `extension` says (png, jpg, bmp,
// gif), with gm's `extra` arguments before the output.
export function photograph(folder, name, { width, height, extension = 'png', extra = [] }) {
  const file = path.join(folder, `${name}.${extension}`);
  execFileSync('gm', ['convert', 'rose:', '-filter', 'Lanczos', '-resize', `${width}x${height}!`, ...extra, file]);
  return { file, bytes: readFileSync(file) };
}

// A photograph-like picture made here: smooth colour fields with a seeded
// grain, so that it has thousands of colours; RGB, or 16-bit RGB.
export function grainyPng({ width, height, depth = 8, seed = 1 }) {
  let state = seed >>> 0;
  const grain = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return (state >>> 24) % 9 - 4;
  };
  const top = depth === 16 ? 65535 : 255;
  const level = (wave) => Math.max(0, Math.min(top, Math.round(((128 + 100 * wave + grain()) * top) / 255)));
  return plainPng({
    width,
    height,
    channels: 3,
    depth,
    sample: (x, y, c) => level([Math.sin(x / 37 + y / 23), Math.cos(x / 19 - y / 31), Math.sin((x + y) / 60)][c]),
  });
}

// halocut's PNG of the CUT image at `cutPath` (its PAL beside it, or none),
// written to `folder`, decoded: { width, height, indices, palette (768 bytes) }.
export function halocutImage(cutPath, folder = path.dirname(cutPath)) {
  const pngPath = path.join(folder, path.basename(cutPath).replace(/\.[^.]*$/, '.reference.png'));
  halocut('convert', '-q', '-f', cutPath, pngPath);
  return indexedPng(readFileSync(pngPath));
}

// An 8-bit palette PNG's indices and 256 colours.
export function indexedPng(bytes) {
  const png = decode(bytes);
  if (!png.palette || png.depth !== 8) {
    throw new Error(`not an 8-bit palette PNG (depth ${png.depth}, ${png.channels} channels)`);
  }
  const palette = new Uint8Array(768);
  png.palette.forEach((colour, i) => palette.set(colour.slice(0, 3), 3 * i));
  return { width: png.width, height: png.height, indices: new Uint8Array(png.data), palette, entries: png.palette.length };
}

// The RGBA pixels that an indexed image shows.
export function rgbaOfIndexed({ indices, palette }) {
  const rgba = new Uint8Array(indices.length * 4);
  indices.forEach((index, i) => {
    rgba.set(palette.subarray(3 * index, 3 * index + 3), 4 * i);
    rgba[4 * i + 3] = 255;
  });
  return rgba;
}
