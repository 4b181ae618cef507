// A whole manual calibration by clicks, as an installer does it: a target picked on the sensor's
// image, the PTZ camera centred on the same spot by clicking it in the PTZ view, confirmed;
// five targets over the image, saved; then the check view of the sensor.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cameraUp, browserFor, screenshot, box, settled as pageSettled, centreOnTruth } from './harness.mjs';
import { pixelOf } from '../../aimcal/web/geometry.js';

const SENSOR = 1;
// Targets as fractions of the sensor image's width and height, spread over it.
const TARGETS = [
  [0.5, 0.5],
  [0.2, 0.22],
  [0.8, 0.25],
  [0.78, 0.8],
  [0.22, 0.75],
];
// The stored centre against the world's truth, in degrees: clicks land on whole screen pixels,
// one of them about a tenth of a degree of the PTZ view.
const CENTRE_TOLERANCE = 0.15;
// A marker against where it belongs on the screen, in pixels.
const MARKER_TOLERANCE = 2;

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

function settled() {
  return pageSettled(page);
}

// The screen centre of the marker drawn for point LABEL ('' for the open target).
async function markerCentre(label) {
  const circle = page.locator(`.picture[data-source="${SENSOR}"] .mark[data-label="${label}"] circle`);
  const b = await box(circle);
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

test('a manual calibration by clicks stores the true centre and the check view shows it', async () => {
  const info = await (await fetch(`${camera.env.SIMCAM_CAMERA_URL}/info`, { headers: { Authorization: camera.authorization } })).json();
  const native = info.sensors[SENSOR - 1];
  await page.goto(`${camera.pageUrl}#/manual/${SENSOR}`);
  const sensorImage = page.locator(`.picture[data-source="${SENSOR}"] img`);
  const ptzImage = page.locator('.picture[data-source="ptz"] img');
  await page.locator(`.picture[data-source="${SENSOR}"][data-loads]`).waitFor();
  await page.locator('.picture[data-source="ptz"][data-settled="true"]').waitFor();
  await settled();
  const confirm = page.getByRole('button', { name: /^Confirm/ });
  assert.equal(await confirm.isDisabled(), true, 'confirm waits for a target');

  const clicks = [];
  for (const [index, [fx, fy]] of TARGETS.entries()) {
    await sensorImage.scrollIntoViewIfNeeded();
    const s = await box(sensorImage);
    const click = { x: s.x + fx * s.width, y: s.y + fy * s.height };
    await page.mouse.click(click.x, click.y);
    await settled();
    clicks.push({ x: click.x - s.x, y: click.y - s.y });
    const target = await markerCentre('');
    assert.ok(Math.hypot(target.x - click.x, target.y - click.y) <= MARKER_TOLERANCE, `target marker ${index + 1} at the click`);

    // The operator: where the picked spot truly lies, and where that is in the PTZ view.
    const u = ((click.x - s.x) / s.width) * native.width;
    const v = ((click.y - s.y) / s.height) * native.height;
    await centreOnTruth(page, camera, SENSOR, u, v);
    assert.equal(await confirm.isDisabled(), false, 'confirm offered once a target is picked');
    await confirm.click();
    await settled();
    await page.getByText(`${index + 1} point${index ? 's' : ''} confirmed.`).waitFor();
    assert.equal(await confirm.isDisabled(), true, 'confirm waits for the next real target');
    await page.getByText(/^Fitted centre so far: pan/).waitFor();
  }

  // The numbered markers where the clicks were on the image (the page may have scrolled since).
  await sensorImage.scrollIntoViewIfNeeded();
  const s = await box(sensorImage);
  for (const [index, click] of clicks.entries()) {
    const at = await markerCentre(String(index + 1));
    assert.ok(Math.hypot(at.x - s.x - click.x, at.y - s.y - click.y) <= MARKER_TOLERANCE, `marker ${index + 1} at its click`);
  }
  assert.equal(browser.pageErrors.length, 0, browser.pageErrors.join('\n'));
  await screenshot(page, 'manual');

  // A point far off its target: refused, in words, under the confirm button, and left out.
  {
    await sensorImage.scrollIntoViewIfNeeded();
    const s = await box(sensorImage);
    await page.mouse.click(s.x + 0.5 * s.width, s.y + 0.4 * s.height);
    await settled();
    await ptzImage.scrollIntoViewIfNeeded();
    const p = await box(ptzImage);
    await page.mouse.click(p.x + p.width - 3, p.y + p.height / 2);
    await settled();
    assert.match(await page.locator('.confirm-note.warning').textContent(), /^Check before confirming: the PTZ camera looks \d+\.\d° away/, 'warned before');
    await confirm.click();
    await settled();
    const refusal = page.locator('.finish .message').first();
    assert.equal(
      await refusal.textContent(),
      'The point was not added: Data point makes calibration bad (error 14). Re-aim the PTZ camera exactly at the target and confirm again, or pick another target.',
    );
    const under = await box(refusal);
    const button = await box(confirm);
    assert.ok(under.y >= button.y + button.height && under.y - (button.y + button.height) < 20, 'the refusal right under the confirm button');
    await page.getByText(`${TARGETS.length} points confirmed.`).waitFor();
  }

  await page.getByRole('button', { name: 'Save calibration' }).click();
  await settled();
  await page.getByText(`Sensor ${SENSOR} is calibrated`).waitFor();

  // The stored centre, from the PTZ agent's record, against the truth.
  const truth = (await camera.ctlJson('truth')).sensors[SENSOR - 1];
  await page.getByRole('link', { name: 'Check it' }).click();
  const stored = page.getByText(/^Stored centre: pan/);
  await stored.waitFor();
  const [, pan, tilt] = (await stored.textContent()).match(/pan (-?[\d.]+)°, tilt (-?[\d.]+)°/);
  assert.ok(Math.abs(Number(pan) - truth.pan) < CENTRE_TOLERANCE, `stored pan ${pan} against true ${truth.pan}`);
  assert.ok(Math.abs(Number(tilt) - truth.tilt) < CENTRE_TOLERANCE, `stored tilt ${tilt} against true ${truth.tilt}`);

  // The check view: the PTZ camera at the stored centre, the sensor (narrower than the PTZ
  // camera) outlined on its view around the centre, where the fields of view put it.
  await page.locator('.picture[data-source="ptz"][data-settled="true"]').waitFor();
  await settled();
  const position = await camera.ctlJson('position');
  assert.ok(Math.abs(position.pan - Number(pan)) < 0.01 && Math.abs(position.tilt - Number(tilt)) < 0.01, 'the PTZ camera at the stored centre');
  const p = await box(ptzImage);
  const rad = Math.PI / 180;
  const halfWidth = (Math.tan((native.hfov / 2) * rad) / Math.tan((info.ptz.hfov / 2) * rad)) * p.width / 2;
  const halfHeight = (Math.tan((native.vfov / 2) * rad) / Math.tan((info.ptz.vfov / 2) * rad)) * p.height / 2;
  const outline = await box(page.locator('.picture[data-source="ptz"] rect.outline.sensor'));
  const centre = { x: p.x + p.width / 2, y: p.y + p.height / 2 };
  for (const [drawn, expected] of [
    [outline.x, centre.x - halfWidth],
    [outline.y, centre.y - halfHeight],
    [outline.x + outline.width, centre.x + halfWidth],
    [outline.y + outline.height, centre.y + halfHeight],
  ])
    assert.ok(Math.abs(drawn - expected) <= 3, `outline edge at ${drawn}, expected ${expected}`);
  // The sensor's true centre appears where the cross marks it.
  const size = await ptzImage.evaluate((img) => ({ width: img.naturalWidth, height: img.naturalHeight }));
  const trueCentre = await camera.ptzPixel(truth.pan, truth.tilt, size.width, size.height);
  const cross = await box(page.locator('.picture[data-source="ptz"] .cross.centre'));
  const scale = p.width / size.width;
  assert.ok(
    Math.hypot(cross.x + cross.width / 2 - (p.x + trueCentre.u * scale), cross.y + cross.height / 2 - (p.y + trueCentre.v * scale)) <= 3,
    'the centre cross on the true centre',
  );
  const sensorCross = await box(page.locator(`.picture[data-source="${SENSOR}"] .cross.centre`));
  const checked = await box(sensorImage);
  assert.ok(Math.hypot(sensorCross.x + sensorCross.width / 2 - (checked.x + checked.width / 2), sensorCross.y + sensorCross.height / 2 - (checked.y + checked.height / 2)) <= 1);
  await screenshot(page, 'check');
  assert.equal(browser.pageErrors.length, 0, browser.pageErrors.join('\n'));
});

// Pixel (U, V) of a WIDTH-pixel-wide picture reached from its centre by the arrow keys: Shift
// steps of ten keyboard steps first, then single ones.
async function keyTo(picture, u, v, width, height) {
  const step = Math.max(1, width / 80);
  for (const [delta, less, more] of [[u - width / 2, 'ArrowLeft', 'ArrowRight'], [v - height / 2, 'ArrowUp', 'ArrowDown']]) {
    const key = delta < 0 ? less : more;
    const steps = Math.round(Math.abs(delta) / step);
    for (let i = 0; i < Math.floor(steps / 10); i++) await picture.press(`Shift+${key}`);
    for (let i = 0; i < steps % 10; i++) await picture.press(key);
  }
}

test('from the keyboard alone: a target picked, found by looking around, confirmed once steered, with marks explained', async () => {
  const sensor = 3;
  const info = await (await fetch(`${camera.env.SIMCAM_CAMERA_URL}/info`, { headers: { Authorization: camera.authorization } })).json();
  const native = info.sensors[sensor - 1];
  await page.goto('about:blank');
  await page.goto(`${camera.pageUrl}#/manual/${sensor}`);
  await page.locator('.picture[data-source="ptz"][data-settled="true"]').waitFor();
  await settled();
  assert.deepEqual(await page.locator('.legend li').allTextContents(), [
    "Blue ring on the sensor's image: the target you picked.",
    'Yellow numbered rings: the points confirmed so far.',
    'Dashed square: where Enter picks, when you pick with the keyboard.',
    'White × in the middle of the PTZ view: put the target under it, then confirm.',
    "Red × on the PTZ view: where the confirmed points put the middle of the sensor's image.",
  ]);

  // Tab reaches the sensor's image first; a Shift step left and Enter pick a target there.
  await page.locator('main').focus();
  await page.keyboard.press('Tab');
  const sensorPicture = page.locator(`.picture[data-source="${sensor}"]`);
  assert.equal(await sensorPicture.evaluate((element) => element === document.activeElement), true, 'Tab reaches the sensor image');
  await page.keyboard.press('Shift+ArrowLeft');
  await page.keyboard.press('Enter');
  await settled();
  const width = 640;
  const pickedU = 320 - 10 * (width / 80);
  const nativeU = Math.round((pickedU / width) * native.width);
  const nativeV = Math.round(native.height / 2);
  assert.equal(
    await page.locator('.target-text').textContent(),
    `Target: pixel ${nativeU}, ${nativeV} of the sensor's ${native.width} × ${native.height} image (from its top left corner). Turn the PTZ camera onto it, then confirm.`,
  );
  assert.equal(await page.locator(`.picture[data-source="${sensor}"] .mark.target`).getAttribute('data-u'), pickedU.toFixed(2));

  // No prediction for a first target: the PTZ camera stays, and Confirm waits for a steer.
  const confirm = page.getByRole('button', { name: /^Confirm/ });
  assert.equal(await confirm.isDisabled(), true, 'confirm waits for the PTZ camera to be steered');
  assert.equal(await page.locator('.confirm-note').textContent(), 'Confirm waits until the PTZ camera has been turned onto the target since you picked it.');
  const truth = await camera.ctlJson('truth-pixel', sensor, nativeU, nativeV);
  const start = await camera.ctlJson('position');
  assert.equal(pixelOf({ ...start, hfov: info.ptz.hfov, vfov: info.ptz.vfov }, truth.pan, truth.tilt, 640, 360)?.inside ?? false, false, 'the first target lies outside the PTZ view');

  // A failure of the PTZ camera is shown, and goes once the camera answers again.
  await camera.ctl('absent', 'ptz-agent');
  await page.getByRole('button', { name: 'Step up' }).click();
  await settled();
  const ptzError = page.locator('.ptz-view .message');
  assert.match(await ptzError.textContent(), /^Stepping the PTZ camera failed: the PTZ agent is absent\. The service that steers the PTZ camera is not running\./);
  assert.equal(await confirm.isDisabled(), true, 'a failed move is no steer');
  await camera.ctl('present', 'ptz-agent');

  // Looking around: snapshots all the way round (the PTZ camera's 60° view six times, in three
  // rows); the target picked in one that holds it turns the PTZ camera onto it.
  await page.getByRole('button', { name: 'Look around' }).focus();
  await page.keyboard.press('Enter');
  await settled();
  const tiles = page.locator('.sweep-grid .picture');
  assert.equal(await tiles.count(), 18);
  assert.equal(await ptzError.isHidden(), true, 'the PTZ failure went with the agent back');
  let tile = null;
  for (let i = 0; i < 18 && !tile; i++) {
    const pose = { pan: Number(await tiles.nth(i).getAttribute('data-pan')), tilt: Number(await tiles.nth(i).getAttribute('data-tilt')), hfov: info.ptz.hfov, vfov: info.ptz.vfov };
    const at = pixelOf(pose, truth.pan, truth.tilt, 320, 180);
    if (at && at.inside) tile = { picture: tiles.nth(i), at };
  }
  assert.ok(tile, 'one snapshot shows the target');
  await tile.picture.focus();
  await keyTo(tile.picture, tile.at.u, tile.at.v, 320, 180);
  await tile.picture.press('Enter');
  await settled();
  const aimed = await camera.ctlJson('position');
  assert.ok(Math.hypot(aimed.pan - truth.pan, aimed.tilt - truth.tilt) < 1, `the PTZ camera on the target (${aimed.pan}, ${aimed.tilt} against ${truth.pan}, ${truth.tilt})`);
  assert.equal(await confirm.isDisabled(), false, 'confirm offered once steered');
  assert.equal(await page.locator('.confirm-note').isHidden(), true);
  await confirm.focus();
  await page.keyboard.press('Enter');
  await settled();
  await page.getByText('1 point confirmed.').waitFor();

  // A second target: the PTZ camera turns to its prediction; stepped 8° off, a warning.
  await sensorPicture.focus();
  await page.keyboard.press('Shift+ArrowRight');
  await page.keyboard.press('Shift+ArrowRight');
  await page.keyboard.press('Enter');
  await settled();
  assert.equal(await confirm.isDisabled(), false, 'the move to the prediction is a steer');
  assert.equal(await page.locator('.confirm-note').isHidden(), true, 'no warning on the prediction');
  await page.getByLabel('2°').check();
  const ptzPicture = page.locator('.picture[data-source="ptz"]').first();
  await ptzPicture.focus();
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('ArrowUp');
    await settled();
  }
  assert.match(await page.locator('.confirm-note.warning').textContent(), /^Check before confirming: the PTZ camera looks 8\.0° away from where the confirmed points expect this target\./);
  assert.equal(browser.pageErrors.length, 0, browser.pageErrors.join('\n'));
  await screenshot(page, 'manual-keyboard');
  await page.getByRole('button', { name: 'Abort' }).click();
  await page.locator(`.sensor[data-sensor="${sensor}"] .sensor-status[data-status="0"]`).waitFor();
});
