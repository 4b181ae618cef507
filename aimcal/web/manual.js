// Manual calibration of one sensor: pick a target on the sensor's image, aim the PTZ camera at
// the same spot, confirm; repeat over the image, then save.
import { aimcal, aimcalNewer, hasNewerApi, errorText, ApiError, CALIBRATION_STATUS, CALIBRATION_TYPE } from './api.js';
import * as camera from './camera.js';
import { h, clear, message, degrees, busyHandler } from './dom.js';
import { Picture } from './picture.js';
import { PtzView } from './ptzview.js';
import { Sweep } from './sweep.js';
import { normalise, pixel, pixelOf, angleBetween } from './geometry.js';

export const name = 'manual';

const ONGOING = 12;
// A PTZ camera further than this from a target's predicted direction is warned of, in degrees.
const FAR_DEGREES = 5;

// The page's own record of a running calibration (the service keeps no list of its points), so
// a reload shows them again.
function stored(sensor) {
  try {
    return JSON.parse(sessionStorage.getItem(`aimcal.manual.${sensor}`)) || null;
  } catch {
    return null;
  }
}

export function store(sensor, state) {
  if (state) sessionStorage.setItem(`aimcal.manual.${sensor}`, JSON.stringify(state));
  else sessionStorage.removeItem(`aimcal.manual.${sensor}`);
}

export function render(main, [sensor], { status, navigate }) {
  let disposed = false;
  let sensorPicture = null;
  let ptz = null;
  let sweep = null;
  // points: confirmed targets {x, y}; target: the open one {x, y} or null; steered: the PTZ
  // camera moved since the target was picked; prediction: where the points so far expect the
  // target {pan, tilt} or null; centre: the fitted centre {pan, tilt}
  const state = { points: [], target: null, steered: false, prediction: null, centre: null };
  // A sensor calibrated before starts its calibration at the first pick: its stored calibration
  // says where the first target lies only until the calibration is open.
  let unstarted = false;

  const heading = h('h2', {}, `Manual calibration of sensor ${sensor}`);
  const body = h('div', { class: 'manual' }, h('p', {}, 'Starting the calibration…'));
  clear(main, heading, body);

  function save() {
    store(sensor, state);
  }

  async function begin() {
    let info;
    let cameras;
    try {
      [info, { cameras }] = await Promise.all([camera.info(), aimcal('getCalibrationStatus')]);
    } catch (error) {
      return clear(body, h('p', { class: 'message error', role: 'alert' }, errorText(error)), backLink());
    }
    const native = camera.sensorInfo(info, sensor);
    const entry = cameras.find((c) => c.camera === sensor) || {};
    const running = cameras.find((c) => c.status === CALIBRATION_STATUS.IN_PROGRESS && c.type === CALIBRATION_TYPE.MANUAL);
    if (entry.status === CALIBRATION_STATUS.IN_PROGRESS && entry.type === CALIBRATION_TYPE.MANUAL) {
      // Continues the calibration a reload or another visit left running.
      Object.assign(state, stored(sensor) || {});
      try {
        const open = await aimcal('getCalibrationInformation');
        if (!state.target || Math.abs(open.x - state.target.x) > 1e-4 || Math.abs(open.y - state.target.y) > 1e-4) state.target = null;
      } catch {
        state.target = null;
      }
      status(`Continuing sensor ${sensor}'s calibration with ${state.points.length} confirmed point(s).`);
    } else if (running) {
      return offerOther(running.camera);
    } else if (entry.status === CALIBRATION_STATUS.CALIBRATED && (await hasNewerApi())) {
      unstarted = true;
      store(sensor, null);
      status(`Pick the first target on sensor ${sensor}'s image: its stored calibration turns the PTZ camera to it.`);
    } else {
      const refused = await start(native);
      if (refused) return refused === ONGOING ? offerOther(null) : clear(body, h('p', { class: 'message error', role: 'alert' }, `Could not start: ${errorText(refused)}`), backLink());
      status(`Sensor ${sensor}'s calibration started: pick a target on its image.`);
    }
    if (!disposed) build(info, native);
  }

  // Opens the calibration: null, ONGOING when another one holds the service, or the error.
  async function start(native) {
    try {
      await aimcal('startManualCalibration', { camera: sensor, width: native.width, height: native.height });
    } catch (error) {
      return error instanceof ApiError && error.code === ONGOING ? ONGOING : error;
    }
    unstarted = false;
    store(sensor, null);
    return null;
  }

  // Where the stored calibration puts TARGET, read before the calibration opens; null when it
  // cannot say.
  async function storedPrediction(target) {
    try {
      const { pan, tilt } = await aimcalNewer('getPointPosition', { camera: sensor, x: target.x, y: target.y });
      return typeof pan === 'number' && typeof tilt === 'number' ? { pan, tilt } : null;
    } catch {
      return null;
    }
  }

  function backLink() {
    return h('a', { class: 'button', href: '#/' }, 'Back to the sensors');
  }

  // Another sensor's calibration holds the service.
  function offerOther(other) {
    const what = other ? `Sensor ${other}'s manual calibration is in progress` : 'Another manual calibration is in progress';
    const error = h('p', { class: 'message', hidden: true, role: 'alert' });
    clear(
      body,
      h('p', { class: 'notice' }, `${what}: only one sensor can be calibrated at a time. Continue it, or abort it and calibrate sensor ${sensor}.`),
      h('div', { class: 'actions' },
        other ? h('button', { type: 'button', class: 'primary', onclick: () => navigate(`#/manual/${other}`) }, `Continue sensor ${other}`) : null,
        h('button', { type: 'button', onclick: async () => {
          try {
            await aimcal('abortManualCalibration');
            if (other) store(other, null);
            begin();
          } catch (e) {
            message(error, errorText(e));
          }
        } }, other ? `Abort sensor ${other} and start sensor ${sensor}` : `Abort it and start sensor ${sensor}`),
        backLink(),
      ),
      error,
    );
  }

  function build(info, native) {
    const size = camera.displaySize(native, 640);
    sensorPicture = new Picture(`Sensor ${sensor}'s image: click or tap a target`, sensor, size);
    ptz = new PtzView(info, { controls: true, onPose: poseChanged, onMoved: () => steered() });
    sweep = new Sweep(info, (pan, tilt) => ptz.moveTo(pan, tilt), () => ptz.watch());
    ptz.actions.append(sweep.button);

    const selectError = h('p', { class: 'message', hidden: true, role: 'alert' });
    const confirmNote = h('p', { class: 'message confirm-note', hidden: true });
    const confirmError = h('p', { class: 'message', hidden: true, role: 'alert' });
    const finishError = h('p', { class: 'message', hidden: true, role: 'alert' });
    const targetText = h('p', { class: 'target-text' });
    const centreText = h('p', { class: 'centre-text' });
    const pointsText = h('p', { class: 'points-text' });
    const confirm = h('button', { type: 'button', class: 'primary confirm' }, 'Confirm: PTZ camera is on the target');
    const saveButton = h('button', { type: 'button', class: 'primary save' }, 'Save calibration');
    const abortButton = h('button', { type: 'button', class: 'abort' }, 'Abort');
    const refresh = h('button', { type: 'button', onclick: () => loadSensor() }, 'Refresh image');

    clear(
      body,
      h('ol', { class: 'steps-help' },
        h('li', {}, 'Pick a spot easy to recognise on the sensor\'s image: click or tap it, or Tab to the image, move the square with the arrow keys and press Enter.'),
        h('li', {}, unstarted
          ? 'Turn the PTZ camera to the same spot. It turns there by itself, to where the sensor\'s stored calibration puts each spot, and later to where the points you confirm put it. Click or tap the spot in the PTZ view to centre it, or step with the arrows.'
          : 'Turn the PTZ camera to the same spot. For the first spot it stays where it is, as nothing tells yet where the sensor looks: find the spot, with "Look around" if it is out of view. Later spots it turns to by itself. Click or tap the spot in the PTZ view to centre it, or step with the arrows.'),
        h('li', {}, 'Confirm when the spot lies under the white × in the middle of the PTZ view. Repeat with 3 to 5 spots spread over the image, then save.'),
      ),
      h('div', { class: 'side-by-side pair' },
        h('section', { class: 'panel sensor-panel', 'aria-label': `Sensor ${sensor}` },
          h('h3', {}, `Sensor ${sensor}`), sensorPicture.element, targetText,
          h('div', { class: 'actions' }, refresh), selectError),
        h('section', { class: 'panel', 'aria-label': 'PTZ camera' },
          h('h3', {}, 'PTZ camera'), ptz.element),
      ),
      sweep.element,
      legend(),
      h('section', { class: 'panel finish', 'aria-label': 'Data points' },
        pointsText, centreText,
        h('div', { class: 'actions' }, confirm), confirmError, confirmNote,
        h('p', { class: 'drop-note' }, 'A confirmed point cannot be taken back on its own: the calibration service keeps the points it took and offers no way to drop one. It refuses by itself a point more than 10° off what the other points say; if a wrong point got in anyway, abort and calibrate the sensor again.'),
        h('div', { class: 'actions' }, saveButton, abortButton, h('a', { class: 'button', href: '#/' }, 'Back to the sensors')),
        finishError),
    );
    // The PTZ view's own centre, where the target belongs.
    ptz.picture.draw('aim', [ptz.picture.cross(ptz.size.width / 2, ptz.size.height / 2, 'aim')]);

    // The PTZ camera took a move: the target can be confirmed once it stands still.
    function steered() {
      if (!state.target || state.steered) return;
      state.steered = true;
      save();
      update();
    }

    function poseChanged() {
      drawCentre();
      updateConfirm();
    }

    // Confirm only once the PTZ camera was steered after the pick, with a word on what it waits
    // for, or a warning when the PTZ camera looks far from where the points so far expect it.
    function updateConfirm() {
      confirm.disabled = !state.target || !state.steered;
      if (!state.target) return message(confirmNote, '');
      if (!state.steered)
        return message(confirmNote, 'Confirm waits until the PTZ camera has been turned onto the target since you picked it.', 'note');
      if (state.prediction && !ptz.pose.moving) {
        const off = angleBetween(ptz.pose.pan, ptz.pose.tilt, state.prediction.pan, state.prediction.tilt);
        if (off > FAR_DEGREES)
          return message(confirmNote, `Check before confirming: the PTZ camera looks ${off.toFixed(1)}° away from where the confirmed points expect this target. Make sure it shows the same spot; the service refuses a point more than 10° off.`, 'warning');
      }
      message(confirmNote, '');
    }

    function update() {
      const marks = state.points.map((p, i) => {
        const { u, v } = pixel(p.x, p.y, size.width, size.height);
        return sensorPicture.marker(u, v, String(i + 1), 'point');
      });
      if (state.target) {
        const { u, v } = pixel(state.target.x, state.target.y, size.width, size.height);
        marks.push(sensorPicture.marker(u, v, '', 'target'));
      }
      sensorPicture.draw('points', marks);
      if (state.target) {
        const { u, v } = pixel(state.target.x, state.target.y, native.width, native.height);
        targetText.textContent = `Target: pixel ${Math.round(u)}, ${Math.round(v)} of the sensor's ${native.width} × ${native.height} image (from its top left corner). Turn the PTZ camera onto it, then confirm.`;
      } else {
        targetText.textContent = 'No target picked: click or tap the sensor image, or pick with the keyboard.';
      }
      pointsText.textContent = `${state.points.length} point${state.points.length === 1 ? '' : 's'} confirmed.`;
      pointsText.dataset.count = String(state.points.length);
      centreText.textContent = state.centre
        ? `Fitted centre so far: pan ${degrees(state.centre.pan)}, tilt ${degrees(state.centre.tilt)}.`
        : 'The fitted centre shows after the first confirmed point.';
      saveButton.disabled = state.points.length === 0;
      updateConfirm();
      drawCentre();
    }

    sensorPicture.onPick(busyHandler(async (u, v) => {
      message(selectError, '');
      message(confirmError, '');
      const target = normalise(u, v, size.width, size.height);
      Object.assign(state, { target, steered: false, prediction: null });
      save();
      update();
      let first = null;
      if (unstarted) {
        first = await storedPrediction(target);
        const refused = await start(native);
        if (refused === ONGOING) return offerOther(null);
        if (refused) {
          state.target = null;
          update();
          return message(selectError, `Could not start: ${errorText(refused)}`);
        }
        save();
      }
      let prediction;
      try {
        prediction = await aimcal('selectCalibrationTarget', target);
      } catch (error) {
        state.target = null;
        save();
        update();
        return message(selectError, `The target was not taken: ${errorText(error)}`);
      }
      if (typeof prediction.pan === 'number' && typeof prediction.tilt === 'number') {
        state.prediction = { pan: prediction.pan, tilt: prediction.tilt };
        save();
        status('Target picked: the PTZ camera turns to where the confirmed points expect it.');
        await ptz.moveTo(prediction.pan, prediction.tilt);
      } else if (first) {
        state.prediction = first;
        save();
        status('Target picked: the PTZ camera turns to where the sensor\'s stored calibration puts it.');
        await ptz.moveTo(first.pan, first.tilt);
      } else {
        status('Target picked: turn the PTZ camera onto it (find it in the PTZ view or look around), then confirm.');
      }
    }), { keyboard: true, label: `Sensor ${sensor}'s image: arrow keys move the picking square, Enter picks the target` });

    confirm.addEventListener('click', busyHandler(async () => {
      message(confirmError, '');
      confirm.disabled = true;
      try {
        await aimcal('onCalibrationTarget');
      } catch (error) {
        updateConfirm();
        return message(confirmError, `The point was not added: ${errorText(error)}`);
      }
      state.points.push(state.target);
      Object.assign(state, { target: null, steered: false, prediction: null });
      save();
      update();
      // The service read the PTZ camera's position: whatever failed before is over.
      message(selectError, '');
      ptz.clearError();
      status(`Point ${state.points.length} confirmed.`);
      // Where the image centre lies by the points so far; this opens a target at the centre, so
      // confirming waits for the next real pick.
      try {
        const centre = await aimcal('selectCalibrationTarget', { x: 0, y: 0 });
        if (typeof centre.pan === 'number') state.centre = { pan: centre.pan, tilt: centre.tilt };
        save();
        update();
      } catch (error) {
        message(confirmError, `The fitted centre could not be read: ${errorText(error)}`);
      }
    }));

    saveButton.addEventListener('click', busyHandler(async () => {
      message(finishError, '');
      try {
        await aimcal('saveManualCalibration');
      } catch (error) {
        return message(finishError, `Not saved: ${errorText(error)}`);
      }
      store(sensor, null);
      status(`Sensor ${sensor} calibrated: its centre is saved.`);
      clear(
        body,
        h('p', { class: 'notice done' }, `Sensor ${sensor} is calibrated${state.centre ? `: its centre lies at pan ${degrees(state.centre.pan)}, tilt ${degrees(state.centre.tilt)}` : ''}.`),
        h('div', { class: 'actions' },
          h('a', { class: 'button primary', href: `#/check/${sensor}` }, 'Check it'),
          h('a', { class: 'button', href: '#/' }, 'Back to the sensors')),
      );
    }));

    abortButton.addEventListener('click', busyHandler(async () => {
      message(finishError, '');
      if (unstarted) return navigate('#/');
      try {
        await aimcal('abortManualCalibration');
      } catch (error) {
        return message(finishError, `Not aborted: ${errorText(error)}`);
      }
      store(sensor, null);
      status(`Sensor ${sensor}'s calibration aborted.`);
      navigate('#/');
    }));

    async function loadSensor() {
      message(selectError, '');
      try {
        await sensorPicture.refresh();
      } catch (error) {
        message(selectError, `The sensor's image could not be loaded: ${errorText(error)}`);
      }
    }

    update();
    loadSensor();
    ptz.watch();
  }

  // The fitted centre as a cross on the PTZ view, when it lies inside.
  function drawCentre() {
    if (!ptz) return;
    const marks = [];
    if (state.centre) {
      const at = pixelOf(ptz.pose, state.centre.pan, state.centre.tilt, ptz.size.width, ptz.size.height);
      if (at && at.inside) marks.push(ptz.picture.cross(at.u, at.v, 'centre'));
    }
    ptz.picture.draw('centre', marks);
  }

  // The legend of the marks on both images.
  function legend() {
    const item = (swatch, text) => h('li', {}, h('svg', { class: 'overlay swatch', viewBox: '0 0 24 24', 'aria-hidden': 'true' }, swatch), h('span', {}, text));
    const ring = (kind) => h('g', { class: `mark ${kind}` }, h('circle', { cx: 12, cy: 12, r: 6 }), h('line', { x1: 0, y1: 12, x2: 4, y2: 12 }), h('line', { x1: 20, y1: 12, x2: 24, y2: 12 }));
    const cross = (kind) => h('g', { class: `cross ${kind}` }, h('line', { x1: 4, y1: 4, x2: 20, y2: 20 }), h('line', { x1: 4, y1: 20, x2: 20, y2: 4 }));
    return h('section', { class: 'panel legend', 'aria-label': 'What the marks mean' },
      h('h3', {}, 'What the marks mean'),
      h('ul', {},
        item(ring('target'), 'Blue ring on the sensor\'s image: the target you picked.'),
        item(ring('point'), 'Yellow numbered rings: the points confirmed so far.'),
        item(h('g', { class: 'mark cursor' }, h('rect', { x: 4, y: 4, width: 16, height: 16 })), 'Dashed square: where Enter picks, when you pick with the keyboard.'),
        item(cross('aim'), 'White × in the middle of the PTZ view: put the target under it, then confirm.'),
        item(cross('centre'), 'Red × on the PTZ view: where the confirmed points put the middle of the sensor\'s image.'),
      ));
  }

  begin();
  return {
    dispose() {
      disposed = true;
      if (sensorPicture) sensorPicture.dispose();
      if (ptz) ptz.dispose();
      if (sweep) sweep.dispose();
    },
  };
}
