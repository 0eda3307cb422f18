// The files a person gives the page, dropped or picked, and how they pair:
// each CUT image with the PAL file of the same folder and base name, any
// case (files from DOS disks are upper case), as the filter pairs them.

// The parts of a relative path: "disk/PHOTO.CUT" -> folder "disk",
// base "PHOTO", extension "cut" (lower case).
export function splitPath(path) {
  const slash = path.lastIndexOf('/');
  const folder = slash < 0 ? '' : path.slice(0, slash);
  const name = path.slice(slash + 1);
  const dot = name.lastIndexOf('.');
  if (dot <= 0) {
    return { folder, name, base: name, extension: '' };
  }
  return { folder, name, base: name.slice(0, dot), extension: name.slice(dot + 1).toLowerCase() };
}

function pairKey(folder, base) {
  return `${folder}/${base.toLowerCase()}`;
}

// Of several PAL files for one image, the one the filter would take: NAME.PAL
// with the image's own spelling of NAME, then NAME.pal, then any other case.
function palettePreference(imageBase, palette) {
  const { base, name } = splitPath(palette.path);
  if (base === imageBase && name.endsWith('.PAL')) {
    return 0;
  }
  if (base === imageBase && name.endsWith('.pal')) {
    return 1;
  }
  return 2;
}

// The pictures the page converts to CUT, by extension: PNG as halocut
// reads it, the rest as the browser decodes them. SVG is not among them: a
// drawing has no pixels of its own.
export const kPictureExtensions = new Set(['png', 'jpg', 'jpeg', 'jpe', 'jfif', 'gif', 'bmp', 'webp', 'avif', 'ico']);
const kDrawingExtensions = new Set(['svg', 'svgz']);

// `entries`: [{ path, file }], paths relative, '/'-separated. Gives the
// CUT images with their PAL files (null when there is none), the pictures
// to convert, the drawings (SVG), which are not, and what is left over, each
// sorted by path.
export function pairFiles(entries) {
  const palettes = new Map();
  const images = [];
  const pictures = [];
  const drawings = [];
  const ignored = [];
  for (const entry of entries) {
    const { folder, base, extension } = splitPath(entry.path);
    if (extension === 'pal') {
      const key = pairKey(folder, base);
      if (!palettes.has(key)) {
        palettes.set(key, []);
      }
      palettes.get(key).push(entry);
    } else if (extension === 'cut') {
      images.push(entry);
    } else if (kPictureExtensions.has(extension)) {
      pictures.push(entry);
    } else if (kDrawingExtensions.has(extension)) {
      drawings.push(entry.path);
    } else {
      ignored.push(entry.path);
    }
  }
  const used = new Set();
  const byPath = (a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0);
  const paired = images.sort(byPath).map((image) => {
    const { folder, base } = splitPath(image.path);
    const key = pairKey(folder, base);
    const candidates = (palettes.get(key) ?? []).slice().sort(
      (a, b) => palettePreference(base, a) - palettePreference(base, b) || byPath(a, b),
    );
    used.add(key);
    return { path: image.path, file: image.file, palette: candidates[0] ?? null };
  });
  const lonePalettes = [];
  for (const [key, list] of palettes) {
    if (!used.has(key)) {
      lonePalettes.push(...list.map((entry) => entry.path));
    }
  }
  return {
    images: paired,
    pictures: pictures.sort(byPath),
    drawings: drawings.sort(),
    ignored: ignored.sort(),
    lonePalettes: lonePalettes.sort(),
  };
}

// Every file of a dropped DataTransfer, folders walked: [{ path, file }].
// A folder's reader hands out its entries a batch at a time (100 in
// Chromium), so each is read until it gives none.
export async function filesFromDataTransfer(transfer) {
  const entries = [];
  const roots = [];
  for (const item of transfer.items ?? []) {
    const entry = item.kind === 'file' && item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
    if (entry) {
      roots.push(entry);
    }
  }
  if (roots.length === 0) {
    // No entries (a synthetic transfer, an older browser): the plain files.
    for (const file of transfer.files ?? []) {
      entries.push({ path: file.name, file });
    }
    return entries;
  }
  await Promise.all(roots.map((root) => walkEntry(root, '', entries)));
  return entries;
}

async function walkEntry(entry, prefix, out) {
  const path = prefix === '' ? entry.name : `${prefix}/${entry.name}`;
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    out.push({ path, file });
    return;
  }
  if (!entry.isDirectory) {
    return;
  }
  const reader = entry.createReader();
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (batch.length === 0) {
      break;
    }
    await Promise.all(batch.map((child) => walkEntry(child, path, out)));
  }
}

// The files of a file input: a folder pick gives each its path below the
// folder picked (webkitRelativePath), a plain pick only names.
export function filesFromInput(fileList) {
  return Array.from(fileList, (file) => ({ path: file.webkitRelativePath || file.name, file }));
}
