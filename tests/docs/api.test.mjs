// Every example of docs/api.md, run in the document's order on one simulated camera through its
// web server, each answer compared with the one printed (as JSON; "<number>" stands for any
// number, "<time>" for any UTC time to the second as 2027-01-04T20:12:03Z), every printed event found on the camera's event stream of the same run, and no json or
// http block left without its marker.
//
// An example is `<!-- example: NAME as=ACCOUNT ... -->` before two fenced blocks, the request and
// its answer. A json request goes to the calibration API, or with api=viewpick to the view-mode
// API; an http request gives the method and path on its first line, then headers and, after a
// blank line, the body. An http answer is checked by its status alone. as=none sends no login;
// ctl="ARGS" runs camsimctl ARGS first; wait=still waits for the PTZ camera to stand still
// before the request, wait=stopped for the end of the automatic run it starts, wait=checked for the
// end of the calibration check it starts or aborts (the check's state back to 0); size=N pads the
// body with blanks to N bytes. An event is `<!-- event: NAME -->` before one json block, the
// topic and values of an event sent after the event printed before it; every automatic calibration
// state sent (none at the start) is one the document prints.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { cameraUp, sourceDir } from '../page/camera.mjs';

const documentPath = path.join(sourceDir, 'docs/api.md');
const apiPaths = {
  aimcal: '/local/aimcal/aimcal.fcgi',
  viewpick: '/local/viewpick/viewpick.cgi',
};
// Bound of each request, of a wait for the PTZ camera to stand still and of a run's end.
const REQUEST_TIMEOUT_MS = 10000;
const WAIT_TIMEOUT_MS = 40000;

// The attributes of a marker's text: NAME key=value key="value with blanks".
function parseMarker(text) {
  const [name, ...rest] = text.trim().split(/\s+(?=[a-z]+=)/);
  const attributes = { name };
  for (const part of rest) {
    const match = part.match(/^([a-z]+)=(?:"(.*)"|(\S*))$/);
    if (!match) throw new Error(`bad marker attribute ${part} in ${text}`);
    attributes[match[1]] = match[2] ?? match[3];
  }
  return attributes;
}

// The examples and events of the document, in order: each marker with the fenced blocks after it
// (two for an example, one for an event).
export function parseDocument(text) {
  const items = [];
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const marker = lines[i].match(/^<!-- (example|event): (.*) -->$/);
    if (!marker) continue;
    const item = { kind: marker[1], line: i + 1, ...parseMarker(marker[2]), blocks: [] };
    const wanted = item.kind === 'example' ? 2 : 1;
    for (let j = i + 1; j < lines.length && item.blocks.length < wanted; j++) {
      const fence = lines[j].match(/^```(\w+)$/);
      if (!fence) {
        if (lines[j].startsWith('<!-- ')) break;
        continue;
      }
      const start = j;
      const body = [];
      for (j++; j < lines.length && lines[j] !== '```'; j++) body.push(lines[j]);
      item.blocks.push({ language: fence[1], text: body.join('\n'), line: start + 1 });
    }
    if (item.blocks.length !== wanted) throw new Error(`line ${item.line}: ${item.name} lacks its blocks`);
    items.push(item);
  }
  return items;
}

// Where ACTUAL differs from the printed EXPECTED ("<number>" matching any number), or null.
function difference(expected, actual, where = '') {
  if (expected === '<number>') return typeof actual === 'number' ? null : `${where || '.'}: ${JSON.stringify(actual)} is not a number`;
  if (expected === '<time>') {
    return typeof actual === 'string' && /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(actual) ? null : `${where || '.'}: ${JSON.stringify(actual)} is not a time`;
  }
  if (Array.isArray(expected)) {
    if (!Array.isArray(actual) || actual.length !== expected.length) return `${where || '.'}: ${JSON.stringify(actual)}`;
    for (let i = 0; i < expected.length; i++) {
      const found = difference(expected[i], actual[i], `${where}[${i}]`);
      if (found) return found;
    }
    return null;
  }
  if (expected && typeof expected === 'object') {
    if (!actual || typeof actual !== 'object' || Array.isArray(actual)) return `${where || '.'}: ${JSON.stringify(actual)}`;
    const keys = new Set([...Object.keys(expected), ...Object.keys(actual)]);
    for (const key of keys) {
      if (!(key in actual)) return `${where}.${key} missing`;
      if (!(key in expected)) return `${where}.${key} not printed: ${JSON.stringify(actual[key])}`;
      const found = difference(expected[key], actual[key], `${where}.${key}`);
      if (found) return found;
    }
    return null;
  }
  return Object.is(expected, actual) ? null : `${where || '.'}: ${JSON.stringify(actual)} instead of ${JSON.stringify(expected)}`;
}

// An http block: METHOD PATH on its first line, headers until a blank line, then the body.
function parseHttpRequest(text) {
  const [head, ...bodyLines] = text.split(/\n\n/);
  const [requestLine, ...headerLines] = head.split('\n');
  const [method, target] = requestLine.split(' ');
  const headers = {};
  for (const line of headerLines) {
    const at = line.indexOf(':');
    headers[line.slice(0, at).trim()] = line.slice(at + 1).trim();
  }
  return { method, target, headers, body: bodyLines.length ? bodyLines.join('\n\n') : undefined };
}

// The camera's event stream, read into EVENTS as it comes (the parsed data of each event).
async function openEvents(camera, events, controller) {
  const response = await fetch(`${camera.baseUrl}/camera/events`, {
    headers: { Authorization: camera.authorization },
    signal: controller.signal,
  });
  assert.equal(response.status, 200);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffered = '';
  (async () => {
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buffered += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffered.indexOf('\n\n')) >= 0) {
          const block = buffered.slice(0, end);
          buffered = buffered.slice(end + 2);
          const data = block.split('\n').find((line) => line.startsWith('data: '));
          if (data) events.push(JSON.parse(data.slice(6)));
        }
      }
    } catch {
      // The stream ends when the test aborts it.
    }
  })();
}

async function until(condition, what) {
  const deadline = Date.now() + WAIT_TIMEOUT_MS;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

let camera;
const events = [];
const streamController = new AbortController();

before(async () => {
  camera = await cameraUp({ scene: path.join(sourceDir, 'tests/auto/fast.scene') });
  await openEvents(camera, events, streamController);
});

after(async () => {
  streamController.abort();
  if (camera) await camera.down();
});

function authorizationFor(account) {
  if (account === 'none') return undefined;
  return `Basic ${Buffer.from(`${account}:${camera.password}`).toString('base64')}`;
}

// Runs one example: its waits and camsimctl steps, then its request; the answer back.
async function runExample(example) {
  if (example.ctl) await camera.ctl(...example.ctl.split(' '));
  if (example.wait === 'still') {
    const headers = { Authorization: camera.authorization };
    await until(async () => !(await (await fetch(`${camera.baseUrl}/camera/ptz`, { headers })).json()).moving, 'the PTZ camera to stop');
  }
  const [request, response] = example.blocks;
  let method = 'POST';
  let target;
  let body;
  const headers = {};
  if (request.language === 'json') {
    target = apiPaths[example.api || 'aimcal'];
    body = request.text;
    headers['Content-Type'] = 'application/json';
  } else {
    let requestHeaders;
    ({ method, target, body, headers: requestHeaders } = parseHttpRequest(request.text));
    Object.assign(headers, requestHeaders);
  }
  if (example.size) body = body.padEnd(Number(example.size), ' ');
  const authorization = authorizationFor(example.as || 'operator');
  if (authorization) headers.Authorization = authorization;
  const answer = await fetch(`${camera.baseUrl}${target}`, {
    method,
    headers,
    body,
    signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
  });
  const text = await answer.text();
  if (example.wait === 'checked') {
    const state = JSON.stringify({ apiVersion: '1.1', method: 'getCalibrationCheckState' });
    await until(async () => {
      const reply = await fetch(`${camera.baseUrl}${apiPaths.aimcal}`, {
        method: 'POST',
        headers: { Authorization: camera.authorization, 'Content-Type': 'application/json' },
        body: state,
        signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
      });
      return (await reply.json()).data.state === 0;
    }, 'the check to end');
  }
  if (example.wait === 'stopped') {
    await until(() => events.some((e, i) => i >= example.eventsBefore && ['STOPPED', 'ERROR'].includes(e.values.state)), 'the run to end');
  }
  return { status: answer.status, text, expected: response };
}

test('every example of docs/api.md answers as printed', async () => {
  const items = parseDocument(await readFile(documentPath, 'utf8'));
  const examples = items.filter((item) => item.kind === 'example');
  assert.ok(examples.length > 0, 'the document has examples');
  const failures = [];
  for (const example of examples) {
    example.eventsBefore = events.length;
    const { status, text, expected } = await runExample(example);
    let problem = null;
    if (expected.language === 'http') {
      const printed = Number(expected.text.match(/^HTTP\/1\.1 (\d+)/)[1]);
      if (status !== printed) problem = `status ${status} instead of ${printed}`;
    } else {
      let actual;
      try {
        actual = JSON.parse(text);
      } catch {
        problem = `status ${status}, not JSON: ${text.slice(0, 200)}`;
      }
      if (!problem) problem = difference(JSON.parse(expected.text), actual);
      if (problem && process.env.DOCS_SHOW) console.log(`${example.name}:\n${JSON.stringify(actual, null, 2)}`);
    }
    if (problem) failures.push(`line ${example.line}, ${example.name}: ${problem}`);
  }
  assert.deepEqual(failures, []);
});

test('every json and http block of docs/api.md is an example or an event', async () => {
  const text = await readFile(documentPath, 'utf8');
  const marked = new Set(parseDocument(text).flatMap((item) => item.blocks.map((block) => block.line)));
  const unmarked = [];
  text.split('\n').forEach((line, i) => {
    if (/^```(json|http)$/.test(line) && !marked.has(i + 1)) unmarked.push(i + 1);
  });
  assert.deepEqual(unmarked, [], 'blocks without a marker (lines)');
});

test('every event of docs/api.md was sent in the run above', async () => {
  const items = parseDocument(await readFile(documentPath, 'utf8'));
  const printed = items.filter((item) => item.kind === 'event');
  assert.ok(printed.length > 0, 'the document has events');
  const failures = [];
  // In the document's order: each printed event matches one sent after the one before matched.
  let from = 0;
  for (const item of printed) {
    const expected = JSON.parse(item.blocks[0].text);
    const at = events.findIndex((event, i) => i >= from && !difference(expected, { topic: event.topic, values: event.values }));
    if (at < 0) {
      failures.push(`line ${item.line}, ${item.name}: not sent`);
      if (process.env.DOCS_SHOW) console.log(JSON.stringify(events.slice(from), null, 1));
    } else {
      from = at + 1;
    }
  }
  assert.deepEqual(failures, []);
});

test('the run above sent no automatic calibration state the document does not print', async () => {
  const items = parseDocument(await readFile(documentPath, 'utf8'));
  const printed = new Set(
    items
      .filter((item) => item.kind === 'event')
      .map((item) => JSON.parse(item.blocks[0].text).values.state)
      .filter((state) => state !== undefined),
  );
  const sent = new Set(events.filter((event) => event.topic[1] === 'AutoCalibration').map((event) => event.values.state));
  assert.ok(sent.size > 0, 'the run sent automatic calibration events');
  assert.deepEqual([...sent].filter((state) => !printed.has(state)), [], 'states sent but not printed');
});
