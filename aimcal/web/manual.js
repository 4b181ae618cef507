// Manual calibration of one sensor: pick a target on the sensor's image, aim the PTZ camera at
// the same spot, confirm; repeat over the image, then save.
import { aimcal, errorText, ApiError, CALIBRATION_STATUS, CALIBRATION_TYPE } from './api.js';
import * as camera from './camera.js';
import { h, clear, message, degrees, busyHandler } from './dom.js';
import { Picture } from './picture.js';
import { PtzView } from './ptzview.js';
import { normalise, pixel, pixelOf } from './geometry.js';

export const name = 'manual';

const ONGOING = 12;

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
  // points: confirmed targets {x, y}; target: the open one {x, y} or null; centre {pan, tilt}
  const state = { points: [], target: null, centre: null };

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
    } else {
      try {
        await aimcal('startManualCalibration', { camera: sensor, width: native.width, height: native.height });
      } catch (error) {
        if (error instanceof ApiError && error.code === ONGOING) return offerOther(null);
        return clear(body, h('p', { class: 'message error', role: 'alert' }, `Could not start: ${errorText(error)}`), backLink());
      }
      store(sensor, null);
      status(`Sensor ${sensor}'s calibration started: pick a target on its image.`);
    }
    if (!disposed) build(info, native);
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
    ptz = new PtzView(info, { controls: true, onPose: drawCentre });

    const selectError = h('p', { class: 'message', hidden: true, role: 'alert' });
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
        h('li', {}, 'Click or tap a spot that is easy to recognise on the sensor\'s image.'),
        h('li', {}, 'The PTZ camera turns towards it. Click or tap the same spot in the PTZ view to centre it there, or nudge it with the arrows.'),
        h('li', {}, 'Confirm when the spot lies under the PTZ view\'s centre mark. Repeat with 3 to 5 spots spread over the image, then save.'),
      ),
      h('div', { class: 'side-by-side' },
        h('section', { class: 'panel', 'aria-label': `Sensor ${sensor}` },
          h('h3', {}, `Sensor ${sensor}`), sensorPicture.element, targetText,
          h('div', { class: 'actions' }, refresh), selectError),
        h('section', { class: 'panel', 'aria-label': 'PTZ camera' },
          h('h3', {}, 'PTZ camera'), ptz.element),
      ),
      h('section', { class: 'panel finish', 'aria-label': 'Data points' },
        pointsText, centreText,
        h('div', { class: 'actions' }, confirm), confirmError,
        h('div', { class: 'actions' }, saveButton, abortButton, h('a', { class: 'button', href: '#/' }, 'Back to the sensors')),
        finishError),
    );
    // The PTZ view's own centre, where the target belongs.
    ptz.picture.draw('aim', [ptz.picture.cross(ptz.size.width / 2, ptz.size.height / 2, 'aim')]);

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
      targetText.textContent = state.target
        ? `Target: x ${state.target.x.toFixed(3)}, y ${state.target.y.toFixed(3)}. Aim the PTZ camera at it, then confirm.`
        : 'No target picked: click or tap the sensor image.';
      pointsText.textContent = `${state.points.length} point${state.points.length === 1 ? '' : 's'} confirmed.`;
      pointsText.dataset.count = String(state.points.length);
      centreText.textContent = state.centre
        ? `Fitted centre so far: pan ${degrees(state.centre.pan)}, tilt ${degrees(state.centre.tilt)}.`
        : 'The fitted centre shows after the first confirmed point.';
      confirm.disabled = !state.target;
      saveButton.disabled = state.points.length === 0;
      drawCentre();
    }

    sensorPicture.onPick(busyHandler(async (u, v) => {
      message(selectError, '');
      message(confirmError, '');
      const target = normalise(u, v, size.width, size.height);
      state.target = target;
      save();
      update();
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
        status('Target picked: the PTZ camera turns to where the calibration so far expects it.');
        await ptz.moveTo(prediction.pan, prediction.tilt);
      } else {
        status('Target picked: aim the PTZ camera at it, then confirm.');
      }
    }));

    confirm.addEventListener('click', busyHandler(async () => {
      message(confirmError, '');
      confirm.disabled = true;
      try {
        await aimcal('onCalibrationTarget');
      } catch (error) {
        confirm.disabled = !state.target;
        return message(confirmError, `The point was not added: ${errorText(error)}`);
      }
      state.points.push(state.target);
      state.target = null;
      save();
      update();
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
        message(selectError, errorText(error));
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

  begin();
  return {
    dispose() {
      disposed = true;
      if (sensorPicture) sensorPicture.dispose();
      if (ptz) ptz.dispose();
    },
  };
}
