// A simulated camera for tests that talk to it from Node: sim/simcam up with nginx in front of
// both services, camsimctl on its bus, and the calibration API called from outside a page.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtemp, readFile, rm, chmod } from 'node:fs/promises';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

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

    // A call of the calibration API from outside the page (for setting up and checking), in
    // VERSION.
    async api(method, params, version = '1.0') {
      const body = { apiVersion: version, method };
      if (params) body.params = params;
      const response = await fetch(`${values.SIMCAM_HTTP_URL}/local/aimcal/aimcal.fcgi`, {
        method: 'POST',
        headers: { Authorization: camera.authorization, 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      return response.json();
    },

    // Writes SENSOR's (1 to 4) calibration record in the PTZ agent as another client would: a
    // centre with no lens model beside it.
    async setRecord(sensor, pan, tilt, status = 2, type = 0) {
      await run('gdbus', [
        'call', '--address', values.DBUS_SYSTEM_BUS_ADDRESS, '--dest', 'com.orvo.RemotePtzAgent1',
        '--object-path', `/com/orvo/RemotePtzAgent1/Channel/${sensor}`,
        '--method', 'com.orvo.RemotePtzAgent1.Channel.SetCalibrationData',
        `(${Number(pan).toFixed(6)}, ${Number(tilt).toFixed(6)}, uint32 ${status}, uint32 ${type})`,
      ], { env: childEnv, timeout: COMMAND_TIMEOUT_MS });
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
