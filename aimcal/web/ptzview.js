// The PTZ camera's live view: its snapshot, refreshed a few times a second while it moves, its
// position in words, click-to-centre and fine steps.
import * as camera from './camera.js';
import { errorText } from './api.js';
import { h, message, degrees, busy } from './dom.js';
import { Picture } from './picture.js';

const POLL_MS = 250;
// A move of the PTZ camera is watched this long at most; "Refresh" shows it after that.
const WATCH_LIMIT_MS = 60000;
const STEPS = [0.1, 0.5, 2];

export class PtzView {
  // OPTIONS.controls: click-to-centre and the step buttons; OPTIONS.onPose(pose) after each
  // position read; OPTIONS.onMoved() after each move it sent that the camera took.
  constructor(info, options = {}) {
    this.options = options;
    this.size = camera.displaySize(info.ptz, 640);
    this.picture = new Picture('The PTZ camera\'s view', 'ptz', this.size);
    this.pose = { pan: 0, tilt: 0, moving: false, hfov: info.ptz.hfov, vfov: info.ptz.vfov };
    this.watching = null;
    this.disposed = false;
    this.position = h('p', { class: 'position', 'aria-live': 'off' }, 'Position: …');
    this.error = h('p', { class: 'message', hidden: true, role: 'alert' });
    const refresh = h('button', { type: 'button', onclick: () => this.watch() }, 'Refresh view');
    const parts = [this.picture.element, this.position];
    if (options.controls) {
      this.picture.onPick((u, v) =>
        this.command({ center: `${u.toFixed(2)},${v.toFixed(2)}`, size: `${this.size.width}x${this.size.height}` }, 'Centring the PTZ camera'),
      );
      this.picture.element.tabIndex = 0;
      this.picture.element.setAttribute('aria-label', 'PTZ view: click to centre that spot, arrow keys step the camera');
      this.picture.element.addEventListener('keydown', (event) => this.key(event));
      parts.push(this.stepControls());
    }
    // The row of the view's buttons, which its user may add to.
    this.actions = h('div', { class: 'actions' }, refresh);
    parts.push(this.actions, this.error);
    this.element = h('div', { class: 'ptz-view' }, parts);
  }

  stepControls() {
    this.step = STEPS[1];
    const choices = STEPS.map((step) => {
      const id = `step-${String(step).replace('.', '-')}`;
      const input = h('input', { type: 'radio', name: 'step', id, value: step, checked: step === this.step });
      input.addEventListener('change', () => {
        if (input.checked) this.step = step;
      });
      return h('label', { class: 'choice small', for: id }, input, h('span', {}, `${step}°`));
    });
    const button = (label, symbol, pan, tilt) =>
      h('button', { type: 'button', class: `step ${label.toLowerCase()}`, 'aria-label': `Step ${label.toLowerCase()}`,
        onclick: () => this.nudge(pan, tilt) }, symbol);
    return h(
      'div',
      { class: 'steps' },
      h('fieldset', {}, h('legend', {}, 'Step size'), choices),
      h(
        'div',
        { class: 'pad', role: 'group', 'aria-label': 'Fine steps' },
        button('Up', '▲', 0, 1),
        button('Left', '◀', -1, 0),
        button('Right', '▶', 1, 0),
        button('Down', '▼', 0, -1),
      ),
    );
  }

  key(event) {
    const moves = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, 1], ArrowDown: [0, -1] };
    const move = moves[event.key];
    if (!move) return;
    event.preventDefault();
    this.nudge(...move);
  }

  nudge(pan, tilt) {
    return this.command({ move: 'relative', pan: pan * this.step, tilt: tilt * this.step }, 'Stepping the PTZ camera');
  }

  // Sends a command to the PTZ camera and watches it move; its error goes under the view.
  command(params, what) {
    return busy(() => this.commandNow(params, what));
  }

  async commandNow(params, what) {
    message(this.error, '');
    try {
      const target = await camera.ptzCommand(params, what);
      if (this.options.onMoved) this.options.onMoved();
      this.showPosition({ ...this.pose, ...target, moving: true });
      await this.watch();
      return target;
    } catch (error) {
      message(this.error, `${what} failed: ${errorText(error)}`);
      return null;
    }
  }

  // Takes back the last failure shown under the view, once it no longer holds.
  clearError() {
    message(this.error, '');
  }

  moveTo(pan, tilt) {
    return this.command({ move: 'absolute', pan: pan.toFixed(4), tilt: tilt.toFixed(4) }, 'Moving the PTZ camera');
  }

  showPosition(pose) {
    this.pose = { ...this.pose, ...pose };
    this.position.textContent = `Position: pan ${degrees(this.pose.pan)}, tilt ${degrees(this.pose.tilt)}${this.pose.moving ? ' (moving…)' : ''}`;
    this.position.dataset.moving = String(Boolean(this.pose.moving));
    if (this.options.onPose) this.options.onPose(this.pose);
  }

  // Follows the camera until it stands still (bounded), refreshing the snapshot as it goes and
  // once more after it stopped.  A second call while one runs joins it.
  watch() {
    if (this.watching) {
      this.again = true;
      return this.watching;
    }
    this.picture.element.dataset.settled = 'false';
    this.watching = busy(async () => {
      const started = Date.now();
      try {
        do {
          this.again = false;
          const pose = await camera.ptzPosition();
          if (this.disposed) return;
          this.showPosition(pose);
          await this.picture.refresh();
          if (!pose.moving && !this.again) break;
          await new Promise((resolve) => setTimeout(resolve, POLL_MS));
        } while (!this.disposed && Date.now() - started < WATCH_LIMIT_MS);
        if (!this.pose.moving) this.picture.element.dataset.settled = 'true';
        // The camera answers again: an earlier failure no longer holds.
        message(this.error, '');
      } catch (error) {
        message(this.error, errorText(error));
      } finally {
        this.watching = null;
      }
    });
    return this.watching;
  }

  dispose() {
    this.disposed = true;
    this.picture.dispose();
  }
}
