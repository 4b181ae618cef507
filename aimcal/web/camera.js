// The camera's own endpoints under /camera/: its description, images, the PTZ camera and the
// event stream.
import { request, report, ConnectionError } from './api.js';

// A refusal of the camera with its words ({"error": "..."}) and HTTP status.
export class CameraError extends Error {
  constructor(what, status, message) {
    super(message);
    this.name = 'CameraError';
    this.what = what;
    this.status = status;
  }
}

async function json(url, options, what) {
  const response = await request(url, options, what);
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (!response.ok)
    throw new CameraError(what, response.status, (body && body.error) || `HTTP ${response.status}`);
  if (!body) throw new ConnectionError(what, 'the camera answered without JSON');
  return body;
}

let cachedInfo = null;

// GET /camera/info, kept for the page's life (sizes and mountings change only on a restart),
// except the rotations, which FRESH reads again.
export async function info(fresh = false) {
  if (!cachedInfo || fresh) cachedInfo = await json('/camera/info', {}, 'Camera information');
  return cachedInfo;
}

export function sensorInfo(camInfo, sensor) {
  return camInfo.sensors.find((s) => s.sensor === sensor);
}

// A display size of WIDTH pixels across with the aspect of the native W×H.
export function displaySize(native, width) {
  return { width, height: Math.max(16, Math.round((width * native.height) / native.width)) };
}

// An image of SOURCE (1..4 or 'ptz') at SIZE, as an object URL for an <img>; the caller
// revokes it.
export async function image(source, size) {
  const url = `/camera/image.jpg?source=${source}&size=${size.width}x${size.height}`;
  const what = source === 'ptz' ? 'PTZ snapshot' : `Sensor ${source} image`;
  const response = await request(url, {}, what);
  if (!response.ok) {
    let message = `HTTP ${response.status}`;
    try {
      message = (await response.json()).error || message;
    } catch {
      /* the status says it */
    }
    throw new CameraError(what, response.status, message);
  }
  return URL.createObjectURL(await response.blob());
}

export function ptzPosition() {
  return json('/camera/ptz', {}, 'PTZ position');
}

// POST /camera/ptz with PARAMS as its query string; answers the target.
export function ptzCommand(params, what = 'PTZ move') {
  const query = new URLSearchParams(params).toString();
  return json(`/camera/ptz?${query}`, { method: 'POST' }, what);
}

// The event stream: HANDLER(name, event) for each AutoCalibration and ManualCalibration
// event, ONSTATE('open' | 'error') as the stream comes and goes.  Returns a close function.
export function events(handler, onState) {
  const source = new EventSource('/camera/events');
  for (const name of ['AutoCalibration', 'ManualCalibration']) {
    source.addEventListener(name, (message) => {
      let event;
      try {
        event = JSON.parse(message.data);
      } catch {
        return;
      }
      handler(name, event);
    });
  }
  source.onopen = () => {
    report('ok');
    onState('open');
  };
  source.onerror = () => onState('error');
  return () => source.close();
}
