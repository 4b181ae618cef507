// Click-to-aim on a calibrated sensor's image: while the mode is on, a click (or Enter on the
// keyboard's picking square) asks the calibration service where that spot lies and sends the
// PTZ camera there.  The mode shows itself on the image and in words, and Escape leaves it.
import { aimcalNewer, errorText, ApiError } from './api.js';
import { h, message, degrees, busyHandler } from './dom.js';
import { normalise } from './geometry.js';

const NOT_CALIBRATED = 21;

// How the service modelled the sensor, in the installer's words.
const MODELS = {
  automatic: 'the lens model of its automatic calibration',
  manual: 'the lens model of its manual calibration',
  centre: 'its stored centre (no lens model is stored for it)',
};

export class ClickToAim {
  // SENSOR's PICTURE is clicked on; PTZ (a PtzView) is moved.  OPTIONS.onAimed() as each move
  // is sent, OPTIONS.status the page's status line.
  constructor(sensor, picture, ptz, options = {}) {
    this.sensor = sensor;
    this.picture = picture;
    this.ptz = ptz;
    this.options = options;
    this.on = false;
    this.toggle = h('button', { type: 'button', class: 'aim-toggle', 'aria-pressed': 'false', onclick: () => this.set(!this.on) }, 'Aim by click');
    this.note = h('p', { class: 'aim-note', hidden: true },
      `Aiming is on: click a spot on sensor ${sensor}'s image and the PTZ camera turns to it. Press Escape or "Stop aiming" to leave.`);
    this.result = h('p', { class: 'aim-result', hidden: true });
    this.error = h('p', { class: 'message', hidden: true, role: 'alert' });
    this.element = h('div', { class: 'aim' }, h('div', { class: 'actions' }, this.toggle), this.note, this.result, this.error);
    this.onKey = (event) => {
      if (event.key === 'Escape' && this.on) this.set(false);
    };
    document.addEventListener('keydown', this.onKey);
    picture.onPick(busyHandler((u, v) => (this.on ? this.aim(u, v) : null)), {
      keyboard: true,
      label: `Sensor ${sensor}'s image: with aiming on, arrow keys move the square and Enter sends the PTZ camera there`,
    });
    // Only the mode makes the image a thing to click.
    picture.element.classList.remove('pickable');
  }

  set(on) {
    this.on = on && !this.toggle.disabled;
    this.toggle.textContent = this.on ? 'Stop aiming' : 'Aim by click';
    this.toggle.setAttribute('aria-pressed', String(this.on));
    this.toggle.classList.toggle('primary', this.on);
    this.picture.element.classList.toggle('pickable', this.on);
    this.picture.element.classList.toggle('aiming', this.on);
    this.picture.element.dataset.aiming = String(this.on);
    this.note.hidden = !this.on;
    if (!this.on) this.picture.draw('aim', []);
  }

  // Offered or not (not while a calibration check steers the PTZ camera).
  enable(enabled) {
    this.toggle.disabled = !enabled;
    if (!enabled && this.on) this.set(false);
  }

  async aim(u, v) {
    const size = this.picture.size;
    const { x, y } = normalise(u, v, size.width, size.height);
    message(this.error, '');
    this.picture.draw('aim', [this.picture.marker(u, v, '', 'target')]);
    let point;
    try {
      point = await aimcalNewer('getPointPosition', { camera: this.sensor, x: clamp(x), y: clamp(y) });
    } catch (error) {
      const text = error instanceof ApiError && error.code === NOT_CALIBRATED
        ? `Sensor ${this.sensor} is not calibrated (any more): nothing tells where that spot lies. Calibrate it first.`
        : `Could not aim there: ${errorText(error)}`;
      return message(this.error, text);
    }
    const where = `pan ${degrees(point.pan)}, tilt ${degrees(point.tilt)}`;
    const how = MODELS[point.model] || `the model "${point.model}"`;
    this.result.textContent = `Sent the PTZ camera to ${where}, where ${how} puts that spot.`;
    this.result.dataset.pan = String(point.pan);
    this.result.dataset.tilt = String(point.tilt);
    this.result.dataset.model = String(point.model);
    this.result.hidden = false;
    if (this.options.onAimed) this.options.onAimed();
    if (await this.ptz.moveTo(point.pan, point.tilt)) {
      if (this.options.status) this.options.status(`The PTZ camera looks at the clicked spot of sensor ${this.sensor}: the white × in its view's middle.`);
    }
  }

  dispose() {
    document.removeEventListener('keydown', this.onKey);
  }
}

// A click on the image's very edge may land a rounding beyond it.
function clamp(value) {
  return Math.min(1, Math.max(-1, value));
}
