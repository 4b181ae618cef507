// Checking a calibrated sensor: the PTZ camera goes to the sensor's stored centre, and both
// images show side by side with the centre and the narrower view's outline drawn.
import { errorText } from './api.js';
import * as camera from './camera.js';
import { CameraError } from './camera.js';
import { h, clear, degrees } from './dom.js';
import { Picture } from './picture.js';
import { PtzView } from './ptzview.js';
import { innerOutline } from './geometry.js';

export const name = 'check';

export function render(main, [sensor], { status }) {
  let disposed = false;
  let sensorPicture = null;
  let ptz = null;
  const body = h('div', {}, h('p', {}, `Pointing the PTZ camera at sensor ${sensor}'s centre…`));
  clear(main, h('h2', {}, `Check sensor ${sensor}`), body);

  (async () => {
    let info;
    let target;
    try {
      info = await camera.info();
      target = await camera.ptzCommand({ sensor }, `Pointing at sensor ${sensor}`);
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
    clear(
      body,
      h('p', { class: 'centre-text' }, `Stored centre: pan ${degrees(target.pan)}, tilt ${degrees(target.tilt)}. The PTZ camera looks there now.`),
      h('div', { class: 'side-by-side' },
        h('section', { class: 'panel', 'aria-label': `Sensor ${sensor}` }, h('h3', {}, `Sensor ${sensor}`), sensorPicture.element),
        h('section', { class: 'panel', 'aria-label': 'PTZ camera' }, h('h3', {}, 'PTZ camera'), ptz.element)),
      explanation,
      h('div', { class: 'actions' },
        h('button', { type: 'button', onclick: () => refresh() }, 'Refresh both'),
        h('a', { class: 'button', href: `#/manual/${sensor}` }, 'Calibrate again'),
        h('a', { class: 'button', href: '#/' }, 'Back to the sensors')),
    );

    async function refresh() {
      await Promise.all([sensorPicture.refresh().catch(() => {}), ptz.watch()]);
      draw();
    }

    function draw() {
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
    },
  };
}
