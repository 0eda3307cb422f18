// The page: files in (dropped or picked), a card for each image, one image
// at a time in the viewer, and downloads. The images themselves are worked
// on in the worker (worker.mjs); nothing here reads a CUT or PAL file.

import { WorkerClient } from './client.mjs';
import { filesFromDataTransfer, filesFromInput, pairFiles, splitPath } from './files.mjs';
import { kThumbnailSide, pngNameOf } from './jobs.mjs';
import { stepZoom, fitZoom, zoomScale, zoomLabel } from './zoom.mjs';

const $ = (selector) => document.querySelector(selector);
const client = new WorkerClient(new URL('./worker.js', import.meta.url), (reason) =>
  setNotes([`The page cannot read images here: ${reason}. Serve it over http(s), with .wasm as application/wasm.`]),
);

// Every card by its path; each holds how to get its CUT and PAL bytes.
const cards = new Map();
let viewed = null; // { card, image, zoom }

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) {
    node.className = className;
  }
  if (text !== undefined) {
    node.textContent = text;
  }
  return node;
}

function formatBytes(count) {
  return `${count.toLocaleString('en-US')} bytes`;
}

function paletteNote(card, status) {
  const name = card.palName ?? `${splitPath(card.path).base}.PAL`;
  switch (status) {
    case 'found':
    case 'given':
      return `palette ${name}`;
    case 'invalid':
      return `palette file ${name} is not valid: shown in grey`;
    default:
      return `no palette file (${name}): shown in grey`;
  }
}

function download(bytes, name, type) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const link = element('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

function fileName(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}

// The CUT and PAL bytes of a card, fresh for each job: the worker takes
// them over.
async function itemOf(card) {
  const cut = card.cutBytes ? card.cutBytes.slice() : new Uint8Array(await card.cutFile.arrayBuffer());
  let pal = null;
  if (card.palBytes) {
    pal = card.palBytes.slice();
  } else if (card.palFile) {
    pal = new Uint8Array(await card.palFile.arrayBuffer());
  }
  return { name: card.path, cut, pal };
}

async function runOn(card, op) {
  const item = await itemOf(card);
  const transfer = [item.cut.buffer];
  if (item.pal) {
    transfer.push(item.pal.buffer);
  }
  return client.run(op, { item }, transfer);
}

function setNotes(lines) {
  const list = $('#notes');
  list.replaceChildren(...lines.map((line) => element('li', '', line)));
}

function updateDownloadAll() {
  $('#download-all').disabled = ![...cards.values()].some((card) => card.state === 'ready');
}

function makeCard(path, kind) {
  const old = cards.get(path);
  const node = element('article', 'card');
  node.dataset.path = path;
  node.dataset.state = 'pending';
  const open = element('button', 'open');
  open.type = 'button';
  open.title = `Open ${path}`;
  const thumb = element('canvas', 'thumb');
  thumb.width = 1;
  thumb.height = 1;
  open.append(thumb);
  node.append(open, element('h3', 'name', path), element('p', 'meta', kind === 'png' ? 'converting…' : 'reading…'));
  node.append(element('p', 'note'), element('p', 'error'));
  const actions = element('div', 'actions');
  node.append(actions);
  if (old) {
    old.node.replaceWith(node);
  } else {
    $('#grid').append(node);
  }
  const card = { path, kind, node, state: 'pending' };
  cards.set(path, card);
  open.addEventListener('click', () => openViewer(card));
  return card;
}

function addButton(card, label, className, action) {
  const button = element('button', className, label);
  button.type = 'button';
  button.addEventListener('click', action);
  card.node.querySelector('.actions').append(button);
}

function failCard(card, message) {
  card.state = 'failed';
  card.node.dataset.state = 'failed';
  card.node.querySelector('.meta').textContent = card.kind === 'png' ? 'not converted' : 'cannot be shown';
  card.node.querySelector('.error').textContent = message;
}

function showPreview(card, result) {
  card.state = 'ready';
  card.node.dataset.state = 'ready';
  card.node.dataset.width = result.width;
  card.node.dataset.height = result.height;
  card.node.dataset.palette = result.paletteStatus;
  const meta = `${result.width} × ${result.height} · ${formatBytes(result.cutBytes)}`;
  card.node.querySelector('.meta').textContent = meta;
  const notes = [...(card.notes ?? [])];
  notes.unshift(paletteNote(card, result.paletteStatus));
  card.node.querySelector('.note').textContent = notes.join('; ');
  card.node.classList.toggle('grey', result.paletteStatus === 'missing' || result.paletteStatus === 'invalid');
  const thumb = card.node.querySelector('.thumb');
  thumb.width = result.thumbnail.width;
  thumb.height = result.thumbnail.height;
  const { width, height, rgba } = result.thumbnail;
  thumb.getContext('2d').putImageData(new ImageData(rgba, width, height), 0, 0);
  // A small image fills the box in whole steps, its pixels kept sharp.
  const step = Math.max(1, Math.floor(kThumbnailSide / Math.max(width, height)));
  thumb.style.width = `${width * step}px`;
  thumb.style.height = `${height * step}px`;
  addButton(card, 'PNG', 'download-png', () => downloadPng(card));
  updateDownloadAll();
}

async function previewCard(card) {
  try {
    showPreview(card, await runOn(card, 'preview'));
  } catch (error) {
    failCard(card, error.message);
  }
}

async function convertPng(card, file) {
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const made = await client.run('fromPng', { name: fileName(card.pngPath), bytes }, [bytes.buffer]);
    Object.assign(card, {
      cutBytes: made.cut,
      palBytes: made.pal,
      palName: made.palName,
      cutName: made.cutName,
      notes: [`from ${fileName(card.pngPath)}`, ...made.notes],
    });
    addButton(card, 'CUT + PAL', 'download-cut', () => {
      download(card.cutBytes, card.cutName, 'application/octet-stream');
      download(card.palBytes, card.palName, 'application/octet-stream');
    });
    await previewCard(card);
  } catch (error) {
    failCard(card, error.message);
  }
}

async function downloadPng(card) {
  try {
    const { png } = await runOn(card, 'png');
    download(png, fileName(pngNameOf(card.path)), 'image/png');
  } catch (error) {
    failCard(card, error.message);
  }
}

async function downloadAll() {
  const ready = [...cards.values()].filter((card) => card.state === 'ready');
  const button = $('#download-all');
  button.disabled = true;
  try {
    const items = [];
    const transfer = [];
    for (const card of ready) {
      const item = await itemOf(card);
      items.push(item);
      transfer.push(item.cut.buffer, ...(item.pal ? [item.pal.buffer] : []));
    }
    const { zip, failures } = await client.run('zip', { items }, transfer);
    download(zip, 'cut-images.zip', 'application/zip');
    setNotes(failures.map((failure) => `${failure.name}: left out of the ZIP: ${failure.message}`));
  } catch (error) {
    setNotes([`The ZIP could not be made: ${error.message}`]);
  } finally {
    updateDownloadAll();
  }
}

async function addFiles(entries) {
  const { images, pngs, ignored, lonePalettes } = pairFiles(entries);
  const notes = [];
  if (ignored.length > 0) {
    notes.push(`Not CUT, PAL or PNG files, left alone: ${ignored.join(', ')}`);
  }
  if (lonePalettes.length > 0) {
    notes.push(`PAL files without a CUT image of the same name: ${lonePalettes.join(', ')}`);
  }
  if (images.length + pngs.length === 0 && notes.length === 0) {
    notes.push('No files were given.');
  }
  setNotes(notes);
  const work = [];
  for (const image of images) {
    const card = makeCard(image.path, 'cut');
    Object.assign(card, { cutFile: image.file, palFile: image.palette?.file, palName: image.palette?.path });
    work.push(() => previewCard(card));
  }
  for (const png of pngs) {
    // A converted PNG is a CUT image of its own, named as halocut names it.
    const card = makeCard(png.path.replace(/\.[^./]*$/, '') + '.cut', 'png');
    card.pngPath = png.path;
    work.push(() => convertPng(card, png.file));
  }
  // One job at a time: the worker works in order, and the files are read
  // only when their turn comes.
  for (const job of work) {
    await job();
  }
}

// ---- the viewer --------------------------------------------------------------

function applyZoom() {
  const { image, zoom } = viewed;
  const canvas = $('#canvas');
  const scale = zoomScale(zoom);
  canvas.style.width = `${image.width * scale}px`;
  canvas.style.height = `${image.height * scale}px`;
  $('#zoom-level').textContent = zoomLabel(zoom);
  $('#viewer').dataset.zoom = zoomLabel(zoom);
}

function fitToStage() {
  const stage = $('#stage');
  viewed.zoom = fitZoom(viewed.image.width, viewed.image.height, stage.clientWidth, stage.clientHeight);
  applyZoom();
}

function showSwatches(palette) {
  const swatches = $('#swatches');
  const nodes = [];
  for (let i = 0; i < 256; i++) {
    const [red, green, blue] = palette.subarray(3 * i, 3 * i + 3);
    const swatch = element('span', 'swatch');
    swatch.style.background = `rgb(${red}, ${green}, ${blue})`;
    swatch.dataset.index = i;
    swatch.title = `index ${i}: ${red}, ${green}, ${blue}`;
    nodes.push(swatch);
  }
  swatches.replaceChildren(...nodes);
}

function describeColour(palette, index) {
  const [red, green, blue] = palette.subarray(3 * index, 3 * index + 3);
  const hex = [red, green, blue].map((value) => value.toString(16).padStart(2, '0')).join('');
  return `index ${index}: ${red}, ${green}, ${blue} (#${hex})`;
}

async function openViewer(card) {
  if (card.state !== 'ready') {
    return;
  }
  try {
    const image = await runOn(card, 'decode');
    const canvas = $('#canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    canvas.getContext('2d').putImageData(new ImageData(image.rgba, image.width, image.height), 0, 0);
    delete image.rgba; // the canvas holds the pixels now
    viewed = { card, image, zoom: { num: 1, den: 1 } };
    $('#viewer-name').textContent = card.path;
    $('#viewer-info').textContent =
      `${image.width} × ${image.height} · ${formatBytes(image.cutBytes)} · ${paletteNote(card, image.paletteStatus)}`;
    $('#viewer-note').textContent = (card.notes ?? []).join('; ');
    const viewer = $('#viewer');
    viewer.dataset.path = card.path;
    viewer.dataset.decodeMs = image.decodeMs.toFixed(2);
    viewer.dataset.loadMs = image.loadMs.toFixed(2);
    showSwatches(image.palette);
    $('#grid').hidden = true;
    viewer.hidden = false;
    viewer.scrollIntoView({ block: 'start' });
    fitToStage();
    viewer.dataset.state = 'ready';
  } catch (error) {
    failCard(card, error.message);
  }
}

function closeViewer() {
  viewed = null;
  const canvas = $('#canvas');
  canvas.width = 1;
  canvas.height = 1;
  $('#viewer').hidden = true;
  delete $('#viewer').dataset.state;
  $('#grid').hidden = false;
}

function zoomBy(direction) {
  if (viewed) {
    viewed.zoom = stepZoom(viewed.zoom, direction);
    applyZoom();
  }
}

function zoomToOne() {
  if (viewed) {
    viewed.zoom = { num: 1, den: 1 };
    applyZoom();
  }
}

function pointAt(event) {
  if (!viewed) {
    return;
  }
  const { image } = viewed;
  const box = $('#canvas').getBoundingClientRect();
  const x = Math.floor(((event.clientX - box.left) / box.width) * image.width);
  const y = Math.floor(((event.clientY - box.top) / box.height) * image.height);
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) {
    return;
  }
  const index = image.indices[y * image.width + x];
  $('#pointer').textContent = `x ${x}, y ${y}: ${describeColour(image.palette, index)}`;
  $('#swatches .current')?.classList.remove('current');
  $(`#swatches [data-index="${index}"]`)?.classList.add('current');
}

// ---- wiring ------------------------------------------------------------------

const dropZone = $('#drop-zone');
for (const target of [document.body]) {
  target.addEventListener('dragover', (event) => {
    event.preventDefault();
    dropZone.classList.add('over');
  });
  target.addEventListener('dragleave', () => dropZone.classList.remove('over'));
  target.addEventListener('drop', async (event) => {
    event.preventDefault();
    dropZone.classList.remove('over');
    addFiles(await filesFromDataTransfer(event.dataTransfer));
  });
}
for (const id of ['#pick-files', '#pick-folder']) {
  $(id).addEventListener('change', (event) => {
    addFiles(filesFromInput(event.target.files));
    event.target.value = '';
  });
}
$('#download-all').addEventListener('click', downloadAll);
$('#zoom-in').addEventListener('click', () => zoomBy(1));
$('#zoom-out').addEventListener('click', () => zoomBy(-1));
$('#zoom-fit').addEventListener('click', () => viewed && fitToStage());
$('#zoom-one').addEventListener('click', zoomToOne);
$('#viewer-close').addEventListener('click', closeViewer);
$('#viewer-png').addEventListener('click', () => viewed && downloadPng(viewed.card));
$('#canvas').addEventListener('mousemove', pointAt);
$('#swatches').addEventListener('mouseover', (event) => {
  const index = event.target.dataset?.index;
  if (viewed && index !== undefined) {
    $('#swatch-readout').textContent = describeColour(viewed.image.palette, Number(index));
  }
});
document.addEventListener('keydown', (event) => {
  if (!viewed || event.target instanceof HTMLInputElement || event.ctrlKey || event.metaKey || event.altKey) {
    return;
  }
  const actions = { '+': () => zoomBy(1), '=': () => zoomBy(1), '-': () => zoomBy(-1), 0: fitToStage, 1: zoomToOne };
  const action = actions[event.key];
  if (action) {
    event.preventDefault();
    action();
  } else if (event.key === 'Escape') {
    closeViewer();
  }
});
document.documentElement.dataset.ready = 'true';
