// Automatic calibration from the page, on a scene whose PTZ camera moves fast and takes small
// snapshots: a run of two sensors followed to its end on the event stream, an abort while a run
// of all four goes, a run that ends in an error, and a run followed without the stream.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { cameraUp, browserFor, screenshot, box, sourceDir } from './harness.mjs';

let camera;
let browser;
let page;

before(async () => {
  camera = await cameraUp({ scene: path.join(sourceDir, 'tests/auto/fast.scene') });
  browser = await browserFor(camera);
  page = browser.page;
});

after(async () => {
  if (browser) await browser.close();
  if (camera) await camera.down();
});

beforeEach(async () => {
  await camera.ctl('faults-clear');
  await page.unrouteAll();
});

// Opens the automatic view with SENSORS chosen and starts a run.
async function start(sensors) {
  await page.goto('about:blank');
  await page.goto(`${camera.pageUrl}#/auto`);
  await page.locator('.run-state[data-state="idle"]').waitFor();
  for (const sensor of [1, 2, 3, 4]) await page.getByLabel(`Sensor ${sensor}`, { exact: true }).setChecked(sensors.includes(sensor));
  await page.getByRole('button', { name: 'Start automatic calibration' }).click();
}

async function resultOf(sensor) {
  return page.locator(`.result-list li[data-sensor="${sensor}"]`).textContent();
}

test('a run of sensors 1 and 2 fills the progress bar and shows both found', async () => {
  await start([1, 2]);
  await page.locator('.run-state[data-state="finished"]').waitFor({ timeout: 60000 });
  const track = await box(page.locator('.progress'));
  // The bar's width eases to its value.
  await page.waitForFunction(() => {
    const bar = document.querySelector('.progress .bar').getBoundingClientRect();
    const track = document.querySelector('.progress').getBoundingClientRect();
    return Math.abs(bar.width - (track.width - 2)) < 1;
  });
  const bar = await box(page.locator('.progress .bar'));
  assert.ok(Math.abs(bar.x + bar.width - (track.x + track.width - 1)) < 1, 'the bar reaches the end');
  assert.equal(await page.locator('.progress-text').textContent(), '100 % of the positions visited');
  for (const sensor of [1, 2]) {
    assert.match(await resultOf(sensor), /^Sensor \d: Calibrated \(automatic\) — best score (\d+)\./);
    const score = Number((await resultOf(sensor)).match(/best score (\d+)/)[1]);
    assert.ok(score >= 80, `sensor ${sensor} found with ${score}`);
  }
  assert.equal(await page.locator('.result-list li').count(), 2);
  for (const sensor of [1, 2]) assert.match(await page.locator(`.scores li[data-sensor="${sensor}"]`).textContent(), /^Sensor \d: best score \d+ — search ended \(80 reached\)$/);
  await screenshot(page, 'auto-finished');
  const status = await camera.api('getCalibrationStatus');
  assert.deepEqual(status.data.cameras.slice(0, 2).map((c) => [c.status, c.type]), [[2, 1], [2, 1]]);

  // Sensor 2 is wider than the PTZ camera: its check draws the PTZ camera's view on the
  // sensor's image, around the centre, as large as the fields of view make it.
  await page.getByRole('link', { name: 'Check it' }).nth(1).click();
  await page.locator('.picture[data-source="ptz"][data-settled="true"]').waitFor();
  await page.waitForFunction(() => document.body.dataset.busy === '0');
  const info = await (await fetch(`${camera.env.SIMCAM_CAMERA_URL}/info`, { headers: { Authorization: camera.authorization } })).json();
  const ptz = await camera.ctlJson('position');
  const stored = (await page.locator('.centre-text').textContent()).match(/pan (-?[\d.]+)°, tilt (-?[\d.]+)°/);
  assert.ok(Math.abs(ptz.pan - Number(stored[1])) < 0.01 && Math.abs(ptz.tilt - Number(stored[2])) < 0.01, 'the PTZ camera at the stored centre');
  const s = await box(page.locator('.picture[data-source="2"] img'));
  const rad = Math.PI / 180;
  const sensor = info.sensors[1];
  const halfWidth = (Math.tan((info.ptz.hfov / 2) * rad) / Math.tan((sensor.hfov / 2) * rad)) * s.width / 2;
  const halfHeight = (Math.tan((info.ptz.vfov / 2) * rad) / Math.tan((sensor.vfov / 2) * rad)) * s.height / 2;
  const outline = await box(page.locator('.picture[data-source="2"] rect.outline.ptz'));
  assert.ok(Math.abs(outline.x - (s.x + s.width / 2 - halfWidth)) <= 3, 'left edge');
  assert.ok(Math.abs(outline.width - 2 * halfWidth) <= 3, 'width');
  assert.ok(Math.abs(outline.y - (s.y + s.height / 2 - halfHeight)) <= 3, 'top edge');
  assert.ok(Math.abs(outline.height - 2 * halfHeight) <= 3, 'height');
  await screenshot(page, 'check-wide');
});

test('calibrated sensors are left unticked, and a run is said to replace the ones ticked', async () => {
  // Sensors 1 and 2 are calibrated by the run before; the scores' meaning and the last run's
  // time are said before a run.
  await page.goto('about:blank');
  await page.goto(`${camera.pageUrl}#/auto`);
  await page.locator('.run-state[data-state="idle"]').waitFor();
  const ticked = [];
  for (const sensor of [1, 2, 3, 4]) ticked.push(await page.getByLabel(`Sensor ${sensor}`, { exact: true }).isChecked());
  assert.deepEqual(ticked, [false, false, true, true]);
  const note = page.locator('.replace-note');
  assert.equal(await note.textContent(), 'Not ticked, as calibrated already: sensors 1, 2. Tick one to calibrate it again.');
  await page.getByLabel('Sensor 2', { exact: true }).check();
  assert.equal(
    await note.textContent(),
    'This run replaces the calibration of sensor 2 (calibrated (automatic)) if it finds it; a sensor it does not find keeps its calibration. ' +
      'Not ticked, as calibrated already: sensor 1. Tick one to calibrate it again.',
  );
  assert.match(await page.locator('.score-help').textContent(), /gets that match's centre stored, whatever its score: it is then calibrated\. A score of 80 only ends the search for that sensor early\./);
  assert.match(await page.locator('.duration-text').textContent(), /^The last run seen here \(2 sensors\) took \d+ s;/);
});

test('a run of all four started elsewhere is followed, and an abort while it goes ends it', async () => {
  // Each move held back half a second, so that the run is still going when the abort comes.
  await camera.ctl('fault', 'ptz-agent.AbsoluteMove', 'delay:500');
  assert.deepEqual((await camera.api('startAutoCalibration', { camera: [1, 2, 3, 4] })).data, {});
  await page.goto('about:blank');
  await page.goto(`${camera.pageUrl}#/auto`);
  await page.getByText('Running (started before this page was opened)…').waitFor();
  await page.waitForFunction(() => Number(document.querySelector('.progress-text').dataset.progress) > 0);
  assert.equal(await page.locator('.scores li').count(), 4);
  await page.getByRole('button', { name: 'Abort' }).click();
  await page.locator('.run-state[data-state="aborted"]').waitFor({ timeout: 30000 });
  assert.equal(await page.locator('.run-state').textContent(), 'The automatic calibration was aborted.');
  assert.ok(Number(await page.locator('.progress-text').getAttribute('data-progress')) < 100, 'the bar where the run got to');
  assert.equal(await page.locator('.result-list li').count(), 4);
  assert.deepEqual((await camera.api('getAutoCalibrationState')).data, { state: 0 });
  assert.equal(await page.getByRole('button', { name: 'Start automatic calibration' }).isDisabled(), false);
});

test('a run that ends in an error says which and what to do', async () => {
  await camera.ctl('fault', 'ptz-agent.PtzReady', 'never-ready');
  await start([1]);
  const error = page.locator('.run-error');
  await error.waitFor({ timeout: 30000 });
  assert.equal(
    await error.textContent(),
    'The run ended in an error. The PTZ camera was not ready, or did not stand still after a move (error code 17). ' +
      'Check that the PTZ camera is connected and nothing else steers it, then start again.',
  );
  assert.ok(await error.isVisible());
  // The failed run gives sensor 1 back the calibration an earlier test's run stored.
  assert.match(await resultOf(1), /^Sensor 1: Calibrated \(automatic\) — best score 0\./);
  await screenshot(page, 'auto-error');
});

test('without the event stream the page follows the run by its state', async () => {
  await page.route('**/camera/events', (route) => route.abort('connectionfailed'));
  await start([1]);
  await page.getByText(/^The live progress stream dropped/).waitFor();
  await page.locator('.run-state[data-state="ended"]').waitFor({ timeout: 60000 });
  assert.match(await resultOf(1), /^Sensor 1: Calibrated \(automatic\)/);
  assert.equal(browser.pageErrors.length, 0, browser.pageErrors.join('\n'));
});
