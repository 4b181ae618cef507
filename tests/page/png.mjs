// PNG files of at most 256 colours (median cut, no dithering), for screenshots small enough to
// keep in the repository.
import { deflateSync } from 'node:zlib';

const CRC_TABLE = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// The palette of COLOURS boxes cut at their longest side's median, from every 7th pixel.
function medianCut(rgba, colours) {
  const sample = [];
  for (let i = 0; i < rgba.length; i += 4 * 7) sample.push([rgba[i], rgba[i + 1], rgba[i + 2]]);
  let boxes = [sample];
  while (boxes.length < colours) {
    let widest = -1;
    let side = 0;
    let range = -1;
    boxes.forEach((pixels, index) => {
      if (pixels.length < 2) return;
      for (let c = 0; c < 3; c++) {
        let lo = 255;
        let hi = 0;
        for (const p of pixels) {
          if (p[c] < lo) lo = p[c];
          if (p[c] > hi) hi = p[c];
        }
        if (hi - lo > range) {
          range = hi - lo;
          widest = index;
          side = c;
        }
      }
    });
    if (widest < 0 || range <= 0) break;
    const pixels = boxes[widest].sort((a, b) => a[side] - b[side]);
    const half = pixels.length >> 1;
    boxes.splice(widest, 1, pixels.slice(0, half), pixels.slice(half));
  }
  return boxes.map((pixels) => {
    const sum = [0, 0, 0];
    for (const p of pixels) for (let c = 0; c < 3; c++) sum[c] += p[c];
    return sum.map((s) => Math.round(s / pixels.length));
  });
}

// RGBA pixels (WIDTH × HEIGHT) as an indexed PNG file.
export function indexedPng(rgba, width, height, colours = 256) {
  const palette = medianCut(rgba, colours);
  const nearest = new Map();
  const rows = Buffer.alloc((width + 1) * height);
  for (let y = 0; y < height; y++) {
    rows[y * (width + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      const key = (rgba[i] << 16) | (rgba[i + 1] << 8) | rgba[i + 2];
      let index = nearest.get(key);
      if (index === undefined) {
        let best = Infinity;
        palette.forEach(([r, g, b], n) => {
          const d = (r - rgba[i]) ** 2 + (g - rgba[i + 1]) ** 2 + (b - rgba[i + 2]) ** 2;
          if (d < best) {
            best = d;
            index = n;
          }
        });
        nearest.set(key, index);
      }
      rows[y * (width + 1) + 1 + x] = index;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per index
  header[9] = 3; // indexed colour
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('PLTE', Buffer.from(palette.flat())),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
