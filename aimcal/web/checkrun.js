// The calibration check: the service turns the PTZ camera to each chosen sensor's stored centre,
// matches its view with the sensor's image and measures where the centre lies now, storing
// nothing.  Started, followed by polling its state, aborted, and its result per sensor.
import { aimcalNewer, errorText, runErrorText, CALIBRATION_STATUS } from './api.js';
import { h, message } from './dom.js';

const POLL_MS = 1000;
const DEFAULT_TOLERANCE = 0.05;

const VERDICTS = {
  pending: 'Waiting to be checked…',
  within: 'Within the tolerance: still calibrated',
  moved: 'Moved: calibrate it again',
  'not found': 'Not found: its image did not match the PTZ camera\'s view there',
  'not calibrated': 'Not calibrated: nothing to check',
  'not checked': 'Not checked: the check ended before it',
};

const STATUSES = {
  running: 'The check is running…',
  finished: 'The check finished.',
  aborted: 'The check was aborted.',
  failed: 'The check failed.',
};

// Offsets are a few hundredths of a degree: three decimals.
function fine(value) {
  return `${Number(value).toFixed(3)}°`;
}

export class CalibrationCheck {
  // SENSOR is ticked first; OPTIONS.onRunning(running) as a check starts and ends, OPTIONS.status
  // the page's status line.
  constructor(sensor, options = {}) {
    this.options = options;
    this.running = null;
    this.timer = null;
    this.disposed = false;
    this.records = [];
    this.boxes = [1, 2, 3, 4].map((n) => h('input', { type: 'checkbox', id: `check-sensor-${n}`, value: n, checked: n === sensor }));
    this.tolerance = h('input', { type: 'number', id: 'check-tolerance', min: 0.001, max: 10, step: 0.01, value: DEFAULT_TOLERANCE });
    this.start = h('button', { type: 'button', class: 'primary check-start', onclick: () => this.begin() }, 'Check calibration');
    this.abort = h('button', { type: 'button', class: 'check-abort', disabled: true, onclick: () => this.stop() }, 'Abort check');
    this.state = h('p', { class: 'check-state' }, 'Reading the last check…');
    this.error = h('p', { class: 'message', hidden: true, role: 'alert' });
    this.results = h('tbody');
    this.table = h('table', { class: 'check-results', hidden: true },
      h('thead', {}, h('tr', {}, ['Sensor', 'Verdict', 'Pan offset', 'Tilt offset', 'Offset', 'Matched points'].map((t) => h('th', { scope: 'col' }, t)))),
      this.results);
    this.element = h('section', { class: 'panel check-run', 'aria-labelledby': 'check-run-heading' },
      h('h3', { id: 'check-run-heading' }, 'Check calibration'),
      h('p', {}, 'The PTZ camera turns to each chosen sensor\'s stored centre and its view is matched with the sensor\'s image, as in an automatic calibration: the offset says how far the sensor\'s centre lies from where it is stored. Nothing is stored.'),
      h('fieldset', {}, h('legend', {}, 'Sensors to check'),
        this.boxes.map((input) => h('label', { class: 'choice', for: input.id }, input, h('span', {}, `Sensor ${input.value}`)))),
      h('label', { class: 'tolerance', for: 'check-tolerance' }, 'Tolerance (degrees) ', this.tolerance),
      h('div', { class: 'actions' }, this.start, this.abort),
      this.error, this.state, this.table);
  }

  // Reads the sensors' records (to offer only calibrated ones) and the last check.
  async load(cameras) {
    this.records = cameras;
    for (const input of this.boxes) {
      const entry = cameras.find((c) => c.camera === Number(input.value)) || {};
      input.disabled = entry.status !== CALIBRATION_STATUS.CALIBRATED;
      if (input.disabled) input.checked = false;
    }
    await this.poll();
  }

  setRunning(running) {
    if (this.running === running) return;
    this.running = running;
    this.start.disabled = running;
    this.abort.disabled = !running;
    this.tolerance.disabled = running;
    for (const input of this.boxes) input.disabled = running || this.uncalibrated(input);
    if (this.options.onRunning) this.options.onRunning(running);
  }

  uncalibrated(input) {
    const entry = this.records.find((c) => c.camera === Number(input.value)) || {};
    return entry.status !== CALIBRATION_STATUS.CALIBRATED;
  }

  async begin() {
    message(this.error, '');
    const camera = this.boxes.filter((b) => b.checked).map((b) => Number(b.value));
    if (camera.length === 0) return message(this.error, 'Choose at least one calibrated sensor.');
    const tolerance = Number(this.tolerance.value);
    if (!(tolerance > 0 && tolerance <= 10)) return message(this.error, 'The tolerance is a number of degrees above 0 and at most 10.');
    try {
      await aimcalNewer('startCalibrationCheck', { camera, tolerance });
    } catch (error) {
      return message(this.error, `Not started: ${errorText(error)}`);
    }
    this.status(`Calibration check of sensor${camera.length > 1 ? 's' : ''} ${camera.join(', ')} started.`);
    this.setRunning(true);
    await this.poll();
  }

  async stop() {
    message(this.error, '');
    try {
      await aimcalNewer('abortCalibrationCheck');
    } catch (error) {
      return message(this.error, `Not aborted: ${errorText(error)}`);
    }
    this.state.textContent = 'Abort requested: the check stops after the sensor it is on…';
    this.status('Abort of the check requested.');
  }

  async poll() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    let answer;
    try {
      answer = await aimcalNewer('getCalibrationCheckState');
    } catch (error) {
      message(this.error, errorText(error));
    }
    if (this.disposed) return;
    if (answer) this.show(answer);
    const running = answer ? Boolean(answer.state) : this.running;
    this.setRunning(Boolean(running));
    if (running) this.timer = setTimeout(() => this.poll(), POLL_MS);
  }

  show({ state, check }) {
    if (!check) {
      this.state.textContent = 'No check has run since the camera started.';
      this.state.dataset.status = 'none';
      this.table.hidden = true;
      return;
    }
    const ended = !state && check.status === 'running' ? 'The check ended.' : STATUSES[check.status] || `Check: ${check.status}`;
    let text = `${ended} Tolerance ${check.tolerance}°, ${check.checked} of ${check.cameras.length} sensor${check.cameras.length === 1 ? '' : 's'} done.`;
    if (check.status === 'failed') {
      const { what, todo } = runErrorText(check.error);
      text += ` ${what} ${todo.replace('start again', 'check again')}`;
    }
    if (this.state.dataset.status === 'running' && check.status !== 'running') this.status(ended);
    this.state.textContent = text;
    this.state.dataset.status = check.status;
    this.results.replaceChildren(...check.cameras.map((entry) => this.row(entry)));
    this.table.hidden = false;
  }

  row(entry) {
    const measured = typeof entry.offset === 'number';
    const cells = measured
      ? [fine(entry.panOffset), fine(entry.tiltOffset), fine(entry.offset)]
      : ['–', '–', '–'];
    return h('tr', { 'data-sensor': entry.camera, 'data-verdict': entry.verdict, 'data-offset': measured ? entry.offset : '' },
      h('th', { scope: 'row' }, `Sensor ${entry.camera}`),
      h('td', { class: `verdict ${entry.verdict.replaceAll(' ', '-')}` }, VERDICTS[entry.verdict] || entry.verdict),
      cells.map((c) => h('td', {}, c)),
      h('td', {}, typeof entry.inliers === 'number' ? String(entry.inliers) : '–'));
  }

  status(text) {
    if (this.options.status) this.options.status(text);
  }

  dispose() {
    this.disposed = true;
    if (this.timer) clearTimeout(this.timer);
  }
}
