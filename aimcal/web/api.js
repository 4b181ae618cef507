// The calibration and view-mode APIs: one JSON envelope per call, errors as exceptions that
// carry the API's own code and message, and connection or login failures reported to whoever
// listens (the page's banner).

import { busy } from './dom.js';

// Everything the page did before the stored calibrations could be read is asked in 1.0; only the
// methods that came with them are asked in 1.1.
const API_VERSION = '1.0';
const NEWER_API_VERSION = '1.1';

export class ApiError extends Error {
  constructor(method, code, message) {
    super(message);
    this.name = 'ApiError';
    this.method = method;
    this.code = code;
  }
}

// The camera could not be reached at all, or answered something that is not the API.
export class ConnectionError extends Error {
  constructor(what, detail) {
    super(`${what}: ${detail}`);
    this.name = 'ConnectionError';
  }
}

// The camera no longer takes the login the browser holds.
export class LoginError extends Error {
  constructor(what) {
    super(`${what}: the login is no longer valid`);
    this.name = 'LoginError';
  }
}

const listeners = new Set();

// LISTENER(kind, error) hears of every lost connection ('connection'), refused login ('login')
// and every success after them ('ok').
export function onConnectionChange(listener) {
  listeners.add(listener);
}

export function report(kind, error) {
  for (const listener of listeners) listener(kind, error);
}

// fetch() that turns a network failure or a 401 into the errors above, reported once here.
export async function request(url, options, what) {
  let response;
  try {
    response = await fetch(url, { cache: 'no-store', credentials: 'same-origin', ...options });
  } catch (error) {
    const lost = new ConnectionError(what, 'the camera cannot be reached');
    report('connection', lost);
    throw lost;
  }
  if (response.status === 401) {
    const refused = new LoginError(what);
    report('login', refused);
    throw refused;
  }
  if (response.status >= 502 && response.status <= 504 && !isJson(response)) {
    const lost = new ConnectionError(what, `the camera's web server answered ${response.status}`);
    report('connection', lost);
    throw lost;
  }
  report('ok');
  return response;
}

function isJson(response) {
  return (response.headers.get('Content-Type') || '').startsWith('application/json');
}

let contextCounter = 0;

async function call(url, method, params, version = API_VERSION) {
  return busy(() => callNow(url, method, params, version));
}

async function callNow(url, method, params, version) {
  const envelope = { apiVersion: version, context: `page-${++contextCounter}`, method };
  if (params !== undefined) envelope.params = params;
  const response = await request(
    url,
    {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(envelope),
    },
    method,
  );
  let reply;
  try {
    reply = await response.json();
  } catch {
    throw new ConnectionError(method, `the camera answered HTTP ${response.status} without JSON`);
  }
  if (reply.error) throw new ApiError(method, reply.error.code, reply.error.message);
  if (!response.ok)
    throw new ConnectionError(method, `the camera answered HTTP ${response.status}`);
  return reply.data || {};
}

// The calibration service, beside this page.
export function aimcal(method, params) {
  return call('aimcal.fcgi', method, params);
}

// The calibration service's methods of version 1.1: the stored calibrations, aiming at a point
// of a sensor's image and the calibration check.  Ask hasNewerApi() first.
export function aimcalNewer(method, params) {
  return call('aimcal.fcgi', method, params, NEWER_API_VERSION);
}

const VERSION_UNSUPPORTED = 7000;
const METHOD_UNKNOWN = 8002;
let newerApi = null;

// Whether the calibration service speaks 1.1 (asked once a page load).  An older service
// refuses the version (7000): the page then leaves out what needs it, without a word.
export function hasNewerApi() {
  if (!newerApi) {
    newerApi = aimcalNewer('getSupportedVersions').then(
      (data) => (data.apiVersions || []).includes(NEWER_API_VERSION),
      (error) => {
        if (error instanceof ApiError && (error.code === VERSION_UNSUPPORTED || error.code === METHOD_UNKNOWN)) return false;
        newerApi = null;
        return false;
      },
    );
  }
  return newerApi;
}

// Whether a calibration check holds the calibration thread's state word now (which
// getAutoCalibrationState reads as a running calibration).
export async function checkRunning() {
  if (!(await hasNewerApi())) return false;
  try {
    const { state } = await aimcalNewer('getCalibrationCheckState');
    return Boolean(state);
  } catch {
    return false;
  }
}

// The view-mode service.
export function viewpick(method, params) {
  return call('../viewpick/viewpick.cgi', method, params);
}

export const CALIBRATION_STATUS = Object.freeze({
  NOT_CALIBRATED: 0,
  IN_PROGRESS: 1,
  CALIBRATED: 2,
  SKIPPED: 3,
});

export const CALIBRATION_TYPE = Object.freeze({ MANUAL: 0, AUTOMATIC: 1 });

export const AUTO_STATE = Object.freeze({ IDLE: 0, RUNNING: 1, ABORTING: 2, FAILED: -1 });

// A sensor's status in the installer's words.
export function statusText(status, type) {
  switch (status) {
    case CALIBRATION_STATUS.NOT_CALIBRATED:
      return 'Not calibrated';
    case CALIBRATION_STATUS.IN_PROGRESS:
      return 'In progress';
    case CALIBRATION_STATUS.CALIBRATED:
      return type === CALIBRATION_TYPE.AUTOMATIC ? 'Calibrated (automatic)' : 'Calibrated (manual)';
    case CALIBRATION_STATUS.SKIPPED:
      return 'Skipped';
    default:
      return `Unknown status ${status}`;
  }
}

// What to do about a refused calibration call, by the service's code.
const ADVICE = {
  10: 'The calibration service could not do this step. Try it again; if it keeps failing, abort and start the calibration again.',
  11: 'The calibration service cannot reach the camera\'s firmware. Wait a moment and try again.',
  12: 'Another manual calibration is running. Continue it or abort it from the sensor list first.',
  13: 'The confirmed points do not give a centre yet. Confirm more targets spread over the image.',
  14: 'Re-aim the PTZ camera exactly at the target and confirm again, or pick another target.',
  15: 'Pick a target on the sensor image first, aim the PTZ camera at it, then confirm.',
  16: 'No manual calibration is running for this sensor any more. Start it again from the sensor list.',
  17: 'The PTZ camera is still moving. Wait until it stands still and confirm again.',
  21: 'Calibrate this sensor first, manually or automatically.',
  1000: 'A value the page sent was refused. Reload the page and try again.',
  2000: 'Not possible now: an automatic calibration or a calibration check is running. Wait for it to end or abort it.',
  7000: 'The calibration service does not speak this page\'s API version. Update the camera\'s software.',
  8000: 'The calibration service failed inside. Try again; if it keeps failing, restart the camera.',
};

// An error of any kind as a sentence an installer can act on.
export function errorText(error) {
  if (error instanceof ApiError) {
    const advice = ADVICE[error.code];
    return `${error.message.replace(/\.$/, '')} (error ${error.code}).${advice ? ' ' + advice : ''}`;
  }
  if (error && error.name === 'CameraError') return cameraErrorText(error);
  if (error instanceof LoginError) return 'The camera no longer accepts your login. Reload the page to log in again.';
  if (error instanceof ConnectionError) return `${error.message}. Check the network and retry.`;
  return error && error.message ? error.message : String(error);
}

// What to do when one of the camera's own services is down, by the words of its refusal.
const CAMERA_ADVICE = [
  [/frame service/, 'The camera\'s image service is not running, so no image can be shown. Wait a moment and refresh; if it stays away, restart the camera.'],
  [/PTZ agent/, 'The service that steers the PTZ camera is not running. Check the PTZ camera\'s connection, wait a moment and try again; if it stays away, restart the camera.'],
  [/lens service|auto rotation service/, 'A service the page needs to know the sensors is not running. Wait a moment and reload the page; if it stays away, restart the camera.'],
];

function cameraErrorText(error) {
  const text = `${error.message.replace(/\.$/, '')}.`;
  const found = CAMERA_ADVICE.find(([pattern]) => pattern.test(error.message));
  if (found) return `${text} ${found[1]}`;
  if (error.status >= 500) return `${text} Wait a moment and try again.`;
  return text;
}

// Run codes of an automatic calibration that ended in ERROR.
const RUN_ERRORS = {
  10: [
    'The sensor images or the PTZ camera\'s snapshot could not be taken or compared.',
    'Check that every chosen sensor shows a picture, then start again; calibrate a sensor that keeps failing manually.',
  ],
  11: [
    'The calibration service could not reach the camera\'s firmware.',
    'Wait a moment and start again; if it keeps failing, restart the camera.',
  ],
  17: [
    'The PTZ camera was not ready, or did not stand still after a move.',
    'Check that the PTZ camera is connected and nothing else steers it, then start again.',
  ],
  18: [
    'The PTZ camera\'s remote control or its calibration records failed.',
    'Check the PTZ camera\'s connection to the host, then start again.',
  ],
  19: [
    'The lenses\' fields of view or the PTZ camera\'s coordinate spaces could not be read.',
    'Check the lens settings and the PTZ camera\'s connection, then start again.',
  ],
  20: [
    'The PTZ camera refused to move.',
    'Check that the PTZ camera is connected and not held by another user, then start again.',
  ],
};

export function runErrorText(code) {
  const [what, todo] = RUN_ERRORS[code] || [
    'The automatic calibration failed.',
    'Start it again; if it keeps failing, calibrate the sensors manually.',
  ];
  return { what: `${what.replace(/\.$/, '')} (error code ${code}).`, todo };
}
