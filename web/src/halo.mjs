// The filter's WebAssembly module, for the page's worker and for Node: the
// host library's C interface (drhalo/host.h, drhalo/colours.h) as the module
// exports it. Bytes go in through blocks malloc'd here and filled with
// HEAPU8.set; results are copied out of the heap before anything else runs
// in the module (a heap that grows replaces its buffer, and every view of it).

// The page spells an error's kind as host.hpp's ErrorKind does ("NotCut");
// the library names it in one spelling for every language ("not_cut").
function pageSpelling(name) {
  return name.replace(/(?:^|_)([a-z])/g, (_, letter) => letter.toUpperCase());
}
// drhalo_result_palette_status values.
const kPaletteStatus = ['found', 'invalid', 'missing', 'given'];
// drhalo_reduction_status and drhalo_reduction_kind values.
const kReduceStatus = ['reduced', 'stopped', 'invalid', 'no memory'];
const kPaletteKinds = ['exact', 'reduced', 'fixed'];
// drhalo_load_memory's flags: DRHALO_RESCUE, and the fill index above it
// (DRHALO_RESCUE_FILL).
const kRescueFlag = 2;
const kRescueFillShift = 8;
// drhalo_result_rescue_rows values.
export const kRowExact = 0;
export const kRowPartial = 1;
export const kRowFilled = 2;
// The most bytes of a PAL file that are read: more than the filter reads of
// any (its header and 256 entries), as halocut's --palette reads it.
export const kMaxPalBytes = 1 << 20;

export async function openHalo(factory, moduleOptions = {}) {
  return new Halo(await factory(moduleOptions));
}

export class Halo {
  constructor(module) {
    this.module = module;
    this.filter = module._drhalo_module_linked();
  }

  // The heap's size now, in bytes.
  heapBytes() {
    return this.module.HEAPU8.length;
  }

  // Runs `work` with each of `inputs` (byte arrays, or null) copied into a
  // block of the heap (its address, or 0 for null), and frees them after.
  withHeapCopies(inputs, work) {
    const m = this.module;
    const pointers = [];
    try {
      for (const bytes of inputs) {
        if (bytes === null) {
          pointers.push(0);
          continue;
        }
        const pointer = m._malloc(Math.max(1, bytes.length));
        if (pointer === 0) {
          throw new Error('out of memory');
        }
        pointers.push(pointer);
        m.HEAPU8.set(bytes, pointer);
      }
      return work(...pointers);
    } finally {
      pointers.forEach((pointer) => pointer && m._free(pointer));
    }
  }

  // A drhalo_result_status value's kind, by the library's name for it.
  errorKind(status) {
    const name = this.module._drhalo_error_kind_name(status);
    return name === 0 ? `status ${status}` : pageSpelling(this.module.UTF8ToString(name));
  }

  copyOut(pointer, length) {
    return this.module.HEAPU8.slice(pointer, pointer + length);
  }

  // Takes a drhalo_result: `read(result)` for a success, the error for a
  // failure; the result is freed either way.
  settle(result, read) {
    const m = this.module;
    if (result === 0) {
      return { ok: false, error: { kind: 'NoMemory', code: 0, sentence: 'out of memory' } };
    }
    try {
      const status = m._drhalo_result_status(result);
      if (status !== 0) {
        return {
          ok: false,
          error: {
            kind: this.errorKind(status),
            code: m._drhalo_result_code(result),
            sentence: m.UTF8ToString(m._drhalo_result_description(result)),
          },
        };
      }
      return { ok: true, ...read(result) };
    } finally {
      m._drhalo_result_free(result);
    }
  }

  // A CUT image (and its PAL file's bytes, or null) to its indices and 256
  // colours: { ok: true, image: { width, height, indices, palette (768
  // bytes, RGB), paletteStatus }, decodeMs }, or { ok: false, error: { kind,
  // code, sentence } }. decodeMs is the library's load alone.
  // With `rescue`, what a damaged file still holds (`fill`: the index where
  // no row gives a pixel), and image.rescue: { report (the library's
  // sentence), fields (its JSON's fields), rows (a byte a row: kRowExact,
  // kRowPartial or kRowFilled) }.
  load(cut, pal, { maxPixels, rescue = false, fill = 0 }) {
    const m = this.module;
    const flags = rescue ? (kRescueFlag | ((fill & 0xff) << kRescueFillShift)) >>> 0 : 0;
    return this.withHeapCopies([cut, pal], (cutPointer, palPointer) => {
      const started = performance.now();
      const result = m._drhalo_load_memory(
        this.filter, cutPointer, cut.length, palPointer, pal ? pal.length : 0, maxPixels, 0, flags,
      );
      const decodeMs = performance.now() - started;
      return this.settle(result, (loaded) => {
        const width = m._drhalo_result_width(loaded);
        const height = m._drhalo_result_height(loaded);
        return {
          decodeMs,
          image: {
            width,
            height,
            paletteStatus: kPaletteStatus[m._drhalo_result_palette_status(loaded)],
            indices: this.copyOut(m._drhalo_result_indices(loaded), width * height),
            palette: this.copyOut(m._drhalo_result_palette(loaded), 768),
            ...(m._drhalo_result_rescued(loaded) ? { rescue: this.rescueOf(loaded, height) } : {}),
          },
        };
      });
    });
  }

  // A rescue's report, of a result of `height` rows.
  rescueOf(result, height) {
    const m = this.module;
    return {
      report: m.UTF8ToString(m._drhalo_result_rescue_report(result)),
      fields: JSON.parse(m.UTF8ToString(m._drhalo_result_rescue_json(result))),
      rows: this.copyOut(m._drhalo_result_rescue_rows(result), height),
    };
  }

  // width x height indices and 768 bytes of colours to a CUT file and its
  // PAL file: { ok: true, cut, pal } or { ok: false, error }.
  save(width, height, indices, palette) {
    const m = this.module;
    return this.withHeapCopies([indices, palette], (indexPointer, palettePointer) =>
      this.settle(m._drhalo_save_memory(this.filter, width, height, indexPointer, palettePointer), (saved) => ({
        cut: this.copyOut(m._drhalo_result_cut(saved), m._drhalo_result_cut_size(saved)),
        pal: this.copyOut(m._drhalo_result_pal(saved), m._drhalo_result_pal_size(saved)),
      })),
    );
  }

  // Index i as grey (i, i, i): the palette of a grey image.
  greyPalette() {
    return Uint8Array.from({ length: 768 }, (_, i) => Math.floor(i / 3));
  }

  // A PAL file's colours as the filter reads them (the host library's
  // readPalColours): a one-pixel image saved, then loaded with `pal` as its
  // companion. The 768 bytes of colours, or null when `pal` is not a PAL file.
  readPalColours(pal) {
    const image = this.save(1, 1, new Uint8Array(1), this.greyPalette());
    if (!image.ok) {
      throw new Error(image.error.sentence);
    }
    const loaded = this.load(image.cut, pal.subarray(0, kMaxPalBytes), { maxPixels: 0 });
    if (!loaded.ok) {
      throw new Error(loaded.error.sentence);
    }
    return loaded.image.paletteStatus === 'found' ? loaded.image.palette : null;
  }

  // RGB (layout 3) or RGBA (4) pixels to indices through the host library's
  // reduction (drhalo_reduce), as halocut converts an image to CUT: its own
  // colours when it has at most `colours`, else a palette of `colours`
  // chosen for it, or `fixedPalette` (3 bytes an entry, 1 to 256 entries);
  // dithered when `dither`. `onProgress(done, total)` hears of each band of
  // rows; returning false stops the reduction. Gives { status: 'reduced',
  // kind ('exact', 'reduced' or 'fixed'), distinct, paletteSize, translucent,
  // indices, palette (768 bytes), reduceMs (the call alone) }, or { status }
  // ('stopped', 'invalid', 'no memory').
  reduce(pixels, width, height, layout, { colours = 256, dither = true, fixedPalette = null } = {}, onProgress = null) {
    const m = this.module;
    const progress = onProgress ? m.addFunction((context, done, total) => (onProgress(done, total) === false ? 0 : 1), 'iiii') : 0;
    try {
      return this.withHeapCopies([pixels, fixedPalette], (pointer, fixedPointer) => {
        const started = performance.now();
        const reduction = m._drhalo_reduce(
          pointer, width, height, layout, colours, dither ? 1 : 0, fixedPointer,
          fixedPalette ? fixedPalette.length / 3 : 0, progress, 0,
        );
        const reduceMs = performance.now() - started;
        if (reduction === 0) {
          return { status: 'no memory' };
        }
        try {
          const status = kReduceStatus[m._drhalo_reduction_status(reduction)];
          if (status !== 'reduced') {
            return { status };
          }
          return {
            status,
            kind: kPaletteKinds[m._drhalo_reduction_kind(reduction)],
            distinct: m._drhalo_reduction_distinct(reduction) >>> 0,
            paletteSize: m._drhalo_reduction_palette_size(reduction) >>> 0,
            translucent: m._drhalo_reduction_translucent(reduction) !== 0,
            indices: this.copyOut(m._drhalo_reduction_indices(reduction), width * height),
            palette: this.copyOut(m._drhalo_reduction_palette(reduction), 768),
            reduceMs,
          };
        } finally {
          m._drhalo_reduction_free(reduction);
        }
      });
    } finally {
      if (progress) {
        m.removeFunction(progress);
      }
    }
  }

  // The standard VGA palette's 768 bytes (drhalo_vga_palette).
  vgaPalette() {
    return this.copyOut(this.module._drhalo_vga_palette(), 768);
  }
}
