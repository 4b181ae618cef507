// The page on a phone (390 × 844, touch): no sideways scrolling, touch targets of 44 px, the
// manual calibration by taps, and a lost connection shown with a way back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cameraUp, browserFor, screenshot, box } from './harness.mjs';

const PHONE = { width: 390, height: 844 };
// The narrowest and widest phones the page is made for, besides.
const OTHER_WIDTHS = [360, 414];

let camera;
let browser;
let page;

before(async () => {
  camera = await cameraUp();
  browser = await browserFor(camera, { viewport: PHONE, mobile: true });
  page = browser.page;
});

after(async () => {
  if (browser) await browser.close();
  if (camera) await camera.down();
});

async function settled() {
  await page.waitForFunction(() => document.body.dataset.busy === '0');
}

// What does not fit the phone: sideways scrolling, and visible controls smaller than 44 px;
// at each of the other widths too, when ALL_WIDTHS.
async function misfits(allWidths = false) {
  const found = await misfitsNow();
  if (!allWidths) return found;
  for (const width of OTHER_WIDTHS) {
    await page.setViewportSize({ width, height: PHONE.height });
    found.push(...(await misfitsNow()).map((problem) => `at ${width} px: ${problem}`));
  }
  await page.setViewportSize(PHONE);
  return found;
}

async function misfitsNow() {
  return page.evaluate(() => {
    const problems = [];
    if (document.documentElement.scrollWidth > window.innerWidth)
      problems.push(`page ${document.documentElement.scrollWidth} px wide in ${window.innerWidth}`);
    for (const element of document.querySelectorAll('button, a, label.choice, input')) {
      const b = element.getBoundingClientRect();
      if (b.width === 0 || b.height === 0 || element.closest('[hidden]')) continue;
      if (b.right > window.innerWidth + 0.5) problems.push(`${element.textContent.trim()} leaves the screen`);
      // Inputs sit in their 44 px labels; links in running text are no controls.
      if (element.matches('input') || (element.matches('a') && !element.matches('.button, nav a'))) continue;
      if (b.height < 44 || b.width < 44) problems.push(`${element.textContent.trim()}: ${b.width}×${b.height}`);
    }
    return problems;
  });
}

test('the overview and the manual view fit a phone, and a calibration goes by taps', async () => {
  await page.goto(camera.pageUrl);
  await settled();
  assert.deepEqual(await misfits(true), []);
  const thumbnail = await box(page.locator('.sensor[data-sensor="1"] .picture img'));
  assert.ok(thumbnail.width >= 300 && thumbnail.x + thumbnail.width <= PHONE.width, 'the thumbnail fills the width');
  await page.getByRole('link', { name: 'Automatic', exact: true }).tap();
  await page.locator('.run-state[data-state="idle"]').waitFor();
  assert.deepEqual(await misfits(true), []);
  await page.getByRole('link', { name: 'Sensors', exact: true }).tap();
  await settled();

  await page.locator('.sensor[data-sensor="1"]').getByRole('button', { name: 'Calibrate manually' }).tap();
  await page.locator('.picture[data-source="ptz"][data-settled="true"]').waitFor();
  await settled();
  assert.deepEqual(await misfits(true), []);
  const sensorImage = page.locator('.picture[data-source="1"] img');
  const s = await box(sensorImage);
  assert.ok(s.width >= 350 && s.x >= 0 && s.x + s.width <= PHONE.width, 'the sensor image scales to the width');
  // Scrolled down to the PTZ view, the sensor's image stays in view above it.
  await page.locator('.picture[data-source="ptz"] img').scrollIntoViewIfNeeded();
  for (const source of ['1', 'ptz']) {
    const b = await box(page.locator(`.picture[data-source="${source}"] img`));
    assert.ok(b.y >= 0 && b.y + b.height <= PHONE.height, `the ${source === 'ptz' ? 'PTZ view' : 'sensor image'} in view (${b.y}, ${b.height})`);
  }

  // A tap on the sensor image picks the target, one on the PTZ view centres it there.
  await sensorImage.tap({ position: { x: s.width * 0.5, y: s.height * 0.5 } });
  await settled();
  const marker = await box(page.locator('.picture[data-source="1"] .mark.target circle'));
  const now = await box(sensorImage);
  assert.ok(Math.abs(marker.x + marker.width / 2 - (now.x + now.width / 2)) <= 2, 'the target where it was tapped');
  assert.ok(Math.abs(marker.y + marker.height / 2 - (now.y + now.height / 2)) <= 2);
  const ptzImage = page.locator('.picture[data-source="ptz"] img');
  const before = await camera.ctlJson('position');
  const p = await box(ptzImage);
  await ptzImage.tap({ position: { x: p.width * 0.75, y: p.height * 0.5 } });
  await settled();
  const after = await camera.ctlJson('position');
  assert.ok(after.pan > before.pan + 5, `the PTZ camera turned right to the tapped spot (${before.pan} → ${after.pan})`);
  await page.getByRole('button', { name: 'Step up' }).tap();
  await settled();
  const stepped = await camera.ctlJson('position');
  assert.ok(Math.abs(stepped.tilt - after.tilt - 0.5) < 1e-6, 'a step of 0.5° up');
  await page.getByRole('button', { name: /^Confirm/ }).tap();
  await settled();
  await page.getByText('1 point confirmed.').waitFor();
  await screenshot(page, 'phone');
  assert.equal(browser.pageErrors.length, 0, browser.pageErrors.join('\n'));
});

test('a lost connection shows a banner with a retry, and the calibration goes on after it', async () => {
  await browser.context.setOffline(true);
  await page.getByRole('button', { name: 'Refresh image' }).tap();
  const banner = page.getByRole('alert').filter({ hasText: 'Lost the connection to the camera' });
  await banner.waitFor();
  assert.match(await banner.textContent(), /Lost the connection to the camera \(Sensor 1 image: the camera cannot be reached\)\. Check the network, then retry\./);
  assert.deepEqual(await misfits(), []);
  await screenshot(page, 'phone-offline');

  await browser.context.setOffline(false);
  await page.getByRole('button', { name: 'Retry' }).tap();
  await page.locator('#banner').waitFor({ state: 'hidden' });
  // The view comes back on the running calibration, its confirmed point still drawn.
  await page.getByText("Continuing sensor 1's calibration with 1 confirmed point(s).").waitFor();
  await settled();
  assert.equal(await page.locator('.picture[data-source="1"] .mark.point').count(), 1);
  assert.equal(await page.getByRole('button', { name: /^Confirm/ }).isDisabled(), true);
  await page.getByRole('button', { name: 'Abort' }).tap();
  await page.locator('.sensor[data-sensor="1"] .sensor-status[data-status="0"]').waitFor();
});
