// Automatic calibration: choose the sensors, start, follow the run on the event stream (or by
// polling its state while the stream is down), abort, and the results at the end.
import { aimcal, errorText, runErrorText, statusText, checkRunning, AUTO_STATE, CALIBRATION_STATUS } from './api.js';
import * as camera from './camera.js';
import { h, clear, message, duration } from './dom.js';

export const name = 'auto';

// The score at which the service ends its search for a sensor.
const DONE_SCORE = 80;
const POLL_MS = 2000;
// Where the page keeps how long the last finished run on this camera took.
const LAST_RUN_KEY = 'aimcal.auto.lastRun';

export function render(main, _parameters, { status }) {
  let disposed = false;
  let pollTimer = null;
  let streamUp = false;
  // The run this page follows: null, or {sensors, scores, progress, state, aborting, failed}
  let run = null;

  const checks = [1, 2, 3, 4].map((sensor) =>
    h('input', { type: 'checkbox', id: `auto-sensor-${sensor}`, value: sensor }),
  );
  // Each sensor's calibration record as last read: {status, type}.
  let records = [];
  const replaceNote = h('p', { class: 'message replace-note', hidden: true });
  const durationText = h('p', { class: 'duration-text' }, lastRunText());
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
        h('p', {}, 'The PTZ camera visits 18 positions and compares its view with each chosen sensor\'s image; keep the scene in front of the camera still meanwhile.'),
        h('p', { class: 'score-help' }, 'A sensor\'s score (0 to 100) says how well the best match of its image so far fits. A sensor the run finds a match for gets that match\'s centre stored, whatever its score: it is then calibrated. A score of 80 only ends the search for that sensor early. Check each calibrated sensor afterwards.'),
        durationText,
        h('fieldset', {}, h('legend', {}, 'Sensors to calibrate'),
          checks.map((input, i) => h('label', { class: 'choice', for: input.id }, input, h('span', {}, `Sensor ${i + 1}`)))),
        replaceNote,
        h('div', { class: 'actions' }, start, abort),
        actionError),
      h('section', { class: 'panel', 'aria-label': 'Progress' },
        stateText, progress, progressText, scoreList, streamNote),
    ),
    results,
  );

  // What the last finished run on this camera took, as far as this browser saw it.
  function lastRunText() {
    let last = null;
    try {
      last = JSON.parse(localStorage.getItem(LAST_RUN_KEY));
    } catch {
      last = null;
    }
    if (last && last.seconds > 0)
      return `The last run seen here (${last.sensors} sensor${last.sensors === 1 ? '' : 's'}) took ${duration(last.seconds)}; the page shows the time left while a run goes.`;
    return 'How long a run takes depends on how fast the PTZ camera moves; the page shows the time left while it goes.';
  }

  // Ticks the sensors that are not calibrated (nor skipped), from RECORDS, and says which
  // calibrated ones a run would replace.
  function tickUncalibrated(cameras) {
    records = [1, 2, 3, 4].map((sensor) => cameras.find((c) => c.camera === sensor) || { status: -1, type: 0 });
    for (const [i, c] of checks.entries())
      c.checked = records[i].status !== CALIBRATION_STATUS.CALIBRATED && records[i].status !== CALIBRATION_STATUS.SKIPPED;
    updateReplaceNote();
  }

  function updateReplaceNote() {
    const replaced = checks.filter((c, i) => c.checked && records[i] && records[i].status === CALIBRATION_STATUS.CALIBRATED);
    const kept = checks.filter((c, i) => !c.checked && records[i] && records[i].status === CALIBRATION_STATUS.CALIBRATED);
    const parts = [];
    if (replaced.length) {
      const list = replaced.map((c) => `sensor ${c.value} (${statusText(records[c.value - 1].status, records[c.value - 1].type).toLowerCase()})`).join(', ');
      parts.push(`This run replaces the calibration of ${list} if it finds ${replaced.length === 1 ? 'it' : 'them'}; a sensor it does not find keeps its calibration.`);
    }
    if (kept.length) parts.push(`Not ticked, as calibrated already: sensor${kept.length === 1 ? '' : 's'} ${kept.map((c) => c.value).join(', ')}. Tick one to calibrate it again.`);
    message(replaceNote, parts.join(' '), replaced.length ? 'warning' : 'note');
  }
  for (const c of checks) c.addEventListener('change', updateReplaceNote);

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
    progressText.textContent = `${value} % of the positions visited${timeText(value)}`;
    progressText.dataset.progress = String(value);
  }

  // The time the run has taken and, from its pace so far, about how long it still takes.
  function timeText(percent) {
    if (!run || !run.startedAt || run.ended) return '';
    const seconds = (Date.now() - run.startedAt) / 1000;
    if (percent < 5 || percent >= 100) return ` (${duration(seconds)} so far)`;
    return ` (${duration(seconds)} so far, about ${duration((seconds * (100 - percent)) / percent)} left)`;
  }

  function showScores() {
    if (!run) return scoreList.replaceChildren();
    scoreList.replaceChildren(
      ...run.sensors.map((sensor) => {
        const score = run.scores[sensor - 1];
        const done = score >= DONE_SCORE;
        return h('li', { 'data-sensor': sensor, 'data-score': score, class: done ? 'done' : '' },
          `Sensor ${sensor}: best score ${score}${done ? ` — search ended (${DONE_SCORE} reached)` : ''}`);
      }),
    );
  }

  function follow(sensors) {
    run = { sensors, scores: [0, 0, 0, 0], progress: 0, aborting: false, failed: false, startedAt: null };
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
    const seconds = run.startedAt ? (Date.now() - run.startedAt) / 1000 : 0;
    if (errorCode === null && !run.failed && !run.aborting && !polled && seconds > 0) {
      try {
        localStorage.setItem(LAST_RUN_KEY, JSON.stringify({ seconds: Math.round(seconds), sensors: run.sensors.length }));
      } catch {
        /* private mode: no estimate next time */
      }
    }
    durationText.textContent = lastRunText();
    const entries = run.sensors.map((sensor) => {
      const entry = cameras.find((c) => c.camera === sensor) || { status: -1 };
      const score = run.scores[sensor - 1];
      const calibrated = entry.status === CALIBRATION_STATUS.CALIBRATED;
      return h('li', { 'data-sensor': sensor, 'data-status': entry.status },
        h('strong', {}, `Sensor ${sensor}: ${statusText(entry.status, entry.type)}`),
        ` — best score ${score}. `,
        calibrated
          ? h('a', { href: `#/check/${sensor}` }, 'Check it')
          : h('span', {}, 'No centre stored: ', h('a', { href: `#/manual/${sensor}` }, 'calibrate it manually'), ' or start again.'));
    });
    if (cameras.length) tickUncalibrated(cameras);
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
    run.startedAt = Date.now();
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
      const [{ state }, { cameras }] = await Promise.all([aimcal('getAutoCalibrationState'), aimcal('getCalibrationStatus')]);
      if (disposed) return;
      tickUncalibrated(cameras || []);
      if ((state === AUTO_STATE.RUNNING || state === AUTO_STATE.ABORTING) && (await checkRunning())) {
        waitForCheck();
      } else if (state === AUTO_STATE.RUNNING || state === AUTO_STATE.ABORTING) {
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

  // A calibration check holds the calibration thread: a run can start once it has ended.
  async function waitForCheck() {
    setRunning(false);
    start.disabled = true;
    stateText.textContent = 'A calibration check is running: an automatic calibration can start once it ends.';
    stateText.dataset.state = 'checking';
    while (!disposed && (await checkRunning())) await new Promise((resolve) => setTimeout(resolve, POLL_MS));
    if (disposed) return;
    start.disabled = false;
    stateText.textContent = 'No automatic calibration is running.';
    stateText.dataset.state = 'idle';
  }

  return {
    dispose() {
      disposed = true;
      stopPolling();
      closeStream();
    },
  };
}
