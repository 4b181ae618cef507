// Checking a calibrated sensor: the PTZ camera goes to the sensor's stored centre, and both
// images show side by side with the centre and the narrower view's outline drawn.  Where the
// calibration service has them: click-to-aim on the sensor's image, and the calibration check
// that measures how far each sensor's centre lies from where it is stored.
import { aimcal, aimcalNewer, errorText, hasNewerApi, checkRunning, ApiError } from './api.js';
import * as camera from './camera.js';
import { CameraError } from './camera.js';
import { h, clear, degrees } from './dom.js';
import { Picture } from './picture.js';
import { PtzView } from './ptzview.js';
import { innerOutline } from './geometry.js';
import { ClickToAim } from './aim.js';
import { CalibrationCheck } from './checkrun.js';

export const name = 'check';

const NOT_CALIBRATED = 21;

// SENSOR's stored centre {pan, tilt}, read without moving the PTZ camera.
async function storedCentre(sensor) {
  const { cameras } = await aimcalNewer('getStoredCalibration');
  const entry = (cameras || []).find((c) => c.camera === sensor);
  if (!entry || typeof entry.pan !== 'number') throw new ApiError('getStoredCalibration', NOT_CALIBRATED, 'Sensor is not calibrated');
  return { pan: entry.pan, tilt: entry.tilt };
}

export function render(main, [sensor], { status, navigate }) {
  let disposed = false;
  let sensorPicture = null;
  let ptz = null;
  let aiming = null;
  let checkRun = null;
  const body = h('div', {}, h('p', {}, `Pointing the PTZ camera at sensor ${sensor}'s centre…`));
  clear(main, h('h2', {}, `Check sensor ${sensor}`), body);

  (async () => {
    let info;
    let target;
    // A calibration check steering the PTZ camera is left to it: the centre is only read.
    let checking = false;
    try {
      info = await camera.info();
      checking = await checkRunning();
      target = checking ? await storedCentre(sensor) : await camera.ptzCommand({ sensor }, `Pointing at sensor ${sensor}`);
    } catch (error) {
      const text = error instanceof CameraError && error.status === 409
        ? `Sensor ${sensor} is not calibrated (the camera says: ${error.message}). Calibrate it first.`
        : errorText(error);
      return clear(body, h('p', { class: 'message error', role: 'alert' }, text),
        h('div', { class: 'actions' },
          h('a', { class: 'button primary', href: `#/manual/${sensor}` }, 'Calibrate manually'),
          h('a', { class: 'button', href: '#/' }, 'Back to the sensors')));
    }
    if (disposed) return;
    const native = camera.sensorInfo(info, sensor);
    sensorPicture = new Picture(`Sensor ${sensor}'s image with its centre marked`, sensor, camera.displaySize(native, 640));
    ptz = new PtzView(info, {});
    const explanation = h('p', { class: 'check-text' });
    const centreText = h('p', { class: 'centre-text' }, `Stored centre: pan ${degrees(target.pan)}, tilt ${degrees(target.tilt)}. The PTZ camera looks there now.`);
    const sensorPanel = h('section', { class: 'panel', 'aria-label': `Sensor ${sensor}` }, h('h3', {}, `Sensor ${sensor}`), sensorPicture.element);
    const again = h('button', { type: 'button', onclick: () => navigate(`#/manual/${sensor}`) }, 'Calibrate again');
    const toCentre = h('button', { type: 'button', onclick: () => backToCentre() }, 'Back to the centre');
    clear(
      body,
      centreText,
      h('div', { class: 'side-by-side' },
        sensorPanel,
        h('section', { class: 'panel', 'aria-label': 'PTZ camera' }, h('h3', {}, 'PTZ camera'), ptz.element)),
      explanation,
      h('div', { class: 'actions' },
        h('button', { type: 'button', onclick: () => refresh() }, 'Refresh both'),
        toCentre,
        again,
        h('a', { class: 'button', href: '#/' }, 'Back to the sensors')),
    );
    const checkPlace = h('div', { class: 'check-place' });
    body.append(checkPlace);

    // The pictures' marks hold while the PTZ camera is at the stored centre.
    let atCentre = !checking;
    if (checking) centreText.textContent = `Stored centre: pan ${degrees(target.pan)}, tilt ${degrees(target.tilt)}. A calibration check steers the PTZ camera now.`;

    async function backToCentre() {
      if (await ptz.command({ sensor }, `Pointing at sensor ${sensor}`)) {
        atCentre = true;
        centreText.textContent = `Stored centre: pan ${degrees(target.pan)}, tilt ${degrees(target.tilt)}. The PTZ camera looks there now.`;
        if (aiming) aiming.picture.draw('aim', []);
        ptz.picture.draw('aimed', []);
        draw();
      }
    }

    // The PTZ camera turned away from the stored centre: the marks no longer hold.
    function leftCentre() {
      atCentre = false;
      ptz.picture.draw('aimed', []);
      centreText.textContent = `Stored centre: pan ${degrees(target.pan)}, tilt ${degrees(target.tilt)}.`;
      sensorPicture.draw('outline', []);
      ptz.picture.draw('check', []);
      explanation.textContent = '';
    }

    // The new methods, where the service has them.
    (async () => {
      if (!(await hasNewerApi()) || disposed) return;
      aiming = new ClickToAim(sensor, sensorPicture, ptz, {
        status,
        onAimed: () => {
          leftCentre();
          ptz.picture.draw('aimed', [ptz.picture.cross(ptz.size.width / 2, ptz.size.height / 2, 'aim')]);
        },
      });
      sensorPanel.append(aiming.element);
      checkRun = new CalibrationCheck(sensor, {
        status,
        onRunning: (running) => {
          // The check steers the PTZ camera: nothing else may meanwhile.
          if (running) leftCentre();
          else ptz.watch();
          aiming.enable(!running);
          toCentre.disabled = running;
          again.disabled = running;
        },
      });
      checkPlace.append(checkRun.element);
      try {
        const { cameras } = await aimcal('getCalibrationStatus');
        await checkRun.load(cameras || []);
      } catch (error) {
        checkRun.state.textContent = errorText(error);
      }
    })();

    async function refresh() {
      await Promise.all([sensorPicture.refresh().catch(() => {}), ptz.watch()]);
      draw();
    }

    function draw() {
      if (!atCentre) return status(`Sensor ${sensor}'s image and the PTZ camera's view refreshed.`);
      const ptzFov = { hfov: ptz.pose.hfov, vfov: ptz.pose.vfov };
      const s = sensorPicture.size;
      const p = ptz.size;
      sensorPicture.draw('check', [sensorPicture.cross(s.width / 2, s.height / 2, 'centre')]);
      if (native.hfov >= ptzFov.hfov) {
        const [u0, v0, u1, v1] = innerOutline(native, ptzFov, s.width, s.height);
        sensorPicture.draw('outline', [sensorPicture.outline(u0, v0, u1, v1, 'ptz')]);
        ptz.picture.draw('check', [ptz.picture.cross(p.width / 2, p.height / 2, 'centre')]);
        explanation.textContent = `The frame on sensor ${sensor}'s image is what the PTZ camera sees: the same scene should fill it, and the cross marks the sensor's centre at the PTZ view's centre.`;
      } else {
        const [u0, v0, u1, v1] = innerOutline(ptzFov, native, p.width, p.height);
        ptz.picture.draw('check', [ptz.picture.cross(p.width / 2, p.height / 2, 'centre'), ptz.picture.outline(u0, v0, u1, v1, 'sensor')]);
        explanation.textContent = `The frame on the PTZ view is what sensor ${sensor} sees: the same scene should fill it, and both crosses mark the sensor's centre.`;
      }
      status(`Sensor ${sensor} checked: compare the two images.`);
    }

    await refresh();
  })();

  return {
    dispose() {
      disposed = true;
      if (sensorPicture) sensorPicture.dispose();
      if (ptz) ptz.dispose();
      if (aiming) aiming.dispose();
      if (checkRun) checkRun.dispose();
    },
  };
}
