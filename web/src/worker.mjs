// The page's worker: the filter's WebAssembly module runs here, so that a
// large or hostile file never holds up the tab. One job at a time; each
// message is { id, op, ... } and each answer { id, ok, result | error },
// after any number of { id, progress: { done, total } } for a conversion;
// before them comes { ready: true }, or { broken: reason }.
// An answer with `fatal` says the module can no longer be trusted (it
// aborted): the page then ends this worker and starts another.

import createModule from './drhalo.mjs';
import { decodeWithBrowser } from './decode.mjs';
import { openHalo } from './halo.mjs';
import * as jobs from './jobs.mjs';

const haloReady = openHalo(createModule);
// The page learns whether the module could be started at all.
haloReady.then(
  () => self.postMessage({ ready: true }),
  (error) => self.postMessage({ broken: `the decoder could not start: ${error?.message ?? error}` }),
);

// The buffers of a result, handed over to the page rather than copied.
function transfers(value, found = []) {
  if (ArrayBuffer.isView(value)) {
    found.push(value.buffer);
  } else if (value && typeof value === 'object') {
    for (const inner of Object.values(value)) {
      transfers(inner, found);
    }
  }
  return found;
}

// A picture's pixels: a PNG as halocut reads it, anything else as the browser decodes it.
async function decodePicture(message) {
  const maxPixels = message.maxPixels ?? jobs.kPageMaxPixels;
  const started = performance.now();
  const picture = jobs.isPng(message.bytes)
    ? jobs.decodePngPicture(message.bytes, maxPixels)
    : await decodeWithBrowser(message.bytes, maxPixels);
  return { picture, decodeMs: performance.now() - started };
}

// The reduction's progress, to the page: at most a hundred steps a job.
function progressReporter(id) {
  let told = -1;
  return (done, total) => {
    const step = Math.floor((100 * done) / total);
    if (step > told) {
      told = step;
      self.postMessage({ id, progress: { done, total } });
    }
    return true;
  };
}

const operations = {
  preview: (halo, message) => jobs.preview(halo, message.item, message.maxPixels),
  decode: (halo, message) => jobs.decode(halo, message.item, message.maxPixels),
  rescue: (halo, message) => jobs.rescue(halo, message.item, message.maxPixels),
  png: (halo, message) => ({ png: jobs.toPng(halo, message.item, message.maxPixels) }),
  zip: (halo, message) => jobs.toZip(halo, message.items, message.maxPixels),
  convert: async (halo, message) => {
    const { picture, decodeMs } = await decodePicture(message);
    const made = jobs.pictureToCut(halo, message.name, picture, message.choices, progressReporter(message.id));
    return { ...made, timings: { ...made.timings, decodeMs } };
  },
  original: async (halo, message) => {
    const { picture } = await decodePicture(message);
    return { width: picture.width, height: picture.height, rgba: jobs.pictureRgba(picture) };
  },
  palette: (halo, message) => jobs.paletteFromFile(halo, message.name, message.bytes),
  vga: (halo) => jobs.vgaPalette(halo),
};

self.onmessage = async (event) => {
  const message = event.data;
  try {
    const halo = await haloReady;
    const operation = operations[message.op];
    if (!operation) {
      throw new jobs.JobError(`unknown job ${message.op}`);
    }
    const result = await operation(halo, message);
    self.postMessage({ id: message.id, ok: true, result }, [...new Set(transfers(result))]);
  } catch (error) {
    // A JobError is the file's fault; anything else (the module aborted, ran
    // out of memory) leaves it in a state the next job cannot trust.
    const fatal = !(error instanceof jobs.JobError);
    self.postMessage({
      id: message.id,
      ok: false,
      fatal,
      error: { message: fatal ? `the decoder stopped: ${error.message ?? error}` : error.message, kind: error.kind },
    });
  }
};
