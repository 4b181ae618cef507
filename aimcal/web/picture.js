// An image of the camera with marks drawn over it in the image's own pixels, scaled with it.
import { h, busy } from './dom.js';
import * as camera from './camera.js';

export class Picture {
  // LABEL names the image for screen readers; SOURCE is 1..4 or 'ptz'.
  constructor(label, source, size) {
    this.source = source;
    this.size = size;
    this.url = null;
    this.loads = 0;
    this.img = h('img', { alt: label, width: size.width, height: size.height, draggable: 'false' });
    this.overlay = h('svg', {
      class: 'overlay',
      viewBox: `0 0 ${size.width} ${size.height}`,
      preserveAspectRatio: 'none',
      'aria-hidden': 'true',
    });
    this.element = h('div', { class: 'picture', dataset: { source: String(source) } }, this.img, this.overlay);
  }

  // Loads a fresh image; resolves once it is shown.
  refresh() {
    return busy(() => this.load());
  }

  async load() {
    const url = await camera.image(this.source, this.size);
    await new Promise((resolve) => {
      this.img.onload = resolve;
      this.img.onerror = resolve;
      this.img.src = url;
    });
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = url;
    this.loads += 1;
    this.element.dataset.loads = String(this.loads);
  }

  // ONPICK(u, v) with the image pixel of a click or tap.  With OPTIONS.keyboard the image takes
  // the focus too: the arrow keys move a picking cursor over it (with Shift in larger steps) and
  // Enter or Space picks where it is.
  onPick(onpick, options = {}) {
    this.element.classList.add('pickable');
    this.element.addEventListener('click', (event) => {
      const box = this.img.getBoundingClientRect();
      if (box.width <= 0 || box.height <= 0) return;
      const u = ((event.clientX - box.left) / box.width) * this.size.width;
      const v = ((event.clientY - box.top) / box.height) * this.size.height;
      if (u < 0 || v < 0 || u > this.size.width || v > this.size.height) return;
      onpick(u, v);
    });
    if (options.keyboard) this.keyboardPicking(onpick, options.label);
  }

  keyboardPicking(onpick, label) {
    const element = this.element;
    element.tabIndex = 0;
    element.setAttribute('role', 'application');
    element.setAttribute('aria-label', label || `${this.img.alt}: arrow keys move the cursor, Enter picks`);
    this.cursor = { u: this.size.width / 2, v: this.size.height / 2 };
    const show = (shown) => this.draw('cursor', shown ? [this.cursorMark()] : []);
    element.addEventListener('focus', () => show(element.matches(':focus-visible')));
    element.addEventListener('blur', () => show(false));
    element.addEventListener('keydown', (event) => {
      const moves = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
      if (moves[event.key]) {
        event.preventDefault();
        const step = (event.shiftKey ? 10 : 1) * Math.max(1, this.size.width / 80);
        const [du, dv] = moves[event.key];
        this.cursor = {
          u: Math.min(Math.max(this.cursor.u + du * step, 0), this.size.width),
          v: Math.min(Math.max(this.cursor.v + dv * step, 0), this.size.height),
        };
        show(true);
      } else if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        show(true);
        onpick(this.cursor.u, this.cursor.v);
      }
    });
  }

  // The keyboard's picking cursor: a square around the spot Enter picks.
  cursorMark() {
    const r = this.unit;
    const { u, v } = this.cursor;
    return h(
      'g',
      { class: 'mark cursor', 'data-u': u.toFixed(2), 'data-v': v.toFixed(2) },
      h('rect', { x: u - r, y: v - r, width: 2 * r, height: 2 * r }),
      h('line', { x1: u, y1: v - r * 0.4, x2: u, y2: v + r * 0.4 }),
      h('line', { x1: u - r * 0.4, y1: v, x2: u + r * 0.4, y2: v }),
    );
  }

  // Replaces the marks of layer NAME with ELEMENTS (SVG, in image pixels).
  draw(name, elements) {
    let layer = this.overlay.querySelector(`g[data-layer="${name}"]`);
    if (!layer) {
      layer = h('g', { 'data-layer': name });
      this.overlay.append(layer);
    }
    layer.replaceChildren(...elements);
  }

  // The mark's size in image pixels: a thirtieth of the width, never under 6.
  get unit() {
    return Math.max(6, this.size.width / 30);
  }

  // A round marker with a number beside it.
  marker(u, v, label, kind) {
    const r = this.unit * 0.7;
    return h(
      'g',
      { class: `mark ${kind}`, 'data-u': u.toFixed(2), 'data-v': v.toFixed(2), 'data-label': label || '' },
      h('circle', { cx: u, cy: v, r }),
      h('line', { x1: u - r * 1.6, y1: v, x2: u - r * 0.4, y2: v }),
      h('line', { x1: u + r * 0.4, y1: v, x2: u + r * 1.6, y2: v }),
      h('line', { x1: u, y1: v - r * 1.6, x2: u, y2: v - r * 0.4 }),
      h('line', { x1: u, y1: v + r * 0.4, x2: u, y2: v + r * 1.6 }),
      label ? h('text', { x: u + r * 1.2, y: v - r * 1.2, 'font-size': this.unit * 1.1 }, label) : null,
    );
  }

  // A cross of lines through (U, V).
  cross(u, v, kind) {
    const r = this.unit * 1.4;
    return h(
      'g',
      { class: `cross ${kind}`, 'data-u': u.toFixed(2), 'data-v': v.toFixed(2) },
      h('line', { x1: u - r, y1: v - r, x2: u + r, y2: v + r }),
      h('line', { x1: u - r, y1: v + r, x2: u + r, y2: v - r }),
    );
  }

  // A rectangle from (U0, V0) to (U1, V1).
  outline(u0, v0, u1, v1, kind) {
    return h('rect', {
      class: `outline ${kind}`,
      x: Math.min(u0, u1),
      y: Math.min(v0, v1),
      width: Math.abs(u1 - u0),
      height: Math.abs(v1 - v0),
      'data-box': [u0, v0, u1, v1].map((n) => n.toFixed(2)).join(','),
    });
  }

  dispose() {
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = null;
  }
}
