// The viewer's zoom: whole steps only, so that every image pixel covers a
// whole number of screen pixels (zooming in, num x 1) or every screen pixel
// one image pixel of each den x den block (zooming out, 1 / den), and
// nearest-neighbour scaling shows the indices as they are.

export const kMaxMagnification = 32;
export const kMaxReduction = 64;

// { num, den }: one of them is 1.
export function zoomScale(zoom) {
  return zoom.num / zoom.den;
}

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
// boxWidth x boxHeight.
export function fitZoom(width, height, boxWidth, boxHeight) {
  const room = Math.min(boxWidth / width, boxHeight / height);
  if (room >= 1) {
    return { num: Math.max(1, Math.min(kMaxMagnification, Math.floor(room))), den: 1 };
  }
  return { num: 1, den: Math.min(kMaxReduction, Math.ceil(1 / room)) };
}
