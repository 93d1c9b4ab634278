import { describe, expect, it } from "vitest";
import { fullSize, RegionProgress } from "./download-progress";
import { formatProgress } from "../ui/progress";

const MB = 1024 * 1024;

function clock() {
  let t = 0;
  return { now: () => t, advance: (s: number) => (t += s * 1000) };
}

describe("the progress of a region's installation", () => {
  it("adds up the map, search and routing files against the catalogue's sizes, with the time left at the speed so far", () => {
    const c = clock();
    const p = new RegionProgress({ map: 6 * MB, search: 2 * MB, routing: 2 * MB }, c.now);
    expect(p.snapshot()).toMatchObject({ done: 0, total: 10 * MB, percent: 0, secondsLeft: undefined });
    p.update("map", 0, 6 * MB);
    c.advance(100);
    p.update("map", 3 * MB, 6 * MB);
    expect(p.snapshot()).toMatchObject({ done: 3 * MB, total: 10 * MB, percent: 30, secondsLeft: (7 * MB) / (0.03 * MB) });
    expect(formatProgress(p.snapshot())).toBe("3.0 MB of 10 MB (30%) · about 4 min left");
    c.advance(300);
    p.finish("map", 6 * MB);
    p.finish("search", 2 * MB);
    expect(p.snapshot().percent).toBe(80);
    p.update("routing", MB, 2 * MB);
    expect(formatProgress(p.snapshot())).toBe("9.0 MB of 10 MB (90%) · less than a minute left");
    p.finish("routing", 2 * MB);
    expect(p.snapshot()).toMatchObject({ done: 10 * MB, total: 10 * MB, percent: 100, secondsLeft: 0 });
    expect(formatProgress(p.snapshot())).toBe("10 MB of 10 MB (100%) · almost done");
  });

  it("takes the size a download announces over the catalogue's, and drops a part that was left out", () => {
    const p = new RegionProgress({ map: 1000, search: 500, routing: 500 });
    p.update("map", 100, 2000);
    expect(p.snapshot()).toMatchObject({ done: 100, total: 3000 });
    p.finish("map", 2000);
    p.finish("search", 500);
    p.finish("routing"); // failed: its size no longer counts
    expect(p.snapshot()).toMatchObject({ done: 2500, total: 2500, percent: 100 });
  });

  it("measures the file under way while a part's size is unknown", () => {
    const c = clock();
    const p = new RegionProgress({ map: 1000 }, c.now);
    p.update("map", 0, 0);
    c.advance(4);
    p.update("map", 400, 1000);
    expect(p.snapshot()).toMatchObject({ done: 400, total: 1000, percent: undefined, secondsLeft: undefined });
    expect(p.snapshot().current).toEqual({ part: "map", done: 400, total: 1000, secondsLeft: 6 });
    expect(formatProgress(p.snapshot())).toBe("Map: 400 B of 1000 B (40%) · less than a minute left");
    p.update("routing", 50, 0); // no length announced
    expect(formatProgress(p.snapshot())).toBe("450 B so far");
    expect(formatProgress(new RegionProgress({}).snapshot())).toBe("Starting…");
    // Once the unknown parts are done, the share is known again.
    p.finish("search", 300);
    p.finish("routing", 300);
    expect(p.snapshot()).toMatchObject({ total: 1600, percent: 62.5 });
  });

  it("never counts more done than the whole", () => {
    const p = new RegionProgress({ map: 1000, search: 0, routing: 0 });
    p.update("map", 1500, 0);
    expect(p.snapshot()).toMatchObject({ done: 1500, total: 1500, percent: 100 });
  });
});

describe("the full size of a region before it is downloaded", () => {
  it.each([
    [{ size_bytes: 100, search_size_bytes: 20, routing_size_bytes: 30 }, { bytes: 150, complete: true }],
    [{ size_bytes: 100 }, { bytes: 100, complete: false }],
    [{ size_bytes: 100, search_size_bytes: 0, routing_size_bytes: 0 }, { bytes: 100, complete: true }],
    [{}, { bytes: 0, complete: false }],
  ])("%j", (region, size) => {
    expect(fullSize(region)).toEqual(size);
  });
});
