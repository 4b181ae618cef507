// A whole manual calibration by clicks, as an installer does it: a target picked on the sensor's
// image, the PTZ camera centred on the same spot by clicking it in the PTZ view, confirmed;
// five targets over the image, saved; then the check view of the sensor.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cameraUp, browserFor, screenshot, box, settled as pageSettled, centreOnTruth } from './harness.mjs';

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
  const s = await box(sensorImage);
  for (const [index, click] of clicks.entries()) {
    const at = await markerCentre(String(index + 1));
    assert.ok(Math.hypot(at.x - s.x - click.x, at.y - s.y - click.y) <= MARKER_TOLERANCE, `marker ${index + 1} at its click`);
  }
  assert.equal(browser.pageErrors.length, 0, browser.pageErrors.join('\n'));
  await screenshot(page, 'manual');

  // A point far off its target: refused, in words, under the confirm button, and left out.
  {
    const s = await box(sensorImage);
    await page.mouse.click(s.x + 0.5 * s.width, s.y + 0.4 * s.height);
    await settled();
    const p = await box(ptzImage);
    await page.mouse.click(p.x + p.width - 3, p.y + p.height / 2);
    await settled();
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
