// A look around with the PTZ camera: snapshots all the way round, in three rows about the tilt it
// looks at, shown together, so that a target far outside its view can be found and clicked (or picked
// from the keyboard) to turn the PTZ camera there.
import * as camera from './camera.js';
import { errorText } from './api.js';
import { h, clear, message, busy } from './dom.js';
import { Picture } from './picture.js';
import { directionAt } from './geometry.js';

const ROWS = 3;
const TILE_WIDTH = 320;
const POLL_MS = 100;
// A move of the look around is waited for this long at most.
const MOVE_LIMIT_MS = 20000;

export class Sweep {
  // ONAIM(pan, tilt) when a spot of a snapshot is picked; the caller steers the PTZ camera.
  // ONDONE() once the PTZ camera is back where it looked before.
  constructor(info, onAim, onDone) {
    this.info = info;
    this.onAim = onAim;
    this.onDone = onDone;
    this.pictures = [];
    this.disposed = false;
    this.button = h('button', { type: 'button', class: 'look-around' }, 'Look around');
    this.button.addEventListener('click', () => this.run());
    this.text = h('p', { class: 'sweep-text', hidden: true });
    this.error = h('p', { class: 'message', hidden: true, role: 'alert' });
    this.grid = h('div', { class: 'sweep-grid', hidden: true });
    // The button goes where the caller puts it, the rest under it.
    this.element = h('div', { class: 'sweep' }, this.text, this.grid, this.error);
  }

  // The directions of the grid about POSE, one PTZ view apart, row by row from the top; the
  // third column is POSE's pan.
  directions(pose) {
    const columns = this.columns(pose);
    const result = [];
    for (let row = 0; row < ROWS; row++) {
      const tilt = Math.max(-90, Math.min(90, pose.tilt + (((ROWS - 1) / 2 - row) * pose.vfov)));
      for (let column = 0; column < columns; column++) {
        const pan = pose.pan + (column - 2) * (360 / columns);
        result.push({ pan: ((pan + 540) % 360) - 180, tilt, row, column });
      }
    }
    return result;
  }

  // As many columns as the PTZ camera's views take to go round.
  columns(pose) {
    return Math.max(3, Math.ceil(360 / Math.max(1, pose.hfov)));
  }

  run() {
    return busy(() => this.runNow());
  }

  async runNow() {
    message(this.error, '');
    this.button.disabled = true;
    this.clearPictures();
    this.grid.hidden = true;
    this.text.hidden = false;
    this.text.textContent = 'Looking around: the PTZ camera takes snapshots all the way round…';
    let start;
    try {
      start = await camera.ptzPosition();
      const size = camera.displaySize(this.info.ptz, TILE_WIDTH);
      const columns = this.columns(start);
      const count = columns * ROWS;
      this.grid.style.setProperty('--columns', columns);
      const tiles = [];
      for (const [index, direction] of this.directions(start).entries()) {
        // Along each row one way, back the next, so that the camera never swings far.
        const order = direction.row % 2 ? columns - 1 - direction.column : direction.column;
        tiles.push({ ...direction, index, order });
      }
      tiles.sort((a, b) => a.row - b.row || a.order - b.order);
      for (const tile of tiles) {
        if (this.disposed) return;
        tile.pose = await this.moveAndWait({ move: 'absolute', pan: tile.pan.toFixed(4), tilt: tile.tilt.toFixed(4) });
        tile.picture = new Picture(`Look-around snapshot ${tile.index + 1} of ${count}`, 'ptz', size);
        this.pictures.push(tile.picture);
        await tile.picture.refresh();
      }
      await this.moveAndWait({ move: 'absolute', pan: start.pan.toFixed(4), tilt: start.tilt.toFixed(4) });
      tiles.sort((a, b) => a.index - b.index);
      for (const tile of tiles) {
        const pose = tile.pose;
        tile.picture.element.dataset.pan = pose.pan.toFixed(2);
        tile.picture.element.dataset.tilt = pose.tilt.toFixed(2);
        if (tile.row === (ROWS - 1) / 2 && tile.column === 2) tile.picture.element.classList.add('here');
        tile.picture.onPick((u, v) => {
          const aim = directionAt(pose, u, v, size.width, size.height);
          this.onAim(aim.pan, aim.tilt);
        }, { keyboard: true, label: `Look-around snapshot ${tile.index + 1} of ${count}: arrow keys move the cursor, Enter turns the PTZ camera there` });
      }
      clear(this.grid, tiles.map((tile) => tile.picture.element));
      this.grid.hidden = false;
      this.text.textContent = `The PTZ camera's surroundings, ${columns} snapshots round in ${ROWS} rows; the framed one is where it looks now. Click or tap the target in them (or Tab to one, move the square with the arrow keys and press Enter): the PTZ camera turns there.`;
    } catch (error) {
      this.text.hidden = true;
      message(this.error, `Looking around failed: ${errorText(error)}`);
    } finally {
      this.button.disabled = false;
    }
    if (this.onDone && !this.disposed) await this.onDone();
  }

  async moveAndWait(params) {
    await camera.ptzCommand(params, 'Looking around');
    const started = Date.now();
    for (;;) {
      const pose = await camera.ptzPosition();
      if (!pose.moving || this.disposed || Date.now() - started > MOVE_LIMIT_MS) return pose;
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
    }
  }

  // Takes the snapshots away (the view they showed has changed).
  hide() {
    this.clearPictures();
    this.grid.hidden = true;
    this.text.hidden = true;
  }

  clearPictures() {
    for (const picture of this.pictures) picture.dispose();
    this.pictures = [];
    this.grid.replaceChildren();
  }

  dispose() {
    this.disposed = true;
    this.clearPictures();
  }
}
