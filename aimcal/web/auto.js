// Automatic calibration: choose the sensors, start, follow the run on the event stream (or by
// polling its state while the stream is down), abort, and the results at the end.
import { aimcal, errorText, runErrorText, statusText, AUTO_STATE, CALIBRATION_STATUS } from './api.js';
import * as camera from './camera.js';
import { h, clear, message } from './dom.js';

export const name = 'auto';

const FOUND_SCORE = 80;
const POLL_MS = 2000;

export function render(main, _parameters, { status }) {
  let disposed = false;
  let pollTimer = null;
  let streamUp = false;
  // The run this page follows: null, or {sensors, scores, progress, state, aborting, failed}
  let run = null;

  const checks = [1, 2, 3, 4].map((sensor) =>
    h('input', { type: 'checkbox', id: `auto-sensor-${sensor}`, value: sensor, checked: true }),
  );
  const start = h('button', { type: 'button', class: 'primary start' }, 'Start automatic calibration');
  const abort = h('button', { type: 'button', class: 'abort', disabled: true }, 'Abort');
  const actionError = h('p', { class: 'message', hidden: true, role: 'alert' });
  const stateText = h('p', { class: 'run-state' }, 'Reading the state…');
  const bar = h('div', { class: 'bar' });
  const progress = h('div', { class: 'progress', role: 'progressbar', 'aria-label': 'Progress', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': 0 }, bar);
  const progressText = h('p', { class: 'progress-text' }, '');
  const scoreList = h('ul', { class: 'scores' });
  const streamNote = h('p', { class: 'message', hidden: true });
  const results = h('section', { class: 'panel results', hidden: true, 'aria-label': 'Results' });

  clear(
    main,
    h('h2', {}, 'Automatic calibration'),
    h('div', { class: 'side-by-side' },
      h('section', { class: 'panel', 'aria-label': 'Start' },
        h('p', {}, 'The PTZ camera visits 18 positions and compares its view with each chosen sensor\'s image. A sensor is found at a score of 80. It takes a few minutes; keep the scene in front of the camera still.'),
        h('fieldset', {}, h('legend', {}, 'Sensors to calibrate'),
          checks.map((input, i) => h('label', { class: 'choice', for: input.id }, input, h('span', {}, `Sensor ${i + 1}`)))),
        h('div', { class: 'actions' }, start, abort),
        actionError),
      h('section', { class: 'panel', 'aria-label': 'Progress' },
        stateText, progress, progressText, scoreList, streamNote),
    ),
    results,
  );

  function chosen() {
    return checks.filter((c) => c.checked).map((c) => Number(c.value));
  }

  function setRunning(running) {
    start.disabled = running;
    abort.disabled = !running;
    for (const c of checks) c.disabled = running;
  }

  function showProgress(percent) {
    const value = Math.max(0, Math.min(100, Math.round(percent)));
    bar.style.width = `${value}%`;
    progress.setAttribute('aria-valuenow', value);
    progressText.textContent = `${value} % of the positions visited`;
    progressText.dataset.progress = String(value);
  }

  function showScores() {
    if (!run) return scoreList.replaceChildren();
    scoreList.replaceChildren(
      ...run.sensors.map((sensor) => {
        const score = run.scores[sensor - 1];
        const found = score >= FOUND_SCORE;
        return h('li', { 'data-sensor': sensor, 'data-score': score, class: found ? 'found' : '' },
          `Sensor ${sensor}: best score ${score}${found ? ' — found' : ''}`);
      }),
    );
  }

  function follow(sensors) {
    run = { sensors, scores: [0, 0, 0, 0], progress: 0, aborting: false, failed: false };
    results.hidden = true;
    setRunning(true);
    showProgress(0);
    showScores();
    stateText.textContent = 'Running…';
    stateText.dataset.state = 'running';
  }

  // One AutoCalibration event.
  function onEvent(name, event) {
    if (name !== 'AutoCalibration' || disposed) return;
    const values = event.values || {};
    const state = String(values.state || '');
    const sources = String(values.sources || '').split(',').map(Number).filter((n) => n >= 1 && n <= 4);
    if (state === 'STARTED' && (!run || run.ended)) follow(sources.length ? sources : chosen());
    if (!run || run.ended) return;
    // A run this page did not start names its sensors in its events.
    if (sources.length) run.sensors = [...new Set(sources)].sort();
    for (let i = 0; i < 4; i++) {
      const key = `sensor${i}`;
      if (values[key] !== undefined) run.scores[i] = Number(values[key]);
    }
    // An aborted run's last event says 100: the bar keeps where the run got to.
    if (values.progress !== undefined && !(state === 'STOPPED' && run.aborting)) showProgress(Number(values.progress));
    showScores();
    if (state === 'STOPPED') finish(null);
    else if (state === 'ERROR') finish(Number(values.errorCode));
    else if (!run.aborting) stateText.textContent = 'Running…';
  }

  async function finish(errorCode, polled = false) {
    if (!run || run.ended) return;
    run.ended = true;
    stopPolling();
    setRunning(false);
    if (errorCode === null && !run.failed && !run.aborting) showProgress(100);
    let cameras = [];
    try {
      cameras = (await aimcal('getCalibrationStatus')).cameras || [];
    } catch (error) {
      message(actionError, errorText(error));
    }
    if (disposed) return;
    const entries = run.sensors.map((sensor) => {
      const entry = cameras.find((c) => c.camera === sensor) || { status: -1 };
      const score = run.scores[sensor - 1];
      const found = entry.status === CALIBRATION_STATUS.CALIBRATED;
      return h('li', { 'data-sensor': sensor, 'data-status': entry.status },
        h('strong', {}, `Sensor ${sensor}: ${statusText(entry.status, entry.type)}`),
        ` — best score ${score}. `,
        found
          ? h('a', { href: `#/check/${sensor}` }, 'Check it')
          : h('span', {}, 'Not found: ', h('a', { href: `#/manual/${sensor}` }, 'calibrate it manually'), ' or start again.'));
    });
    const parts = [h('h3', {}, 'Result')];
    if (errorCode !== null || run.failed) {
      const { what, todo } = runErrorText(errorCode === null ? 'unknown' : errorCode);
      stateText.textContent = 'The automatic calibration failed.';
      stateText.dataset.state = 'error';
      parts.push(h('p', { class: 'message error run-error', role: 'alert' }, `The run ended in an error. ${what} ${todo}`));
    } else if (run.aborting) {
      stateText.textContent = 'The automatic calibration was aborted.';
      stateText.dataset.state = 'aborted';
      parts.push(h('p', { class: 'notice' }, 'Aborted: sensors found before the abort keep their centre.'));
    } else if (polled) {
      stateText.textContent = 'The automatic calibration ended.';
      stateText.dataset.state = 'ended';
      parts.push(h('p', { class: 'notice' }, 'The live progress was lost during the run, so its last state is not known: the sensors\' statuses below say what it found.'));
    } else {
      stateText.textContent = 'The automatic calibration finished.';
      stateText.dataset.state = 'finished';
    }
    parts.push(h('ul', { class: 'result-list' }, entries));
    clear(results, ...parts);
    results.hidden = false;
    status(stateText.textContent);
  }

  start.addEventListener('click', async () => {
    message(actionError, '');
    const sensors = chosen();
    if (sensors.length === 0) return message(actionError, 'Choose at least one sensor.');
    try {
      await aimcal('startAutoCalibration', { camera: sensors });
    } catch (error) {
      return message(actionError, `Not started: ${errorText(error)}`);
    }
    follow(sensors);
    status(`Automatic calibration of sensor${sensors.length > 1 ? 's' : ''} ${sensors.join(', ')} started.`);
    if (!streamUp) startPolling();
  });

  abort.addEventListener('click', async () => {
    message(actionError, '');
    try {
      await aimcal('abortAutoCalibration');
    } catch (error) {
      return message(actionError, `Not aborted: ${errorText(error)}`);
    }
    if (run) run.aborting = true;
    stateText.textContent = 'Abort requested: the run stops after the current position…';
    stateText.dataset.state = 'aborting';
    status('Abort requested.');
    if (!streamUp) startPolling();
  });

  // Without the stream, the run's state word alone says when it ends.
  async function poll() {
    pollTimer = null;
    try {
      const { state } = await aimcal('getAutoCalibrationState');
      if (disposed) return;
      if (state === AUTO_STATE.FAILED && run) run.failed = true;
      if (state === AUTO_STATE.IDLE && run && !run.ended) {
        await finish(null, true);
        return;
      }
      if ((state === AUTO_STATE.RUNNING || state === AUTO_STATE.ABORTING) && (!run || run.ended)) follow(chosen());
    } catch {
      /* the banner says it; keep looking */
    }
    if (!disposed && !streamUp) pollTimer = setTimeout(poll, POLL_MS);
  }

  function startPolling() {
    if (!pollTimer) pollTimer = setTimeout(poll, POLL_MS);
  }

  function stopPolling() {
    if (pollTimer) clearTimeout(pollTimer);
    pollTimer = null;
  }

  const closeStream = camera.events(onEvent, (state) => {
    if (disposed) return;
    if (state === 'open') {
      streamUp = true;
      stopPolling();
      message(streamNote, '');
    } else {
      streamUp = false;
      message(streamNote, 'The live progress stream dropped: the page checks the run\'s state every 2 seconds until it comes back.', 'note');
      startPolling();
    }
  });

  (async () => {
    try {
      const { state } = await aimcal('getAutoCalibrationState');
      if (disposed) return;
      if (state === AUTO_STATE.RUNNING || state === AUTO_STATE.ABORTING) {
        follow(chosen());
        if (state === AUTO_STATE.ABORTING) run.aborting = true;
        stateText.textContent = state === AUTO_STATE.ABORTING ? 'Abort requested…' : 'Running (started before this page was opened)…';
      } else {
        stateText.textContent = 'No automatic calibration is running.';
        stateText.dataset.state = 'idle';
        setRunning(false);
      }
    } catch (error) {
      stateText.textContent = 'The state could not be read.';
      message(actionError, errorText(error));
    }
  })();

  return {
    dispose() {
      disposed = true;
      stopPolling();
      closeStream();
    },
  };
}
