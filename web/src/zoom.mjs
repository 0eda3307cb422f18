// The viewer's zoom, counted in device pixels: whole steps only, so that
// every image pixel covers num x num device pixels (zooming in) or every
// device pixel shows one image pixel of each den x den block (zooming out),
// at any device pixel ratio (1.5 on many laptops), and nearest-neighbour
// scaling shows the indices as they are. And the pixel under the pointer,
// found where the browser draws it.

export const kMaxMagnification = 32;
export const kMaxReduction = 64;

// { num, den }: one of them is 1.
export function zoomLabel(zoom) {
  return zoom.den === 1 ? `${zoom.num * 100}%` : `1/${zoom.den}`;
}

// One step in (direction 1) or out (-1): ..., 1/3, 1/2, 1, 2, 3, ...
export function stepZoom(zoom, direction) {
  if (direction > 0) {
    return zoom.den > 1 ? { num: 1, den: zoom.den - 1 } : { num: Math.min(kMaxMagnification, zoom.num + 1), den: 1 };
  }
  return zoom.num > 1 ? { num: zoom.num - 1, den: 1 } : { num: 1, den: Math.min(kMaxReduction, zoom.den + 1) };
}

// The largest whole step at which a width x height image fits a box of
// boxWidth x boxHeight device pixels.
export function fitZoom(width, height, boxWidth, boxHeight) {
  const room = Math.min(boxWidth / width, boxHeight / height);
  if (room >= 1) {
    return { num: Math.max(1, Math.min(kMaxMagnification, Math.floor(room))), den: 1 };
  }
  return { num: 1, den: Math.min(kMaxReduction, Math.ceil(1 / room)) };
}

// The pixels a canvas holds at `zoom`: the image itself zooming in (the
// browser repeats each pixel), every den-th pixel of every den-th row
// zooming out (the page picks them, so that it knows which one is shown).
export function canvasSize(width, height, zoom) {
  return { width: Math.ceil(width / zoom.den), height: Math.ceil(height / zoom.den) };
}

// The device pixels an image takes on screen at `zoom`.
export function shownSize(width, height, zoom) {
  const held = canvasSize(width, height, zoom);
  return { width: held.width * zoom.num, height: held.height * zoom.num };
}

// A CSS length of `count` device pixels. Layout counts in 64ths of a device
// pixel: a 256th over the exact quotient lands on the whole count, never a
// 64th below it, where the browser could draw the box a pixel short and
// stretch the image into it.
export function cssPixels(count, ratio) {
  return `${(count + 1 / 256) / ratio}px`;
}

// The device pixel on which the browser starts drawing a box that layout
// puts at `position` CSS pixels: layout's 64ths, rounded to a whole pixel.
export function drawnOrigin(position, ratio) {
  return Math.floor(Math.round(position * ratio * 64) / 64 + 0.5);
}

// The image pixel drawn under the pointer at (clientX, clientY) CSS pixels,
// over a canvas whose box (getBoundingClientRect) starts at (left, top):
// { x, y }, either of which may lie outside the image.
export function pixelUnderPointer(clientX, clientY, box, ratio, zoom) {
  // The device pixel under the pointer; the tiny nudge keeps a pointer on a
  // pixel's first edge in that pixel, whatever the float product gives.
  const device = (client) => Math.floor(client * ratio + 1e-7);
  const image = (client, origin) => {
    const offset = device(client) - drawnOrigin(origin, ratio);
    return zoom.den === 1 ? Math.floor(offset / zoom.num) : offset * zoom.den;
  };
  return { x: image(clientX, box.left), y: image(clientY, box.top) };
}
