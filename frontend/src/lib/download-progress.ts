// How far the installation of a region has come, over all of its files (map, search data, routing
// tiles): bytes done of the whole, the share in percent and the time left at the speed so far.
import { secondsLeft } from "../ui/time";

export type PartKey = "map" | "search" | "routing";

export interface PartState {
  expected?: number; // the catalogue's size, when it gives one
  total?: number; // the size the download itself announced
  done: number;
  finished: boolean;
}

export interface ProgressSnapshot {
  done: number;
  total: number; // 0 while no size is known
  percent: number | undefined; // undefined while the size of a part is unknown
  secondsLeft: number | undefined;
  // The file that moved last, for when the whole cannot be measured yet.
  current?: { part: PartKey; done: number; total: number; secondsLeft: number | undefined };
}

export class RegionProgress {
  private parts = new Map<PartKey, PartState>();
  private startedAt: number | undefined;
  private last: PartKey | undefined;

  constructor(
    expected: Partial<Record<PartKey, number | undefined>>,
    private now: () => number = Date.now,
  ) {
    for (const key of ["map", "search", "routing"] as const) {
      const size = expected[key];
      this.parts.set(key, { expected: typeof size === "number" && size >= 0 ? size : undefined, done: 0, finished: false });
    }
  }

  private part(key: PartKey): PartState {
    return this.parts.get(key)!;
  }

  // Bytes of one file so far; `total` is what its download announced (0: not announced).
  update(key: PartKey, done: number, total = 0): void {
    this.startedAt ??= this.now();
    const p = this.part(key);
    p.done = Math.max(0, done);
    if (total > 0) p.total = total;
    this.last = key;
  }

  // A file is complete (with its size, when known), or was left out (then its size no longer counts).
  finish(key: PartKey, bytes?: number): void {
    this.startedAt ??= this.now();
    const p = this.part(key);
    p.finished = true;
    if (bytes !== undefined && bytes >= 0) p.done = p.total = bytes;
    else p.total = p.done;
  }

  snapshot(): ProgressSnapshot {
    let done = 0;
    let total = 0;
    let unknown = false;
    for (const p of this.parts.values()) {
      done += p.done;
      const size = p.finished ? p.done : (p.total ?? p.expected);
      if (size === undefined) unknown = true;
      else total += Math.max(size, p.done);
    }
    const percent = total > 0 && !unknown ? Math.min(100, (done / total) * 100) : undefined;
    const elapsed = this.startedAt === undefined ? 0 : (this.now() - this.startedAt) / 1000;
    const speed = elapsed > 0 ? done / elapsed : 0;
    const snapshot: ProgressSnapshot = { done, total, percent, secondsLeft: percent === undefined || done === 0 ? undefined : secondsLeft(total, done, speed) };
    const last = this.last && this.part(this.last);
    if (this.last && last && !last.finished && last.total)
      snapshot.current = { part: this.last, done: last.done, total: last.total, secondsLeft: last.done ? secondsLeft(last.total, last.done, speed) : undefined };
    return snapshot;
  }
}

// The full size of a region before it is downloaded: map, search data and routing tiles, as far
// as the catalogue gives them.
export function fullSize(region: { size_bytes?: number; search_size_bytes?: number; routing_size_bytes?: number }): {
  bytes: number;
  complete: boolean;
} {
  const parts = [region.size_bytes, region.search_size_bytes, region.routing_size_bytes];
  const known = parts.filter((n): n is number => typeof n === "number" && Number.isFinite(n) && n >= 0);
  return { bytes: known.reduce((a, b) => a + b, 0), complete: known.length === parts.length };
}
