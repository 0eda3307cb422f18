// The viewer: one image at a time on a canvas, in whole zoom steps of
// device pixels, the pixel under the pointer named exactly, the palette as
// swatches, next and previous through the cards, and for a converted
// picture the picture as it was beside its CUT image at the same zoom.

import { canvasSize, cssPixels, fitZoom, pixelUnderPointer, stepZoom, zoomLabel } from './zoom.mjs';

const $ = (selector) => document.querySelector(selector);

// How far an arrow key scrolls a view larger than the stage, in CSS pixels.
const kArrowScroll = 48;
// The room between the two canvases of the before and after view, in CSS pixels.
const kCompareGap = 16;

function hexOf(red, green, blue) {
  return [red, green, blue].map((value) => value.toString(16).padStart(2, '0')).join('');
}

export function describeColour(palette, index) {
  const [red, green, blue] = palette.subarray(3 * index, 3 * index + 3);
  return `index ${index}: ${red}, ${green}, ${blue} (#${hexOf(red, green, blue)})`;
}

// The 256 colours of a palette as 32-bit words in memory order red, green,
// blue, alpha (opaque): the pixels of a canvas, a word at a time.
function paletteWords(palette) {
  const words = new Uint32Array(256);
  const bytes = new Uint8Array(words.buffer);
  for (let i = 0; i < 256; i++) {
    bytes.set(palette.subarray(3 * i, 3 * i + 3), 4 * i);
    bytes[4 * i + 3] = 255;
  }
  return words;
}

// A picture on one canvas: `wordAt(i)` the RGBA word of pixel i. What the
// canvas holds is redrawn only when the zoom's reduction changes.
class Layer {
  constructor(canvas, width, height, wordAt) {
    Object.assign(this, { canvas, width, height, wordAt, heldDen: 0 });
  }

  // The canvas's pixels at `zoom` (from `full`, the whole image's RGBA, when
  // it is at hand and the zoom shows every pixel) and its size on screen.
  show(zoom, ratio, full = null) {
    if (this.heldDen !== zoom.den) {
      const held = canvasSize(this.width, this.height, zoom);
      this.canvas.width = held.width;
      this.canvas.height = held.height;
      let rgba = full;
      if (!rgba || zoom.den !== 1) {
        rgba = new Uint8ClampedArray(held.width * held.height * 4);
        const out = new Uint32Array(rgba.buffer);
        for (let y = 0; y < held.height; y++) {
          const row = y * zoom.den * this.width;
          for (let x = 0; x < held.width; x++) {
            out[y * held.width + x] = this.wordAt(row + x * zoom.den);
          }
        }
      }
      this.canvas.getContext('2d').putImageData(new ImageData(rgba, held.width, held.height), 0, 0);
      this.heldDen = zoom.den;
    }
    this.canvas.style.width = cssPixels(this.canvas.width * zoom.num, ratio);
    this.canvas.style.height = cssPixels(this.canvas.height * zoom.num, ratio);
  }

  clear() {
    this.canvas.width = 1;
    this.canvas.height = 1;
    this.heldDen = 0;
  }
}

export class Viewer {
  // `jobs`: { decode(card), original(card), downloadPng(card), browsable()
  // (the cards the viewer steps through, in order), fail(card, message),
  // describe(card, image) (the info line), notes(card) }.
  constructor(jobs) {
    this.jobs = jobs;
    this.shown = null; // { card, image, zoom, cut: Layer, before: Layer | null, original }
    this.compare = false;
    this.opening = 0;
    this.wire();
    this.watchRatio();
  }

  get isOpen() {
    return this.shown !== null;
  }

  ratio() {
    return window.devicePixelRatio || 1;
  }

  async open(card) {
    if (card.state !== 'ready') {
      return;
    }
    const token = ++this.opening;
    const viewer = $('#viewer');
    delete viewer.dataset.state;
    try {
      const image = await this.jobs.decode(card);
      if (token !== this.opening) {
        return;
      }
      const words = paletteWords(image.palette);
      const { indices } = image;
      const cut = new Layer($('#canvas'), image.width, image.height, (i) => words[indices[i]]);
      this.dropLayers();
      this.shown = { card, image, zoom: { num: 1, den: 1 }, cut, before: null, original: null };
      cut.show(this.shown.zoom, this.ratio(), image.rgba);
      delete image.rgba; // the canvas holds the pixels now
      $('#viewer-name').textContent = card.path;
      $('#viewer-info').textContent = this.jobs.describe(card, image);
      $('#viewer-note').textContent = this.jobs.notes(card).join('; ');
      viewer.dataset.path = card.path;
      viewer.dataset.decodeMs = image.decodeMs.toFixed(2);
      viewer.dataset.loadMs = image.loadMs.toFixed(2);
      this.showSwatches(image.palette);
      $('#pointer').textContent = 'Point at the image for a pixel\'s position, index and colour.';
      $('#viewer-compare').hidden = !card.picture;
      this.updatePosition();
      $('#grid').hidden = true;
      viewer.hidden = false;
      // Before and after stays on from one picture to the next.
      this.showBefore(false);
      if (this.compare && card.picture) {
        await this.showOriginal(token);
        if (token !== this.opening) {
          return;
        }
      }
      viewer.scrollIntoView({ block: 'start' });
      this.fit();
      viewer.dataset.state = 'ready';
    } catch (error) {
      if (token === this.opening) {
        this.jobs.fail(card, error.message);
      }
    }
  }

  close() {
    this.opening++;
    this.dropLayers();
    this.shown = null;
    const viewer = $('#viewer');
    viewer.hidden = true;
    delete viewer.dataset.state;
    $('#grid').hidden = false;
  }

  dropLayers() {
    this.shown?.cut.clear();
    this.showBefore(false);
  }

  // ---- browsing --------------------------------------------------------------

  neighbour(direction) {
    if (!this.shown) {
      return null;
    }
    const cards = this.jobs.browsable();
    const at = cards.indexOf(this.shown.card);
    return at < 0 ? null : cards[at + direction] ?? null;
  }

  step(direction) {
    const card = this.neighbour(direction);
    if (card) {
      this.open(card);
    }
  }

  // "3 of 7", and the buttons of the ends that have no neighbour.
  updatePosition() {
    const cards = this.jobs.browsable();
    const at = this.shown ? cards.indexOf(this.shown.card) : -1;
    $('#viewer-position').textContent = at < 0 ? '' : `${at + 1} of ${cards.length}`;
    $('#viewer-previous').disabled = !this.neighbour(-1);
    $('#viewer-next').disabled = !this.neighbour(1);
  }

  // ---- before and after --------------------------------------------------------

  async showOriginal(token) {
    const { shown } = this;
    if (!shown.original) {
      shown.original = await this.jobs.original(shown.card);
      if (token !== this.opening) {
        return;
      }
    }
    const { width, height, rgba } = shown.original;
    const words = new Uint32Array(rgba.buffer, rgba.byteOffset, width * height);
    shown.before = new Layer($('#original'), width, height, (i) => words[i]);
    shown.before.show(shown.zoom, this.ratio(), rgba);
    this.showBefore(true);
  }

  // The picture's canvas beside the CUT image's, or not.
  showBefore(on) {
    if (!on && this.shown?.before) {
      this.shown.before.clear();
      this.shown.before = null;
    }
    $('#before').hidden = !on;
    $('#after-caption').hidden = !on;
    $('#viewer-compare').setAttribute('aria-pressed', String(on));
    $('#viewer').dataset.compare = String(on);
  }

  async toggleCompare() {
    if (!this.shown?.card.picture) {
      return;
    }
    this.compare = !this.shown.before;
    if (!this.compare) {
      this.showBefore(false);
      this.fit();
      return;
    }
    const token = this.opening;
    try {
      await this.showOriginal(token);
      if (token === this.opening) {
        this.fit();
      }
    } catch (error) {
      $('#viewer-note').textContent = `The picture cannot be shown: ${error.message}`;
    }
  }

  // ---- zoom --------------------------------------------------------------------

  applyZoom() {
    const { zoom, cut, before } = this.shown;
    const ratio = this.ratio();
    cut.show(zoom, ratio);
    before?.show(zoom, ratio);
    $('#zoom-level').textContent = zoomLabel(zoom);
    $('#viewer').dataset.zoom = zoomLabel(zoom);
  }

  setZoom(zoom) {
    if (this.shown) {
      this.shown.zoom = zoom;
      this.applyZoom();
    }
  }

  zoomBy(direction) {
    if (this.shown) {
      this.setZoom(stepZoom(this.shown.zoom, direction));
    }
  }

  fit() {
    if (!this.shown) {
      return;
    }
    const stage = $('#stage');
    const ratio = this.ratio();
    const { width, height } = this.shown.image;
    // Side by side, the two pictures and the room between them share the width.
    const across = this.shown.before ? (stage.clientWidth - kCompareGap) / 2 : stage.clientWidth;
    this.setZoom(fitZoom(width, height, Math.floor(across * ratio), Math.floor(stage.clientHeight * ratio)));
  }

  // A change of the device pixel ratio (the browser's own zoom, a move to
  // another screen) keeps the steps whole in the new device pixels.
  watchRatio() {
    const query = matchMedia(`(resolution: ${this.ratio()}dppx)`);
    query.addEventListener('change', () => {
      if (this.shown) {
        this.applyZoom();
      }
      this.watchRatio();
    }, { once: true });
  }

  // ---- the pointer and the palette ------------------------------------------

  pointAt(event) {
    if (!this.shown) {
      return;
    }
    const { image, zoom, original } = this.shown;
    const box = event.target.getBoundingClientRect();
    const { x, y } = pixelUnderPointer(event.clientX, event.clientY, box, this.ratio(), zoom);
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) {
      return;
    }
    const index = image.indices[y * image.width + x];
    let text = `x ${x}, y ${y}: ${describeColour(image.palette, index)}`;
    if (original && this.shown.before) {
      const [red, green, blue] = original.rgba.subarray(4 * (y * image.width + x), 4 * (y * image.width + x) + 3);
      text += `; before ${red}, ${green}, ${blue} (#${hexOf(red, green, blue)})`;
    }
    const readout = $('#pointer');
    readout.textContent = text;
    Object.assign(readout.dataset, { x, y, index });
    $('#swatches .current')?.classList.remove('current');
    $(`#swatches [data-index="${index}"]`)?.classList.add('current');
  }

  showSwatches(palette) {
    const nodes = [];
    for (let i = 0; i < 256; i++) {
      const [red, green, blue] = palette.subarray(3 * i, 3 * i + 3);
      const swatch = document.createElement('span');
      swatch.className = 'swatch';
      swatch.style.background = `rgb(${red}, ${green}, ${blue})`;
      swatch.dataset.index = i;
      swatch.title = `index ${i}: ${red}, ${green}, ${blue}`;
      nodes.push(swatch);
    }
    $('#swatches').replaceChildren(...nodes);
  }

  // ---- keys and buttons -----------------------------------------------------

  // Left and Right browse while the image fits across the stage, and scroll
  // it when it does not; Page Up and Page Down always browse.
  handleKey(event) {
    const stage = $('#stage');
    const wider = stage.scrollWidth > stage.clientWidth;
    const scroll = (left) => stage.scrollBy({ left, behavior: 'instant' });
    const actions = {
      '+': () => this.zoomBy(1),
      '=': () => this.zoomBy(1),
      '-': () => this.zoomBy(-1),
      0: () => this.fit(),
      1: () => this.setZoom({ num: 1, den: 1 }),
      b: () => this.toggleCompare(),
      B: () => this.toggleCompare(),
      Escape: () => this.close(),
      PageUp: () => this.step(-1),
      PageDown: () => this.step(1),
      ArrowLeft: () => (wider ? scroll(-kArrowScroll) : this.step(-1)),
      ArrowRight: () => (wider ? scroll(kArrowScroll) : this.step(1)),
    };
    const action = actions[event.key];
    if (!action) {
      return false;
    }
    action();
    return true;
  }

  wire() {
    $('#zoom-in').addEventListener('click', () => this.zoomBy(1));
    $('#zoom-out').addEventListener('click', () => this.zoomBy(-1));
    $('#zoom-fit').addEventListener('click', () => this.fit());
    $('#zoom-one').addEventListener('click', () => this.setZoom({ num: 1, den: 1 }));
    $('#viewer-close').addEventListener('click', () => this.close());
    $('#viewer-previous').addEventListener('click', () => this.step(-1));
    $('#viewer-next').addEventListener('click', () => this.step(1));
    $('#viewer-compare').addEventListener('click', () => this.toggleCompare());
    $('#viewer-png').addEventListener('click', () => this.shown && this.jobs.downloadPng(this.shown.card));
    for (const id of ['#canvas', '#original']) {
      $(id).addEventListener('pointermove', (event) => this.pointAt(event));
    }
    $('#swatches').addEventListener('mouseover', (event) => {
      const index = event.target.dataset?.index;
      if (this.shown && index !== undefined) {
        $('#swatch-readout').textContent = describeColour(this.shown.image.palette, Number(index));
      }
    });
  }
}
