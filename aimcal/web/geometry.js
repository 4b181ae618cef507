// The camera model of the PTZ camera and the sensors (pinhole, pan to the right, tilt upwards):
// where a direction lies in a view, and how large one view is inside another.

const RAD = Math.PI / 180;

function direction(pan, tilt) {
  const p = pan * RAD;
  const t = tilt * RAD;
  return [Math.cos(t) * Math.sin(p), Math.sin(t), Math.cos(t) * Math.cos(p)];
}

function dot(a, b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

function cross(a, b) {
  return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
}

// Where the direction (PAN, TILT) appears in a WIDTH × HEIGHT image of a camera without roll
// looking at VIEW = {pan, tilt, hfov, vfov}: {u, v, inside}, or null behind the camera.
export function pixelOf(view, pan, tilt, width, height) {
  const axis = direction(view.pan, view.tilt);
  const right = [Math.cos(view.pan * RAD), 0, -Math.sin(view.pan * RAD)];
  const up = cross(axis, right);
  const d = direction(pan, tilt);
  const ahead = dot(d, axis);
  if (ahead <= 1e-9) return null;
  const fx = width / 2 / Math.tan((view.hfov * RAD) / 2);
  const fy = height / 2 / Math.tan((view.vfov * RAD) / 2);
  const u = width / 2 + (fx * dot(d, right)) / ahead;
  const v = height / 2 - (fy * dot(d, up)) / ahead;
  return { u, v, inside: u >= 0 && u <= width && v >= 0 && v <= height };
}

// The direction {pan, tilt} seen at pixel (U, V) of a WIDTH × HEIGHT image of VIEW (as above).
export function directionAt(view, u, v, width, height) {
  const axis = direction(view.pan, view.tilt);
  const right = [Math.cos(view.pan * RAD), 0, -Math.sin(view.pan * RAD)];
  const up = cross(axis, right);
  const fx = width / 2 / Math.tan((view.hfov * RAD) / 2);
  const fy = height / 2 / Math.tan((view.vfov * RAD) / 2);
  const a = (u - width / 2) / fx;
  const b = (height / 2 - v) / fy;
  const d = [0, 1, 2].map((i) => axis[i] + a * right[i] + b * up[i]);
  const length = Math.hypot(...d);
  return { pan: Math.atan2(d[0], d[2]) / RAD, tilt: Math.asin(d[1] / length) / RAD };
}

// The outline of a view with fields of view INNER = {hfov, vfov} inside a WIDTH × HEIGHT image
// of a view OUTER = {hfov, vfov} looking the same way: [u0, v0, u1, v1].
export function innerOutline(outer, inner, width, height) {
  const sx = Math.tan((inner.hfov * RAD) / 2) / Math.tan((outer.hfov * RAD) / 2);
  const sy = Math.tan((inner.vfov * RAD) / 2) / Math.tan((outer.vfov * RAD) / 2);
  const halfWidth = (sx * width) / 2;
  const halfHeight = (sy * height) / 2;
  return [width / 2 - halfWidth, height / 2 - halfHeight, width / 2 + halfWidth, height / 2 + halfHeight];
}

// A sensor pixel (U, V) of a WIDTH × HEIGHT image as the calibration API's normalised target
// (x −1 left … +1 right, y +1 top … −1 bottom), and back.
export function normalise(u, v, width, height) {
  return { x: (2 * u) / width - 1, y: 1 - (2 * v) / height };
}

export function pixel(x, y, width, height) {
  return { u: ((x + 1) * width) / 2, v: ((1 - y) * height) / 2 };
}

// The angle in degrees between the directions (PAN1, TILT1) and (PAN2, TILT2).
export function angleBetween(pan1, tilt1, pan2, tilt2) {
  const c = dot(direction(pan1, tilt1), direction(pan2, tilt2));
  return Math.acos(Math.min(1, Math.max(-1, c))) / RAD;
}
