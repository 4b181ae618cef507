// The browser tests' harness: a simulated camera per test file (sim/simcam up, with nginx in
// front of both services), camsimctl on its bus, Debian's chromium through playwright-core, and
// screenshots into the build's test output.
import { mkdtemp, rm, mkdir } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { outputDir } from './camera.mjs';

export { cameraUp, sourceDir, outputDir } from './camera.mjs';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (error) {
  throw new Error(`no playwright-core in tests/page/node_modules: run scripts/install-deps (${error.message})`);
}

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir, 'chromium');
    if (dir && existsSync(candidate)) return candidate;
  }
  return '/usr/bin/chromium';
}

// A fresh headless chromium with its own profile, logged in to CAMERA unless
// OPTIONS.credentials is false; OPTIONS.viewport sets the window's size.
export async function browserFor(camera, options = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), 'chromium-web-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: options.viewport || { width: 1280, height: 900 },
    deviceScaleFactor: 1,
    isMobile: Boolean(options.mobile),
    hasTouch: Boolean(options.mobile),
    httpCredentials: options.credentials === false ? undefined : { username: camera.user, password: camera.password },
    timeout: 30000,
  });
  context.setDefaultTimeout(20000);
  const page = context.pages()[0] || (await context.newPage());
  // Every error the page's scripts throw fails the test that reads pageErrors.
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  return {
    context,
    page,
    pageErrors,
    async close() {
      await context.close().catch(() => {});
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// A screenshot of PAGE as NAME.png in the build's test output.
export async function screenshot(page, name, options = {}) {
  await mkdir(outputDir, { recursive: true });
  const file = path.join(outputDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true, ...options });
  return file;
}

// Where the element's box lies on the screen.
export async function box(locator) {
  const b = await locator.boundingBox();
  if (!b) throw new Error('element not shown');
  return b;
}

// Waits (bounded) until CONDITION() is true; its last value comes back.
export async function until(condition, { timeout = 20000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// Until the page's work under way (document.body's data-busy) is done.
export async function settled(page) {
  await page.waitForFunction(() => document.body.dataset.busy === '0');
}

// The operator aiming by clicks: finds where pixel (U, V) of SENSOR's native image truly lies
// and clicks that spot in the page's PTZ view (click-to-centre) until it sits in the view's
// centre, within a screen pixel (a click lands on a whole one: closer is as centred as clicking
// gets).  A spot outside the view is clicked at the view's edge towards it.  Answers the clicks
// it took; throws after six.
export async function centreOnTruth(page, camera, sensor, u, v) {
  const truth = await camera.ctlJson('truth-pixel', sensor, u, v);
  const ptzImage = page.locator('.picture[data-source="ptz"] img');
  const size = await ptzImage.evaluate((img) => ({ width: img.naturalWidth, height: img.naturalHeight }));
  for (let clicks = 0; ; clicks++) {
    await ptzImage.scrollIntoViewIfNeeded();
    const at = await camera.ptzPixel(truth.pan, truth.tilt, size.width, size.height);
    const p = await box(ptzImage);
    const scale = p.width / size.width;
    if (at.front && Math.hypot(at.u - size.width / 2, at.v - size.height / 2) * scale <= 1) return clicks;
    if (clicks >= 6 || !at.front) throw new Error(`pixel ${u},${v} of sensor ${sensor} not centred after ${clicks} clicks`);
    const x = Math.min(Math.max(at.u, 2), size.width - 2);
    const y = Math.min(Math.max(at.v, 2), size.height - 2);
    await page.mouse.click(p.x + x * scale, p.y + y * scale);
    await settled(page);
  }
}
