// What the page does with a stored calibration: click-to-aim on a sensor's image (and leaving
// that mode), the calibration check's verdicts for a knocked sensor and an untouched one, and the
// first target of a manual calibration predicted from the stored centre.  The centres are
// written into the PTZ agent's records straight from the world's truth, without a run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cameraUp, browserFor, screenshot, box, settled as pageSettled, until } from './harness.mjs';
import { angleBetween } from '../../aimcal/web/geometry.js';

// The PTZ camera against the position the service answered, in degrees (the endpoint takes
// four decimals).
const SENT_TOLERANCE = 0.01;
// The PTZ camera against where the world says a pixel looks, in degrees: a centre written
// without a lens model is aimed with roll 0 and the lens service's fields of view.
const TRUTH_TOLERANCE = 0.3;
const KNOCK = 1;

let camera;
let browser;
let page;
let truth;
let info;

before(async () => {
  camera = await cameraUp();
  browser = await browserFor(camera);
  page = browser.page;
  truth = (await camera.ctlJson('truth')).sensors;
  info = await (await fetch(`${camera.env.SIMCAM_CAMERA_URL}/info`, { headers: { Authorization: camera.authorization } })).json();
  for (const sensor of [1, 2, 3]) await camera.setRecord(sensor, truth[sensor - 1].pan, truth[sensor - 1].tilt);
});

after(async () => {
  if (browser) await browser.close();
  if (camera) await camera.down();
});

function settled() {
  return pageSettled(page);
}

// Until the PTZ camera stands still: where it is.
async function standing() {
  return until(async () => {
    const p = await camera.ctlJson('position');
    return p.moving ? null : p;
  }, { what: 'the PTZ camera to stand still' });
}

// Clicks SENSOR's image at the fractions (FX, FY) of its width and height; answers the native
// pixel clicked.
async function clickSensor(sensor, fx, fy) {
  const image = page.locator(`.picture[data-source="${sensor}"] img`);
  await image.scrollIntoViewIfNeeded();
  const b = await box(image);
  await page.mouse.click(b.x + fx * b.width, b.y + fy * b.height);
  await settled();
  const native = info.sensors[sensor - 1];
  return { u: fx * native.width, v: fy * native.height };
}

test('click-to-aim sends the PTZ camera where the sensor sees a clicked spot, and Escape leaves it', async () => {
  await page.goto(`${camera.pageUrl}#/check/1`);
  await page.locator('.picture[data-source="ptz"][data-settled="true"]').waitFor();
  const toggle = page.getByRole('button', { name: 'Aim by click' });
  await toggle.waitFor();
  await settled();
  const picture = page.locator('.picture[data-source="1"]');
  assert.equal(await picture.getAttribute('data-aiming'), null, 'the mode starts off');

  await toggle.click();
  assert.equal(await picture.getAttribute('data-aiming'), 'true');
  assert.equal(await page.getByRole('button', { name: 'Stop aiming' }).getAttribute('aria-pressed'), 'true');
  assert.ok(await page.locator('.aim-note').isVisible(), 'the mode says it is on');

  const { u, v } = await clickSensor(1, 0.75, 0.3);
  const result = page.locator('.aim-result');
  await result.waitFor();
  const sent = { pan: Number(await result.getAttribute('data-pan')), tilt: Number(await result.getAttribute('data-tilt')) };
  assert.equal(await result.getAttribute('data-model'), 'centre');
  assert.match(await result.textContent(), /^Sent the PTZ camera to pan -?\d+\.\d\d°, tilt -?\d+\.\d\d°, where its stored centre/);
  const at = await standing();
  assert.ok(Math.abs(at.pan - sent.pan) < SENT_TOLERANCE && Math.abs(at.tilt - sent.tilt) < SENT_TOLERANCE, `PTZ at ${at.pan}, ${at.tilt}, sent ${sent.pan}, ${sent.tilt}`);
  const spot = await camera.ctlJson('truth-pixel', 1, u, v);
  assert.ok(Math.abs(at.pan - spot.pan) < TRUTH_TOLERANCE && Math.abs(at.tilt - spot.tilt) < TRUTH_TOLERANCE, `PTZ at ${at.pan}, ${at.tilt}, the spot at ${spot.pan}, ${spot.tilt}`);
  await screenshot(page, 'aim');

  // Left by Escape: a click on the image no longer moves the camera.
  await page.keyboard.press('Escape');
  assert.equal(await picture.getAttribute('data-aiming'), 'false');
  assert.ok(await page.locator('.aim-note').isHidden());
  await clickSensor(1, 0.2, 0.8);
  const still = await standing();
  assert.deepEqual([still.pan, still.tilt], [at.pan, at.tilt], 'no move after leaving the mode');
  assert.equal(browser.pageErrors.length, 0, browser.pageErrors.join('\n'));
});

test('the check finds a knocked sensor moved and an untouched one within, beside the pictures', async () => {
  await camera.ctl('knock', 1, KNOCK, 0, 0); // camera 2, by pan
  try {
    await page.goto('about:blank');
    await page.goto(`${camera.pageUrl}#/check/1`);
    const start = page.getByRole('button', { name: 'Check calibration' });
    await start.waitFor();
    await settled();
    await page.locator('#check-sensor-2').check();
    assert.equal(await page.locator('#check-sensor-4').isDisabled(), true, 'an uncalibrated sensor is not offered');
    await page.locator('#check-tolerance').fill('0.2');
    // Whether the aiming toggle was disabled at any time while the check ran.
    await page.evaluate(() => {
      const toggle = document.querySelector('.aim-toggle');
      window.aimDisabled = false;
      new MutationObserver(() => {
        if (toggle.disabled) window.aimDisabled = true;
      }).observe(toggle, { attributes: true });
    });
    await start.click();
    await page.locator('.check-state[data-status="finished"]').waitFor({ timeout: 120000 });
    await settled();
    assert.equal(await page.evaluate(() => window.aimDisabled), true, 'no aiming during the check');
    assert.equal(await page.locator('.aim-toggle').isDisabled(), false, 'aiming back after it');
    const row = (sensor) => page.locator(`.check-results tr[data-sensor="${sensor}"]`);
    assert.equal(await row(1).getAttribute('data-verdict'), 'within');
    assert.equal(await row(2).getAttribute('data-verdict'), 'moved');
    // A turn by the knock's pan moves the centre by less at the sensor's tilt.
    const knocked = (await camera.ctlJson('truth')).sensors[1];
    const expected = angleBetween(truth[1].pan, truth[1].tilt, knocked.pan, knocked.tilt);
    const moved = Number(await row(2).getAttribute('data-offset'));
    assert.ok(Math.abs(moved - expected) < 0.05, `knocked by ${expected}°, measured ${moved}°`);
    assert.match(await row(2).textContent(), /Moved: calibrate it again.*°/);
    assert.ok(Number(await row(1).getAttribute('data-offset')) <= 0.2);
    await screenshot(page, 'check-run');
    assert.equal(browser.pageErrors.length, 0, browser.pageErrors.join('\n'));
  } finally {
    await camera.ctl('knock', 1, 'reset');
  }
});

test('a manual calibration of a calibrated sensor aims at the first target from the stored centre', async () => {
  await page.goto('about:blank');
  await page.goto(`${camera.pageUrl}#/manual/3`);
  await page.locator('.picture[data-source="3"][data-loads]').waitFor();
  await settled();
  const before = (await camera.api('getCalibrationStatus')).data.cameras[2];
  assert.equal(before.status, 2, 'not started before the first pick');

  const { u, v } = await clickSensor(3, 0.3, 0.35);
  const at = await standing();
  const spot = await camera.ctlJson('truth-pixel', 3, u, v);
  assert.ok(Math.abs(at.pan - spot.pan) < TRUTH_TOLERANCE && Math.abs(at.tilt - spot.tilt) < TRUTH_TOLERANCE, `PTZ at ${at.pan}, ${at.tilt}, the target at ${spot.pan}, ${spot.tilt}`);
  assert.equal((await camera.api('getCalibrationStatus')).data.cameras[2].status, 1, 'open once the target is picked');
  assert.equal(await page.getByRole('button', { name: /^Confirm/ }).isDisabled(), false, 'the PTZ camera turned onto it');
  await page.getByRole('button', { name: 'Abort' }).click();
  await settled();
  assert.equal(browser.pageErrors.length, 0, browser.pageErrors.join('\n'));
});

test('a service without version 1.1 leaves the new controls out without a word', async () => {
  // The older service refuses the version; everything else reaches the camera.
  let refused = 0;
  await page.route('**/aimcal.fcgi', (route) => {
    const body = route.request().postDataJSON();
    if (body.apiVersion !== '1.1') return route.continue();
    refused += 1;
    return route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ apiVersion: '1.0', method: body.method, error: { code: 7000, message: 'Unsupported API version' } }),
    });
  });
  try {
    await page.goto('about:blank');
    await page.goto(`${camera.pageUrl}#/check/1`);
    await page.locator('.picture[data-source="ptz"][data-settled="true"]').waitFor();
    await settled();
    await page.getByText(/^Stored centre: pan/).waitFor();
    assert.ok(refused >= 1, 'the page asked for 1.1');
    assert.equal(await page.locator('.aim-toggle, .check-run').count(), 0);
    assert.equal(await page.locator('.message.error:visible, [role="alert"]:visible').count(), 0, 'no error shown');
    assert.equal(browser.pageErrors.length, 0, browser.pageErrors.join('\n'));
  } finally {
    await page.unroute('**/aimcal.fcgi');
  }
});
