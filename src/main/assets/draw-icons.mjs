// Draws the two 32 x 32 icons (window and tray) into icons/. Run by hand when the pictures change:
//   node src/main/assets/draw-icons.mjs
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { encodeRgbaPng } from "./png.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const SIZE = 32;

// A map pin: a round head with a hole, narrowing to a point below.
function inPin(x, y, cx, top, r) {
  const cy = top + r;
  const d = Math.hypot(x - cx, y - cy);
  if (d <= r) return d > r * 0.4;
  const tipY = cy + r * 2.1;
  if (y > cy && y <= tipY) {
    const half = r * (1 - (y - cy) / (tipY - cy));
    return Math.abs(x - cx) <= half;
  }
  return false;
}

function draw(background, pinColour, accent, withBand) {
  const rgba = Buffer.alloc(SIZE * SIZE * 4);
  for (let y = 0; y < SIZE; y++) {
    for (let x = 0; x < SIZE; x++) {
      const px = x + 0.5, py = y + 0.5;
      let c = background;
      if (withBand && py > 22 && py < 27) c = accent; // a road across the map
      if (inPin(px, py, 16, 4, 8.5)) c = pinColour;
      const i = (y * SIZE + x) * 4;
      rgba[i] = c[0];
      rgba[i + 1] = c[1];
      rgba[i + 2] = c[2];
      rgba[i + 3] = 255; // fully opaque
    }
  }
  return rgba;
}

const windowIcon = draw([18, 78, 96], [255, 255, 255], [64, 160, 120], true);
const trayIcon = draw([232, 110, 36], [30, 30, 30], [0, 0, 0], false);
fs.mkdirSync(path.join(root, "icons"), { recursive: true });
fs.writeFileSync(path.join(root, "icons/32x32.png"), encodeRgbaPng(SIZE, SIZE, windowIcon));
fs.writeFileSync(path.join(root, "icons/tray.png"), encodeRgbaPng(SIZE, SIZE, trayIcon));
