import { describe, expect, it } from "vitest";
import { distanceKm, formatKm, ordered, rankOf, type Hit } from "./search-rank";

const exact = { tier: 0 as const, edits: 0, extraWords: 0 };
const longer = { tier: 0 as const, edits: 0, extraWords: 1 };
const completed = { tier: 1 as const, edits: 0, extraWords: 0 };
const misspelt = { tier: 2 as const, edits: 1, extraWords: 0 };

describe("ranking", () => {
  it("puts exact words before completed before misspelt; a found number, then the whole name, first within each", () => {
    const ranks = [
      rankOf(exact, true, true),
      rankOf(longer, true, true),
      rankOf(exact, true, false),
      rankOf(longer, true, false),
      rankOf(completed, true, true),
      rankOf(misspelt, false, false),
    ];
    expect(ranks).toEqual([...ranks].sort((a, b) => a - b));
    expect(new Set(ranks).size).toBe(ranks.length);
  });

  it("orders equals by distance and keeps a place found twice once", () => {
    const hit = (name: string, lon: number, rank = 0): Hit => ({
      name, detail: "", lon, lat: 38.9, kind: "place", rank, distanceKm: distanceKm({ lon: -77, lat: 38.9 }, { lon, lat: 38.9 }),
    });
    const found = ordered([hit("Far", -76.5), hit("Near", -77.01), hit("Best but far", -75, -1), hit("Near", -77.01)]);
    expect(found.map((h) => h.name)).toEqual(["Best but far", "Near", "Far"]);
  });
});

describe("distances", () => {
  it("measures along the earth and reads well", () => {
    expect(distanceKm({ lon: -77, lat: 38.9 }, { lon: -77, lat: 39.0 })).toBeCloseTo(11.12, 1);
    expect([0.004, 0.26, 1.234, 12.6].map(formatKm)).toEqual(["10 m", "260 m", "1.2 km", "13 km"]);
  });
});
