// The page against other sites: the headers it is served with, the page at work under its own
// content security policy without a violation, and a page of another origin that makes the
// operator's logged-in browser post to the view-mode API.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { cameraUp, browserFor } from './harness.mjs';

let camera;
let browser;
let page;
// What the browser reported against the policy: console lines and securitypolicyviolation events.
const violations = [];

before(async () => {
  camera = await cameraUp();
  browser = await browserFor(camera);
  page = browser.page;
  page.on('console', (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) violations.push(message.text());
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`Refused to load: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
});

after(async () => {
  if (browser) await browser.close();
  if (camera) await camera.down();
});

async function settled() {
  await page.waitForFunction(() => document.body.dataset.busy === '0');
}

// The view mode the service reports, asked from outside any page.
async function viewMode() {
  const response = await fetch(camera.env.SIMCAM_VIEWPICK_URL, {
    method: 'POST',
    headers: { Authorization: camera.authorization, 'Content-Type': 'application/json' },
    body: JSON.stringify({ apiVersion: '1.0', method: 'getViewModeInfo' }),
  });
  return (await response.json()).data.current;
}

test('the page comes with its policy, no framing by others and no type sniffing', async () => {
  for (const url of [camera.pageUrl, `${camera.pageUrl}app.js`]) {
    const response = await fetch(url, { headers: { Authorization: camera.authorization } });
    assert.equal(response.status, 200, url);
    const policy = response.headers.get('content-security-policy') || '';
    for (const directive of ["default-src 'self'", "img-src 'self' blob:", "object-src 'none'", "base-uri 'self'",
      "form-action 'self'", "frame-ancestors 'self'"])
      assert.ok(policy.split(/;\s*/).includes(directive), `${url}: ${directive} in ${policy}`);
    assert.equal(response.headers.get('x-frame-options'), 'SAMEORIGIN', url);
    assert.equal(response.headers.get('x-content-type-options'), 'nosniff', url);
  }
});

test('under its policy the page shows the pictures, sets the view mode and steps the PTZ camera', async () => {
  await page.goto(camera.pageUrl);
  await settled();
  for (const sensor of [1, 2, 3, 4])
    await page.locator(`.sensor[data-sensor="${sensor}"] .picture[data-loads="1"]`).waitFor();
  await page.getByLabel('Quad (all four sensors)').check();
  await page.locator('.current-mode[data-mode="quad"]').waitFor();
  assert.equal(await viewMode(), 'quad');
  await page.getByLabel('Single sensor').check();
  await page.locator('.current-mode[data-mode="single"]').waitFor();

  await page.goto(`${camera.pageUrl}#/auto`);
  await settled();
  await page.goto(`${camera.pageUrl}#/manual/1`);
  await page.locator('.picture[data-source="ptz"][data-settled="true"]').waitFor();
  await settled();
  const before = await (await fetch(`${camera.env.SIMCAM_CAMERA_URL}/ptz`, { headers: { Authorization: camera.authorization } })).json();
  await page.getByRole('button', { name: 'Step up' }).click();
  await settled();
  const after = await (await fetch(`${camera.env.SIMCAM_CAMERA_URL}/ptz`, { headers: { Authorization: camera.authorization } })).json();
  assert.notEqual(after.tilt, before.tilt, 'the step reached the camera');
  await camera.api('abortManualCalibration');

  assert.deepEqual(violations, []);
  assert.equal(browser.pageErrors.length, 0, browser.pageErrors.join('\n'));
});

test("another site's page cannot set the view mode with the operator's login", async () => {
  const target = camera.env.SIMCAM_VIEWPICK_URL;
  const forged = JSON.stringify({ apiVersion: '1.0', method: 'setViewMode', params: { value: 'quad' } });
  // A text/plain form posts NAME=VALUE: the name opens the JSON, the value closes it.
  const name = forged.slice(0, -2) + ', "pad": "';
  const html = `<!doctype html><html><body>
<form method="POST" action="${target}" enctype="text/plain"><input type="hidden" name='${name}' value='"}}'></form>
<script>
fetch(${JSON.stringify(target)}, { method: 'POST', mode: 'no-cors', credentials: 'include',
  headers: { 'Content-Type': 'text/plain' }, body: ${JSON.stringify(forged)} })
  .catch(() => {}).finally(() => document.forms[0].submit());
</script></body></html>`;
  const site = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end(html);
  });
  await new Promise((resolve) => site.listen(0, 'localhost', resolve));
  try {
    assert.equal(await viewMode(), 'single');
    // The script's fetch gets its answer (the service's, or the login's where the browser does
    // not lend it to another site's script); the form's navigation carries the login.
    const seen = [];
    let fetched = null;
    let form = null;
    const bothAnswered = new Promise((resolve) => {
      page.on('response', (response) => {
        const request = response.request();
        seen.push(`${request.method()} ${response.url()} ${response.status()} ${request.resourceType()}`);
        if (response.url() !== target || request.method() !== 'POST') return;
        if (request.resourceType() === 'document' && response.status() !== 401) form = response;
        else if (request.resourceType() === 'fetch') fetched = response;
        if (form && fetched) resolve();
      });
    });
    await page.goto(`http://localhost:${site.address().port}/`);
    let timer;
    await Promise.race([bothAnswered, new Promise((resolve) => { timer = setTimeout(resolve, 20000); })]);
    clearTimeout(timer);
    assert.ok(form && fetched, seen.join('\n'));
    assert.equal(form.status(), 200);
    assert.equal((await form.json()).error.code, 4000);
    assert.match(form.request().headers().origin || '', /^http:\/\/localhost:/);
    assert.equal(await viewMode(), 'single');
  } finally {
    site.close();
  }
});
