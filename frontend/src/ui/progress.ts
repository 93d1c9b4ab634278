// The bar and the line that follow a region's installation on the region pages.
import { RegionProgress, type PartKey, type ProgressSnapshot } from "../lib/download-progress";
import type { InstallWatch } from "../lib/regions";
import { element, formatBytes } from "./layout";
import { formatTimeLeft } from "./time";

const PART_NAMES: Record<PartKey, string> = { map: "Map", search: "Search data", routing: "Routing data" };

export function formatProgress(s: ProgressSnapshot): string {
  if (s.total <= 0 || s.percent === undefined) {
    // The whole cannot be measured yet: the file under way can.
    const c = s.current;
    if (!c) return s.done > 0 ? `${formatBytes(s.done)} so far` : "Starting…";
    const parts = [`${PART_NAMES[c.part]}: ${formatBytes(c.done)} of ${formatBytes(c.total)} (${Math.floor(Math.min(100, (c.done / c.total) * 100))}%)`];
    const left = formatTimeLeft(c.secondsLeft);
    if (left) parts.push(left);
    return parts.join(" · ");
  }
  const parts = [`${formatBytes(s.done)} of ${formatBytes(s.total)} (${Math.floor(s.percent)}%)`];
  const left = formatTimeLeft(s.secondsLeft);
  if (left) parts.push(left);
  return parts.join(" · ");
}

// Redraws at most every 200 ms: progress events can come many times a second.
const REDRAW_MS = 200;

export function mountProgress(container: HTMLElement, expected: Partial<Record<PartKey, number | undefined>>): InstallWatch & { end(): void } {
  const progress = new RegionProgress(expected);
  const bar = element("progress", { max: "100" });
  const text = element("p", { className: "progress-text", "aria-live": "polite" });
  const box = element("div", { className: "progress", id: `${container.id}-progress` }, bar, text);
  container.after(box);
  let last = 0;
  let pending: number | undefined;
  const draw = () => {
    pending = undefined;
    last = Date.now();
    const s = progress.snapshot();
    if (s.percent === undefined) bar.removeAttribute("value");
    else bar.value = s.percent;
    text.textContent = formatProgress(s);
    box.dataset.percent = s.percent === undefined ? "" : String(Math.floor(s.percent));
    box.dataset.done = String(s.done);
  };
  const soon = () => {
    if (pending !== undefined) return;
    pending = window.setTimeout(draw, Math.max(0, REDRAW_MS - (Date.now() - last)));
  };
  draw();
  return {
    update(part, done, total) {
      progress.update(part, done, total);
      soon();
    },
    finish(part, bytes) {
      progress.finish(part, bytes);
      soon();
    },
    end() {
      window.clearTimeout(pending);
      box.remove();
    },
  };
}
