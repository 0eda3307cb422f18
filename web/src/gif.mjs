// A GIF's colour table for a fixed palette, as halocut's --palette takes
// one: the first image's own table, or the file's. Only the blocks before
// the first image are walked (the screen descriptor, the tables, the
// extensions' sub-blocks); its pixels are not decoded here.

export class GifError extends Error {}

// halocut takes a GIF palette of at most this screen or image side.
const kMaxPaletteImageSide = 16384;

const kTruncated = 'truncated: the file ends inside its first image';

export function isGif(bytes) {
  const head = String.fromCharCode(...bytes.subarray(0, 6));
  return head === 'GIF87a' || head === 'GIF89a';
}

// The 3-byte entries of the first image's colour table: a Uint8Array of 3
// to 768 bytes. Throws GifError with the reason.
export function gifColourTable(bytes) {
  if (!isGif(bytes)) {
    throw new GifError('not a GIF file');
  }
  let at = 6;
  const need = (count) => {
    if (at + count > bytes.length) {
      throw new GifError(kTruncated);
    }
  };
  const u16 = (offset) => bytes[offset] | (bytes[offset + 1] << 8);
  const table = (flags) => {
    const size = 3 * (2 << (flags & 7));
    need(size);
    const colours = bytes.slice(at, at + size);
    at += size;
    return colours;
  };
  need(7);
  const screen = { width: u16(at), height: u16(at + 2) };
  const screenFlags = bytes[at + 4];
  at += 7;
  const global = screenFlags & 0x80 ? table(screenFlags) : null;
  for (;;) {
    need(1);
    const introducer = bytes[at++];
    if (introducer === 0x21) {
      need(1);
      at++; // the label
      for (;;) {
        need(1);
        const length = bytes[at++];
        if (length === 0) {
          break;
        }
        need(length);
        at += length;
      }
    } else if (introducer === 0x2c) {
      need(9);
      const frame = { left: u16(at), top: u16(at + 2), width: u16(at + 4), height: u16(at + 6) };
      const frameFlags = bytes[at + 8];
      at += 9;
      const colours = frameFlags & 0x80 ? table(frameFlags) : global;
      if (!colours) {
        throw new GifError('damaged GIF file: its first image has no colour table');
      }
      if (frame.width === 0 || frame.height === 0) {
        throw new GifError(`damaged GIF file: a first image of ${frame.width} x ${frame.height}`);
      }
      // The image is placed on the screen when it fits there, else taken alone.
      const onScreen = frame.left + frame.width <= screen.width && frame.top + frame.height <= screen.height;
      const [width, height] = onScreen ? [screen.width, screen.height] : [frame.width, frame.height];
      if (width > kMaxPaletteImageSide || height > kMaxPaletteImageSide) {
        throw new GifError('a GIF given as a palette may be at most 16384 x 16384');
      }
      return colours;
    } else if (introducer === 0x3b) {
      throw new GifError('damaged GIF file: it holds no image');
    } else {
      throw new GifError(`damaged GIF file: a block of type 0x${introducer.toString(16).padStart(2, '0')}`);
    }
  }
}
