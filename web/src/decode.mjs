// Pictures that are not PNG, decoded by the browser in the worker: JPEG,
// GIF (its first frame), BMP, WebP, AVIF and ICO, whatever the browser
// decodes. The colours as stored (no colour profile applied) and the alpha
// not multiplied in; a canvas keeps its colours premultiplied, though, so a
// fully transparent pixel comes back black.

import { checkPictureSize, JobError } from './jobs.mjs';

// { width, height, kind: 'rgb', pixels (RGBA), layout: 4, translucent: null
// (the reduction tells), decodedBy: 'browser' }. The size is checked
// before any pixel is read out; the decoder bounds its own memory.
export async function decodeWithBrowser(bytes, maxPixels) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(new Blob([bytes]), { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  } catch {
    throw new JobError('the browser cannot decode this picture: it is damaged, or of a kind the browser does not read');
  }
  try {
    const { width, height } = bitmap;
    checkPictureSize({ width, height }, maxPixels);
    const canvas = new OffscreenCanvas(width, height);
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(bitmap, 0, 0);
    const { data } = context.getImageData(0, 0, width, height);
    const pixels = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    return { width, height, kind: 'rgb', pixels, layout: 4, translucent: null, decodedBy: 'browser' };
  } finally {
    bitmap.close();
  }
}
