// The page: files in (dropped or picked), a card for each image, one image
// at a time in the viewer (viewer.mjs), and downloads. The images themselves
// are worked on in workers (worker.mjs): one for everything a card or the
// viewer shows, one for the conversions of pictures to CUT, which a person
// may cancel, ending that worker; nothing here reads an image file.

import { WorkerClient } from './client.mjs';
import { filesFromDataTransfer, filesFromInput, pairFiles, splitPath } from './files.mjs';
import { kThumbnailSide, pngNameOf } from './jobs.mjs';
import { Viewer } from './viewer.mjs';

const $ = (selector) => document.querySelector(selector);
const workerUrl = new URL('./worker.js', import.meta.url);
const onBroken = (reason) =>
  setNotes([`The page cannot read images here: ${reason}. Serve it over http(s), with .wasm as application/wasm.`]);
const views = new WorkerClient(workerUrl, onBroken);
const converter = new WorkerClient(workerUrl, onBroken);

// Every card by its path; each holds how to get its CUT and PAL bytes.
const cards = new Map();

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
  return views.run(op, { item }, transfer);
}

function setNotes(lines) {
  const list = $('#notes');
  list.replaceChildren(...lines.map((line) => element('li', '', line)));
}

function updateDownloadAll() {
  $('#download-all').disabled = ![...cards.values()].some((card) => card.state === 'ready');
}

// ---- cards -------------------------------------------------------------------

// A card's buttons, by name, in this order; a new action takes a name here
// (or stands after these) and setAction.
const kActionOrder = ['cancel', 'rescue', 'cut', 'png', 'again'];
// The kinds of failure of a CUT file that its rescue may recover: damage to
// its rows, or a header that the probe refuses (a reserved word set, a width
// or height of 0). Bytes that are no CUT file at all the rescue refuses in
// turn, with the same sentence.
const kRescuable = new Set(['Truncated', 'BadRow', 'NotCut']);

function setAction(card, name, label, run) {
  card.actions.set(name, { label, run });
  renderActions(card);
}

function removeAction(card, name) {
  card.actions.delete(name);
  renderActions(card);
}

function renderActions(card) {
  const rank = (name) => (kActionOrder.includes(name) ? kActionOrder.indexOf(name) : kActionOrder.length);
  const names = [...card.actions.keys()].sort((a, b) => rank(a) - rank(b));
  card.node.querySelector('.actions').replaceChildren(...names.map((name) => {
    const { label, run } = card.actions.get(name);
    const button = element('button', `action-${name}`, label);
    button.type = 'button';
    button.addEventListener('click', run);
    return button;
  }));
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
  const progress = element('progress', 'progress');
  progress.max = 100;
  progress.hidden = true;
  node.append(open, element('h3', 'name', path), element('p', 'meta', kind === 'picture' ? 'converting…' : 'reading…'));
  node.append(progress, element('p', 'note'), element('p', 'error'), element('div', 'actions'));
  if (old) {
    old.node.replaceWith(node);
  } else {
    $('#grid').append(node);
  }
  const card = { path, kind, node, state: 'pending', actions: new Map() };
  cards.set(path, card);
  open.addEventListener('click', () => viewer.open(card));
  return card;
}

function setState(card, state) {
  card.state = state;
  card.node.dataset.state = state;
}

function failCard(card, message) {
  setState(card, 'failed');
  card.node.querySelector('.progress').hidden = true;
  card.node.querySelector('.meta').textContent = card.kind === 'picture' ? 'not converted' : 'cannot be shown';
  card.node.querySelector('.error').textContent = message;
  updateDownloadAll();
}

function showPreview(card, result) {
  setState(card, 'ready');
  Object.assign(card.node.dataset, { width: result.width, height: result.height, palette: result.paletteStatus });
  const meta = `${result.width} × ${result.height} · ${formatBytes(result.cutBytes)}`;
  card.node.querySelector('.meta').textContent = meta;
  card.node.querySelector('.error').textContent = '';
  const notes = [paletteNote(card, result.paletteStatus), ...(card.notes ?? [])];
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
  setAction(card, 'png', 'PNG', () => downloadPng(card));
  updateDownloadAll();
  viewer.updatePosition();
}

async function previewCard(card) {
  try {
    showPreview(card, await runOn(card, 'preview'));
  } catch (error) {
    failCard(card, error.message);
    if (card.kind === 'cut' && !card.rescued && kRescuable.has(error.kind)) {
      setAction(card, 'rescue', 'Rescue', () => rescueCard(card));
    }
  }
}

// A damaged CUT file's card, rescued: the image it still holds, its rows
// that no record gave (or gave in part) marked in the thumbnail, the
// report, and the repaired image from then on (the viewer, PNG, the ZIP),
// with CUT + PAL to download it as a sound CUT file.
async function rescueCard(card) {
  removeAction(card, 'rescue');
  card.node.querySelector('.meta').textContent = 'rescuing…';
  try {
    const result = await runOn(card, 'rescue');
    const { base } = splitPath(card.path);
    Object.assign(card, {
      rescued: result.fields,
      cutBytes: result.cut,
      palBytes: result.pal,
      notes: [result.report, 'filled rows striped in magenta, rows recovered in part in amber'],
    });
    Object.assign(card.node.dataset, {
      rescued: 'true',
      filledRows: JSON.stringify(result.fields.filled_rows),
      partialRows: JSON.stringify(result.fields.partial_rows),
    });
    card.node.classList.add('rescued');
    showPreview(card, result);
    setAction(card, 'cut', 'CUT + PAL', () => {
      download(card.cutBytes, fileName(card.path), 'application/octet-stream');
      download(card.palBytes, `${base}.PAL`, 'application/octet-stream');
    });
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
    const { zip, failures } = await views.run('zip', { items }, transfer);
    download(zip, 'cut-images.zip', 'application/zip');
    setNotes(failures.map((failure) => `${failure.name}: left out of the ZIP: ${failure.message}`));
  } catch (error) {
    setNotes([`The ZIP could not be made: ${error.message}`]);
  } finally {
    updateDownloadAll();
  }
}

// ---- the choices for pictures ------------------------------------------------

// The fixed palettes as loaded: 'vga' once asked for, 'file' once picked.
const fixedPalettes = { vga: null, file: null };

function colourCount() {
  const input = $('#colours');
  const given = Math.round(Number(input.value));
  const count = Number.isFinite(given) ? Math.min(256, Math.max(2, given)) : 256;
  input.value = count;
  return count;
}

// The choices as halocut convert's --colors, --dither / --no-dither and
// --palette take them.
async function currentChoices() {
  const which = $('#palette-choice').value;
  let palette = null;
  if (which === 'vga') {
    fixedPalettes.vga ??= await views.run('vga', {});
    palette = fixedPalettes.vga;
  } else if (which === 'file') {
    palette = fixedPalettes.file;
    if (!palette) {
      throw new Error('no palette file picked: pick one, or choose another palette');
    }
  }
  return { colours: colourCount(), dither: $('#dither').checked, palette };
}

function updateChoices() {
  const which = $('#palette-choice').value;
  $('#palette-pick').hidden = which !== 'file';
  $('#colours').disabled = which !== 'own';
  const note = $('#palette-note');
  if (which === 'file') {
    note.textContent = fixedPalettes.file ? `${fixedPalettes.file.name}: ${fixedPalettes.file.colours.length / 3} colours` : '';
  } else {
    note.textContent = '';
  }
}

async function pickPalette(file) {
  const note = $('#palette-note');
  fixedPalettes.file = null;
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    fixedPalettes.file = await views.run('palette', { name: file.name, bytes }, [bytes.buffer]);
    updateChoices();
  } catch (error) {
    note.textContent = error.message;
  }
  $('#choices').dataset.palette = fixedPalettes.file ? fixedPalettes.file.name : '';
}

// ---- pictures to CUT -----------------------------------------------------------

// One conversion at a time, in order: Cancel ends the converter's worker,
// and with it only the conversion in hand.
let conversions = Promise.resolve();

function queueConversion(card) {
  setState(card, 'pending');
  card.node.querySelector('.meta').textContent = 'waiting…';
  conversions = conversions.then(() => convertPicture(card));
  return conversions;
}

function showProgress(card, done, total) {
  const percent = Math.floor((100 * done) / total);
  const progress = card.node.querySelector('.progress');
  progress.hidden = false;
  progress.value = percent;
  card.node.dataset.progress = percent;
  card.node.querySelector('.meta').textContent =
    done < total / 2 ? `learning the colours… ${percent}%` : `mapping to the palette… ${percent}%`;
}

async function convertPicture(card) {
  removeAction(card, 'again');
  removeAction(card, 'cut');
  removeAction(card, 'png');
  card.node.querySelector('.error').textContent = '';
  card.node.querySelector('.meta').textContent = 'converting…';
  delete card.node.dataset.progress;
  setAction(card, 'cancel', 'Cancel', () => converter.cancel());
  try {
    const choices = await currentChoices();
    const bytes = new Uint8Array(await card.pictureFile.arrayBuffer());
    const name = fileName(card.picturePath);
    const made = await converter.run('convert', { name, bytes, choices }, [bytes.buffer],
      (done, total) => showProgress(card, done, total));
    removeAction(card, 'cancel');
    card.node.querySelector('.progress').hidden = true;
    Object.assign(card, {
      cutBytes: made.cut,
      palBytes: made.pal,
      palName: made.palName,
      cutName: made.cutName,
      notes: [`from ${name}`, ...made.notes],
    });
    for (const [key, value] of Object.entries(made.timings)) {
      card.node.dataset[key] = value.toFixed(2);
    }
    setAction(card, 'cut', 'CUT + PAL', () => {
      download(card.cutBytes, card.cutName, 'application/octet-stream');
      download(card.palBytes, card.palName, 'application/octet-stream');
    });
    await previewCard(card);
  } catch (error) {
    removeAction(card, 'cancel');
    failCard(card, error.message);
  }
  setAction(card, 'again', 'Convert again', () => queueConversion(card));
}

// ---- files in ------------------------------------------------------------------

async function addFiles(entries) {
  const { images, pictures, drawings, ignored, lonePalettes } = pairFiles(entries);
  const notes = [];
  if (drawings.length > 0) {
    notes.push(`Drawings are not converted (a CUT image is pixels: save them as PNG first): ${drawings.join(', ')}`);
  }
  if (ignored.length > 0) {
    notes.push(`Not CUT, PAL or picture files, left alone: ${ignored.join(', ')}`);
  }
  if (lonePalettes.length > 0) {
    notes.push(`PAL files without a CUT image of the same name: ${lonePalettes.join(', ')}`);
  }
  if (images.length + pictures.length === 0 && notes.length === 0) {
    notes.push('No files were given.');
  }
  setNotes(notes);
  const previews = [];
  for (const image of images) {
    const card = makeCard(image.path, 'cut');
    Object.assign(card, { cutFile: image.file, palFile: image.palette?.file, palName: image.palette?.path });
    previews.push(card);
  }
  const converted = pictures.map((picture) => {
    // A converted picture is a CUT image of its own, named as halocut names it.
    const card = makeCard(picture.path.replace(/\.[^./]*$/, '') + '.cut', 'picture');
    Object.assign(card, { picture: true, picturePath: picture.path, pictureFile: picture.file });
    return card;
  });
  viewer.updatePosition();
  for (const card of converted) {
    queueConversion(card);
  }
  // One preview at a time: the files are read only when their turn comes.
  for (const card of previews) {
    await previewCard(card);
  }
}

// ---- the viewer ----------------------------------------------------------------

const viewer = new Viewer({
  decode: (card) => runOn(card, 'decode'),
  original: async (card) => {
    const bytes = new Uint8Array(await card.pictureFile.arrayBuffer());
    return views.run('original', { name: card.picturePath, bytes }, [bytes.buffer]);
  },
  downloadPng,
  browsable: () => [...$('#grid').children].map((node) => cards.get(node.dataset.path)).filter((card) => card?.state === 'ready'),
  fail: failCard,
  describe: (card, image) =>
    `${image.width} × ${image.height} · ${formatBytes(image.cutBytes)} · ${paletteNote(card, image.paletteStatus)}`,
  notes: (card) => card.notes ?? [],
});

// ---- wiring ------------------------------------------------------------------

const dropZone = $('#drop-zone');
document.body.addEventListener('dragover', (event) => {
  event.preventDefault();
  dropZone.classList.add('over');
});
document.body.addEventListener('dragleave', () => dropZone.classList.remove('over'));
document.body.addEventListener('drop', async (event) => {
  event.preventDefault();
  dropZone.classList.remove('over');
  addFiles(await filesFromDataTransfer(event.dataTransfer));
});
for (const id of ['#pick-files', '#pick-folder']) {
  $(id).addEventListener('change', (event) => {
    addFiles(filesFromInput(event.target.files));
    event.target.value = '';
  });
}
$('#download-all').addEventListener('click', downloadAll);
$('#palette-choice').addEventListener('change', updateChoices);
$('#colours').addEventListener('change', colourCount);
$('#palette-file').addEventListener('change', (event) => {
  const [file] = event.target.files;
  event.target.value = '';
  if (file) {
    pickPalette(file);
  }
});
document.addEventListener('keydown', (event) => {
  // Keys typed into a field are the field's; a checkbox or a button keeps none.
  const typing = event.target instanceof Element && event.target.matches('input[type="number"], input[type="text"], select');
  if (!viewer.isOpen || typing || event.ctrlKey || event.metaKey || event.altKey) {
    return;
  }
  if (viewer.handleKey(event)) {
    event.preventDefault();
  }
});
updateChoices();
document.documentElement.dataset.ready = 'true';
