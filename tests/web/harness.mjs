// The browser tests' harness: a simulated camera per test file (sim/simcam up, with nginx in
// front of both services), camsimctl on its bus, Debian's chromium through playwright-core, and
// screenshots into the build's test output.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtemp, readFile, rm, chmod, mkdir } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (error) {
  throw new Error(`no playwright-core in tests/web/node_modules: run scripts/install-deps (${error.message})`);
}

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '../..');
const binDir = process.env.SIMCAM_BIN_DIR || path.join(sourceDir, 'build/bin');
const libDir = process.env.SIMCAM_LIB_DIR || path.join(sourceDir, 'build/lib');
export const outputDir = process.env.WEB_TEST_OUTPUT || path.join(sourceDir, 'build/test-output/web');
const simcam = path.join(sourceDir, 'sim/simcam');

// Bound of simcam up/down and of each camsimctl call.
const COMMAND_TIMEOUT_MS = 60000;

// The values of DIR/env (NAME='value' lines, quoted for a shell).
function parseEnv(text) {
  const values = {};
  for (const line of text.split('\n')) {
    const match = line.match(/^([A-Z_][A-Z0-9_]*)=(.*)$/);
    if (!match) continue;
    let value = match[2];
    if (value.startsWith("'") && value.endsWith("'")) value = value.slice(1, -1).replaceAll("'\\''", "'");
    values[match[1]] = value;
  }
  return values;
}

// Brings a camera up in a new folder; OPTIONS.scene picks a scene file.  Its env values,
// password and helpers come back; down() brings it down and removes the folder (kept when
// SIM_ENV_KEEP is set).
export async function cameraUp(options = {}) {
  const dir = await mkdtemp(path.join(tmpdir(), 'simcam-web-'));
  // nginx's workers reach the sockets and the page's copy inside.
  await chmod(dir, 0o755);
  const password = randomBytes(12).toString('hex');
  const env = { ...process.env, SIMCAM_BIN_DIR: binDir, SIMCAM_LIB_DIR: libDir, SIMCAM_HTTP_PASSWORD: password };
  const args = ['up', dir, '--watch-pid', String(process.pid)];
  if (options.scene) args.push('--scene', options.scene);
  try {
    await run(simcam, args, { env, timeout: COMMAND_TIMEOUT_MS });
  } catch (error) {
    await run(simcam, ['down', dir], { env, timeout: COMMAND_TIMEOUT_MS }).catch(() => {});
    throw new Error(`simcam up failed: ${error.stderr || error.message}`);
  }
  const values = parseEnv(await readFile(path.join(dir, 'env'), 'utf8'));
  const childEnv = { ...process.env, ...values };
  delete childEnv.SIMCAM_HTTP_PASSWORD;

  const camera = {
    dir,
    env: values,
    password,
    user: values.SIMCAM_HTTP_USER,
    pageUrl: values.SIMCAM_PAGE_URL,
    baseUrl: values.SIMCAM_HTTP_URL,

    // camsimctl ARGS...: what it printed.
    async ctl(...ctlArgs) {
      const { stdout } = await run(path.join(binDir, 'camsimctl'), ctlArgs.map(String), {
        env: childEnv,
        timeout: COMMAND_TIMEOUT_MS,
      });
      return stdout.trim();
    },

    // camsimctl ARGS... that prints JSON, parsed.
    async ctlJson(...ctlArgs) {
      return JSON.parse(await camera.ctl(...ctlArgs));
    },

    // Where the direction (PAN, TILT) appears in a WIDTH × HEIGHT image of the PTZ camera's
    // current view: {u, v, front}.
    async ptzPixel(pan, tilt, width, height) {
      const [u, v, front] = (await camera.ctl('ptz-pixel', pan, tilt, '--size', `${width}x${height}`)).split(/\s+/);
      return { u: Number(u), v: Number(v), front: front === 'true' };
    },

    // A call of the calibration API from outside the page (for setting up and checking).
    async api(method, params) {
      const body = { apiVersion: '1.0', method };
      if (params) body.params = params;
      const response = await fetch(`${values.SIMCAM_HTTP_URL}/local/aimcal/aimcal.fcgi`, {
        method: 'POST',
        headers: { Authorization: camera.authorization, 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      return response.json();
    },

    get authorization() {
      return `Basic ${Buffer.from(`${values.SIMCAM_HTTP_USER}:${password}`).toString('base64')}`;
    },

    // The PTZ agent's stored calibration records, from its state file.
    async ptzAgentState() {
      return readFile(path.join(dir, 'ptz-agent.state'), 'utf8');
    },

    async down() {
      await run(simcam, ['down', dir], { env, timeout: COMMAND_TIMEOUT_MS }).catch(() => {});
      if (!process.env.SIM_ENV_KEEP) await rm(dir, { recursive: true, force: true });
    },
  };
  return camera;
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
