// The overview: each sensor's calibration status with what can be done about it, the view mode
// and the way to the automatic calibration.
import { aimcal, viewpick, statusText, errorText, checkRunning, ApiError, CALIBRATION_STATUS, CALIBRATION_TYPE, AUTO_STATE } from './api.js';
import * as camera from './camera.js';
import { h, clear, message } from './dom.js';
import { Picture } from './picture.js';
import { store as storeManual } from './manual.js';

export const name = 'overview';

const VIEW_MODES = [
  { value: 'single', label: 'Single sensor', short: 'single' },
  { value: 'quad', label: 'Quad (all four sensors)', short: 'quad' },
];

// Why quad view is not offered, from the sensors' mounting rotations, or ''.
export function rotationReason(info) {
  const rotated = (info.sensors || []).filter((s) => Number(s.rotation) % 360 !== 0);
  if (rotated.length === 0) return '';
  const names = rotated.map((s) => `Sensor ${s.sensor}`);
  const list = names.length === 1 ? names[0] : `${names.slice(0, -1).join(', ')} and ${names.at(-1)}`;
  const angles = rotated.map((s) => `${s.rotation}°`).join(', ');
  return `${list} ${rotated.length === 1 ? 'is' : 'are'} mounted rotated (${angles}): quad view is not possible`;
}

export function render(main, _parameters, { status, navigate }) {
  const pictures = [];
  let disposed = false;

  const notice = h('div', { class: 'notice', hidden: true });
  const cards = [1, 2, 3, 4].map((sensor) => sensorCard(sensor));
  const modeSection = viewModeSection();
  const autoState = h('p', { class: 'auto-state' }, 'Reading the automatic calibration\'s state…');
  clear(
    main,
    h('h2', {}, 'Sensors'),
    notice,
    h('div', { class: 'sensor-grid' }, cards.map((c) => c.element)),
    h(
      'div',
      { class: 'side-by-side' },
      modeSection.element,
      h(
        'section',
        { class: 'panel', 'aria-labelledby': 'auto-heading' },
        h('h2', { id: 'auto-heading' }, 'Automatic calibration'),
        h('p', {}, 'The PTZ camera walks over the scene and finds the chosen sensors by their images.'),
        autoState,
        h('a', { class: 'button primary', href: '#/auto' }, 'Automatic calibration…'),
      ),
    ),
  );

  function sensorCard(sensor) {
    const statusLine = h('p', { class: 'sensor-status', 'data-sensor': sensor }, '…');
    const error = h('p', { class: 'message', hidden: true, role: 'alert' });
    const start = h('button', { type: 'button', class: 'primary', disabled: true }, 'Calibrate manually');
    const skip = h('button', { type: 'button', disabled: true }, 'Skip');
    const abort = h('button', { type: 'button', disabled: true }, 'Abort');
    const check = h('button', { type: 'button', disabled: true }, 'Check');
    const thumbnail = h('div', { class: 'thumbnail' });
    const element = h(
      'section',
      { class: 'card sensor', 'aria-labelledby': `sensor-${sensor}-heading`, 'data-sensor': sensor },
      h('h3', { id: `sensor-${sensor}-heading` }, `Sensor ${sensor}`),
      thumbnail,
      statusLine,
      h('div', { class: 'actions' }, start, skip, abort, check),
      error,
    );
    start.addEventListener('click', () => navigate(`#/manual/${sensor}`));
    check.addEventListener('click', () => navigate(`#/check/${sensor}`));
    skip.addEventListener('click', () =>
      act(error, `Sensor ${sensor} skipped.`, () => aimcal('skipManualCalibration', { camera: sensor })),
    );
    abort.addEventListener('click', () =>
      act(error, `Sensor ${sensor}'s calibration aborted.`, () =>
        card.automatic ? aimcal('abortAutoCalibration') : abortManual(sensor),
      ),
    );
    const card = { sensor, element, statusLine, error, start, skip, abort, check, thumbnail, automatic: false };
    return card;
  }

  // Ends SENSOR's manual calibration, and the page's record of its points.
  async function abortManual(sensor) {
    await aimcal('abortManualCalibration');
    storeManual(sensor, null);
  }

  // Runs a calibration call for a card's button; its error goes under the buttons.
  async function act(errorLine, done, call) {
    message(errorLine, '');
    try {
      await call();
      status(done);
    } catch (error) {
      message(errorLine, errorText(error));
    }
    await loadStatus();
  }

  async function loadStatus() {
    let cameras;
    let autoRunning = false;
    try {
      const [statusData, autoData] = await Promise.all([
        aimcal('getCalibrationStatus'),
        aimcal('getAutoCalibrationState'),
      ]);
      cameras = statusData.cameras || [];
      autoRunning = autoData.state === AUTO_STATE.RUNNING || autoData.state === AUTO_STATE.ABORTING;
      // A calibration check holds the same state word, and the same controls wait for it.
      const checking = autoRunning && (await checkRunning());
      if (checking) autoState.textContent = 'A calibration check is running: calibrations wait until it ends.';
      else autoState.textContent = autoRunning ? 'An automatic calibration is running.' : 'No automatic calibration is running.';
    } catch (error) {
      for (const card of cards) card.statusLine.textContent = 'Status unknown';
      message(cards[0].error, errorText(error));
      return;
    }
    if (disposed) return;
    let inProgress = null;
    for (const card of cards) {
      const entry = cameras.find((c) => c.camera === card.sensor) || { status: -1, type: 0 };
      const running = entry.status === CALIBRATION_STATUS.IN_PROGRESS;
      card.automatic = running && (entry.type === CALIBRATION_TYPE.AUTOMATIC || autoRunning);
      card.statusLine.textContent = statusText(entry.status, entry.type);
      card.statusLine.dataset.status = String(entry.status);
      card.element.dataset.status = String(entry.status);
      card.start.textContent = running && !card.automatic ? 'Continue' : 'Calibrate manually';
      card.start.disabled = autoRunning || (running && card.automatic);
      card.skip.disabled = running || autoRunning;
      card.abort.disabled = !running;
      card.check.disabled = entry.status !== CALIBRATION_STATUS.CALIBRATED || autoRunning;
      if (running && !card.automatic) inProgress = card;
    }
    if (inProgress) {
      const sensor = inProgress.sensor;
      clear(
        notice,
        h('p', {}, `A manual calibration of sensor ${sensor} is in progress. Continue it, or abort it to start over.`),
        h('div', { class: 'actions' },
          h('button', { type: 'button', class: 'primary', onclick: () => navigate(`#/manual/${sensor}`) }, `Continue sensor ${sensor}`),
          h('button', { type: 'button', onclick: () => act(inProgress.error, `Sensor ${sensor}'s calibration aborted.`, () => abortManual(sensor)) }, 'Abort it'),
        ),
      );
      notice.hidden = false;
    } else {
      notice.hidden = true;
    }
    const calibrated = cameras.filter((c) => c.status === CALIBRATION_STATUS.CALIBRATED).length;
    status(`${calibrated} of ${cards.length} sensors calibrated.`);
  }

  async function loadThumbnails() {
    let info;
    try {
      info = await camera.info();
    } catch (error) {
      return;
    }
    await Promise.all(
      cards.map(async (card) => {
        const sensor = camera.sensorInfo(info, card.sensor);
        if (!sensor || disposed) return;
        const picture = new Picture(`Sensor ${card.sensor}'s image`, card.sensor, camera.displaySize(sensor, 320));
        pictures.push(picture);
        card.thumbnail.replaceChildren(picture.element);
        try {
          await picture.refresh();
        } catch (error) {
          card.thumbnail.replaceChildren(h('p', { class: 'message error' }, errorText(error)));
        }
      }),
    );
  }

  function viewModeSection() {
    const error = h('p', { class: 'message', hidden: true, role: 'alert' });
    const reason = h('p', { class: 'reason', hidden: true });
    const current = h('p', { class: 'current-mode' }, 'Reading the view mode…');
    const inputs = {};
    const choices = VIEW_MODES.map(({ value, label }) => {
      const input = h('input', { type: 'radio', name: 'view-mode', value, id: `mode-${value}`, disabled: true });
      inputs[value] = input;
      input.addEventListener('change', () => {
        if (input.checked) setMode(value);
      });
      return h('label', { class: 'choice', for: `mode-${value}` }, input, h('span', {}, label));
    });
    const element = h(
      'section',
      { class: 'panel view-mode', 'aria-labelledby': 'mode-heading' },
      h('h2', { id: 'mode-heading' }, 'View mode'),
      current,
      h('fieldset', {}, h('legend', {}, 'Show'), choices),
      reason,
      error,
    );

    async function load(fresh) {
      try {
        const [modeInfo, info] = await Promise.all([viewpick('getViewModeInfo'), camera.info(fresh)]);
        const offered = modeInfo.viewModes || [];
        current.textContent = `Now: ${labelOf(modeInfo.current)} view.`;
        current.dataset.mode = modeInfo.current;
        for (const { value } of VIEW_MODES) {
          inputs[value].checked = value === modeInfo.current;
          inputs[value].disabled = !offered.includes(value);
        }
        const why = offered.includes('quad') ? '' : rotationReason(info) || 'The camera does not offer quad view now';
        reason.textContent = why ? `${why}.` : '';
        reason.hidden = !why;
        inputs.quad.setAttribute('aria-describedby', why ? 'mode-reason' : '');
        reason.id = 'mode-reason';
        return why;
      } catch (e) {
        message(error, errorText(e));
        return '';
      }
    }

    async function setMode(value) {
      message(error, '');
      for (const input of Object.values(inputs)) input.disabled = true;
      try {
        await viewpick('setViewMode', { value });
        status(`View mode set to ${labelOf(value)} view.`);
        await load(false);
      } catch (e) {
        const why = await load(true);
        if (e instanceof ApiError)
          message(error, `The camera refused ${labelOf(value)} view: ${e.message.replace(/\.$/, '')} (error ${e.code}).${why ? ` ${why}.` : ''}`);
        else message(error, errorText(e));
      }
    }

    return { element, load };
  }

  function labelOf(mode) {
    const known = VIEW_MODES.find((m) => m.value === mode);
    return known ? known.short : `"${mode}"`;
  }

  loadStatus();
  modeSection.load(false);
  loadThumbnails();

  return {
    dispose() {
      disposed = true;
      for (const picture of pictures) picture.dispose();
    },
  };
}
