// The overview: the login, the sensors' statuses and their buttons, a calibration left running,
// and the view mode refused while a sensor is mounted rotated.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';
import { cameraUp, browserFor, screenshot } from './harness.mjs';

let camera;
let browser;
let page;

before(async () => {
  camera = await cameraUp();
  browser = await browserFor(camera);
  page = browser.page;
});

after(async () => {
  if (browser) await browser.close();
  if (camera) await camera.down();
});

async function open(hash = '#/') {
  await page.goto('about:blank');
  await page.goto(`${camera.pageUrl}${hash}`);
  await page.waitForFunction(() => document.body.dataset.busy === '0');
}

function statusOf(sensor) {
  return page.locator(`.sensor[data-sensor="${sensor}"] .sensor-status`);
}

test('without a login the camera refuses the page, with it the overview shows each sensor', async () => {
  for (const [url, options] of [
    [camera.pageUrl, {}],
    [`${camera.pageUrl}app.js`, {}],
    [`${camera.pageUrl}aimcal.fcgi`, { method: 'POST', body: '{"apiVersion":"1.0","method":"getCalibrationStatus"}' }],
    [`${camera.env.SIMCAM_CAMERA_URL}/info`, {}],
  ])
    assert.equal((await fetch(url, options)).status, 401, url);
  const stranger = await browserFor(camera, { credentials: false });
  try {
    // Headless chromium gives up at the login prompt; the camera's answer was the 401.
    const statuses = [];
    stranger.page.on('response', (response) => statuses.push(response.status()));
    await stranger.page.goto(camera.pageUrl).catch((error) => assert.match(error.message, /ERR_INVALID_AUTH_CREDENTIALS/));
    assert.deepEqual(statuses, [401]);
    assert.equal(await stranger.page.locator('.sensor').count(), 0);
  } finally {
    await stranger.close();
  }

  await open();
  for (const sensor of [1, 2, 3, 4]) {
    assert.equal(await statusOf(sensor).textContent(), 'Not calibrated');
    assert.ok(await statusOf(sensor).isVisible());
    await page.locator(`.sensor[data-sensor="${sensor}"] .picture[data-loads="1"]`).waitFor();
  }
  assert.ok(await page.getByRole('button', { name: 'Check' }).first().isDisabled());
  assert.equal(await page.locator('.current-mode').textContent(), 'Now: single view.');
  await screenshot(page, 'overview');
  assert.equal(browser.pageErrors.length, 0, browser.pageErrors.join('\n'));
});

test('a skip shows at once, and a calibration left running offers to continue or abort it', async () => {
  await open();
  await page.locator('.sensor[data-sensor="4"]').getByRole('button', { name: 'Skip' }).click();
  await page.waitForFunction(() => document.body.dataset.busy === '0');
  assert.equal(await statusOf(4).textContent(), 'Skipped');

  // A calibration of sensor 2 started elsewhere (another browser, or before a reload).
  const started = await camera.api('startManualCalibration', { camera: 2, width: 1280, height: 960 });
  assert.deepEqual(started.data, {});
  await open();
  assert.equal(await statusOf(2).textContent(), 'In progress');
  const notice = page.locator('.notice');
  assert.equal(await notice.locator('p').textContent(), 'A manual calibration of sensor 2 is in progress. Continue it, or abort it to start over.');
  await page.getByRole('button', { name: 'Continue sensor 2' }).click();
  await page.getByText("Continuing sensor 2's calibration with 0 confirmed point(s).").waitFor();
  await page.getByRole('heading', { name: 'Manual calibration of sensor 2' }).waitFor();

  // Another sensor asked for meanwhile: the running one is named, with the ways on.
  await open('#/manual/1');
  await page.getByText("Sensor 2's manual calibration is in progress: only one sensor can be calibrated at a time.", { exact: false }).waitFor();
  await open();
  await page.getByRole('button', { name: 'Abort it' }).click();
  await page.waitForFunction(() => document.body.dataset.busy === '0');
  assert.equal(await statusOf(2).textContent(), 'Not calibrated');
  assert.ok(await notice.isHidden());
  assert.deepEqual((await camera.api('getCalibrationStatus')).data.cameras.map((c) => c.status), [0, 0, 0, 3]);
});

test('quad view is refused while a sensor is mounted rotated, with the reason in words', async () => {
  // Rotated before the page loads: quad is not offered, and the page says why.
  await camera.ctl('rotation', 1, 90);
  await open();
  const quad = page.getByLabel('Quad (all four sensors)');
  await page.locator('.current-mode[data-mode="single"]').waitFor();
  assert.ok(await quad.isDisabled());
  const reason = page.locator('.reason');
  assert.equal(await reason.textContent(), 'Sensor 2 is mounted rotated (90°): quad view is not possible.');
  assert.ok(await reason.isVisible());
  await screenshot(page, 'overview-rotated');

  // Rotated after the page loaded: the service's refusal, in words, where it was asked.
  await camera.ctl('rotation', 1, 0);
  await open();
  assert.ok(await quad.isEnabled());
  assert.ok(await reason.isHidden());
  await camera.ctl('rotation', 3, 270);
  await quad.check();
  const refusal = page.locator('.view-mode .message');
  await refusal.waitFor();
  assert.equal(
    await refusal.textContent(),
    'The camera refused quad view: Invalid parameter value (error 1000). Sensor 4 is mounted rotated (270°): quad view is not possible.',
  );
  assert.ok(await quad.isDisabled());
  assert.ok(await page.getByLabel('Single sensor').isChecked());

  // Without the rotation, quad is set.
  await camera.ctl('rotation', 3, 0);
  await open();
  await quad.check();
  await page.locator('.current-mode[data-mode="quad"]').waitFor();
  assert.equal(await page.locator('.status').textContent(), 'View mode set to quad view.');
  assert.equal(await camera.ctlJson('param', 'root.Image.I4.Enabled'), 'yes');
  await page.getByLabel('Single sensor').check();
  await page.locator('.current-mode[data-mode="single"]').waitFor();
});

// Last: it changes the camera's login.
test('a login the camera no longer takes is said in words, with the way to log in again', async () => {
  await open();
  // The operator's password changed on the camera meanwhile.
  const { stdout } = await promisify(execFile)('openssl', ['passwd', '-6', 'changed-meanwhile']);
  await writeFile(path.join(camera.dir, 'nginx/htpasswd'), `${camera.user}:${stdout.trim()}\n`);
  await page.locator('.sensor[data-sensor="3"]').getByRole('button', { name: 'Skip' }).click();
  const banner = page.locator('#banner');
  await banner.waitFor();
  assert.equal(
    await banner.locator('p').textContent(),
    'The camera no longer accepts your login (it answered 401). Reload the page and log in again with the operator account.',
  );
  assert.ok(await page.getByRole('button', { name: 'Reload and log in' }).isVisible());
  assert.equal(
    await page.locator('.sensor[data-sensor="3"] .message').textContent(),
    'The camera no longer accepts your login. Reload the page to log in again.',
  );
  await screenshot(page, 'overview-login-refused');
});
