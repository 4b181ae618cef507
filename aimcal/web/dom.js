// Small helpers to build the views' elements.

// h('button', {type: 'button', onclick: f}, 'Text', child...)
export function h(tag, attributes = {}, ...children) {
  const element = tag === 'svg' || SVG_TAGS.has(tag)
    ? document.createElementNS('http://www.w3.org/2000/svg', tag)
    : document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') element.addEventListener(name.slice(2), value);
    else if (name === 'dataset') Object.assign(element.dataset, value);
    else if (name === 'text') element.textContent = value;
    else element.setAttribute(name, value === true ? '' : String(value));
  }
  append(element, children);
  return element;
}

const SVG_TAGS = new Set(['circle', 'line', 'rect', 'text', 'g', 'path', 'polyline']);

function append(element, children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function clear(element, ...children) {
  element.replaceChildren();
  append(element, children);
}

// A line of text under a control for what the control caused: an error (role alert), a warning
// or a note.  The element's other classes stay.
export function message(element, text, kind = 'error') {
  element.textContent = text || '';
  element.classList.remove('error', 'note', 'warning');
  element.classList.add('message');
  if (text) element.classList.add(kind);
  element.hidden = !text;
}

// Formats an angle in degrees with two decimals.
export function degrees(value) {
  return `${Number(value).toFixed(2)}°`;
}

// Runs the async FN as one piece of work of the page: document.body's data-busy counts those
// under way, so that anyone watching (a test, a script) can tell when the page has settled.
export async function busy(fn) {
  const body = document.body;
  body.dataset.busy = String(Number(body.dataset.busy || 0) + 1);
  try {
    return await fn();
  } finally {
    body.dataset.busy = String(Number(body.dataset.busy) - 1);
  }
}

// FN as an event handler counted by busy().
export function busyHandler(fn) {
  return (...args) => busy(() => fn(...args));
}

// A duration of SECONDS in words: "34 s", "2 min 05 s".
export function duration(seconds) {
  const whole = Math.max(0, Math.round(seconds));
  if (whole < 60) return `${whole} s`;
  return `${Math.floor(whole / 60)} min ${String(whole % 60).padStart(2, '0')} s`;
}
