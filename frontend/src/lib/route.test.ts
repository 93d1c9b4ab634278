import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { decodePolyline, formatDistance, formatDuration, goesNowhere, maneuverSpot, metresBetween, readRoute, samePlace } from "./route";

function encode(points: [number, number][], precision = 6): string {
  const factor = 10 ** precision;
  let out = "";
  let lastLat = 0;
  let lastLon = 0;
  const put = (value: number) => {
    let v = value < 0 ? ~(value << 1) : value << 1;
    while (v >= 0x20) {
      out += String.fromCharCode((0x20 | (v & 0x1f)) + 63);
      v >>= 5;
    }
    out += String.fromCharCode(v + 63);
  };
  for (const [lon, lat] of points) {
    const la = Math.round(lat * factor);
    const lo = Math.round(lon * factor);
    put(la - lastLat);
    put(lo - lastLon);
    lastLat = la;
    lastLon = lo;
  }
  return out;
}

describe("route line", () => {
  it("decodes the well-known five-digit example, latitude first", () => {
    expect(decodePolyline("_p~iF~ps|U_ulLnnqC_mqNvxq`@", 5)).toEqual([
      [-120.2, 38.5],
      [-120.95, 40.7],
      [-126.453, 43.252],
    ]);
  });
  it("reads six decimal places", () => {
    const points: [number, number][] = [[-83.123456, 40.654321], [-83.1, 40.7]];
    expect(decodePolyline(encode(points))).toEqual(points);
  });
  it("fails on a line cut short", () => {
    expect(() => decodePolyline("_p~iF~ps|U_ulL")).toThrow(/cut short/); // a latitude without its longitude
    expect(() => decodePolyline("_p~iF~ps|U_")).toThrow(/cut short/);
  });
});

describe("route answer", () => {
  const shape = encode([[-83, 40], [-83.01, 40], [-83.01, 40.01]]);
  it("reads summary, line and maneuvers of a plain route", () => {
    const route = readRoute({
      summary: { length_km: 2.5, time_seconds: 300 },
      shape,
      maneuvers: [
        { instruction: "Drive west on Elm St.", street_names: ["Elm St"], maneuver_type: 2, begin_shape_index: 0, end_shape_index: 1, length_km: 1.2, time_seconds: 100 },
        { instruction: "You have arrived.", street_names: [], maneuver_type: 4, begin_shape_index: 2, end_shape_index: 2, length_km: 0, time_seconds: 0 },
      ],
    });
    expect(route.lengthKm).toBe(2.5);
    expect(route.timeSeconds).toBe(300);
    expect(route.line).toHaveLength(3);
    expect(route.maneuvers.map((m) => [m.instruction, m.type, m.endShapeIndex])).toEqual([
      ["Drive west on Elm St.", 2, 1],
      ["You have arrived.", 4, 2],
    ]);
  });

  it("joins the legs of a route through stops, shifting each leg's shape indices", () => {
    const leg1 = encode([[-83, 40], [-83.01, 40]]);
    const leg2 = encode([[-83.01, 40], [-83.01, 40.01], [-83.02, 40.01]]);
    const route = readRoute(
      {
        summary: { length_km: 9, time_seconds: 9 },
        shape: leg1,
        maneuvers: [],
        trip: {
          summary: { length: 3.5, time: 420 },
          legs: [
            { shape: leg1, maneuvers: [{ instruction: "a", type: 1, begin_shape_index: 0, end_shape_index: 1, length: 1, time: 60 }] },
            { shape: leg2, maneuvers: [{ instruction: "b", type: 4, begin_shape_index: 2, end_shape_index: 2, length: 0, time: 0 }] },
          ],
        },
      },
      true,
    );
    expect(route.line).toHaveLength(5);
    expect([route.lengthKm, route.timeSeconds]).toEqual([3.5, 420]);
    expect(route.maneuvers.map((m) => [m.instruction, m.beginShapeIndex, m.lengthKm])).toEqual([
      ["a", 0, 1],
      ["b", 4, 0],
    ]);
  });

  it.each([
    ["no answer", null, false],
    ["no line", { summary: {} }, false],
    ["stops but no trip", { summary: {}, shape }, true],
  ])("refuses %s", (_name, answer, stops) => {
    expect(() => readRoute(answer, stops)).toThrow();
  });

  it("formats distances and durations", () => {
    expect([formatDistance(0.42), formatDistance(3.21), formatDistance(42.4)]).toEqual(["420 m", "3.2 km", "42 km"]);
    expect([formatDuration(59), formatDuration(3900)]).toEqual(["1 min", "1 h 5 min"]);
  });

  it.each([
    [0, "< 1 min"],
    [4, "< 1 min"],
    [29, "< 1 min"],
    [30, "1 min"],
    [3599, "1 h 0 min"],
  ])("a leg of %d s reads %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe("route ends and steps", () => {
  const a = { lat: 38.896, lon: -77.033 };
  it.each([
    ["the same point", a, true],
    ["10 m north", { lat: 38.896 + 10 / 111_195, lon: -77.033 }, true],
    ["20 m east", { lat: 38.896, lon: -77.033 + 20 / (111_195 * Math.cos((38.896 * Math.PI) / 180)) }, false],
    ["a block away", { lat: 38.9, lon: -77.033 }, false],
  ])("%s is the same place: %s", (_name, b, same) => {
    expect(samePlace(a, b)).toBe(same);
  });

  it("measures a degree of latitude as about 111 km", () => {
    expect(metresBetween({ lat: 0, lon: 0 }, { lat: 1, lon: 0 })).toBeCloseTo(111_195, -2);
  });

  const line: [number, number][] = [[-77.033, 38.896], [-77.033, 38.898], [-77.03, 38.898]];
  it.each([
    ["the first step", 0, line[0]],
    ["a middle step", 1, line[1]],
    ["an index past the end", 9, line[2]],
    ["a negative index", -3, line[0]],
  ])("%s shows its spot", (_name, index, spot) => {
    expect(maneuverSpot({ line }, { beginShapeIndex: index })).toEqual(spot);
  });

  it("has no spot on an empty line", () => {
    expect(maneuverSpot({ line: [] }, { beginShapeIndex: 0 })).toBeUndefined();
  });

  it.each([
    ["a real route", { line, lengthKm: 0.5 }, false],
    ["no line at all", { line: [], lengthKm: 0 }, true],
    ["one point twice", { line: [line[0], line[0]] as [number, number][], lengthKm: 0 }, true],
    ["a few metres on the same road", { line: [line[0], [-77.033, 38.89603]] as [number, number][], lengthKm: 0.003 }, true],
    ["a short but real hop", { line: [line[0], [-77.033, 38.8963]] as [number, number][], lengthKm: 0.033 }, false],
  ])("%s goes nowhere: %s", (_name, route, nowhere) => {
    expect(goesNowhere(route)).toBe(nowhere);
  });
});

// The routing library's own answers (recorded over the street grid of the routing fixture), read
// from the trip the native answer carries.
const fixtures = resolve(process.cwd(), "../../shared/fixtures/valhalla/answers");
describe.skipIf(!existsSync(fixtures))("route answers of the routing library", () => {
  it.each(["route-2pt.json", "route-3pt-through.json", "route-pedestrian.json"])("reads %s", (name) => {
    const raw = JSON.parse(readFileSync(resolve(fixtures, name), "utf8"));
    const route = readRoute({ trip: raw.trip }, true);
    expect(route.lengthKm).toBe(raw.trip.summary.length);
    expect(route.timeSeconds).toBe(raw.trip.summary.time);
    const last = route.maneuvers[route.maneuvers.length - 1];
    expect(last.endShapeIndex).toBe(route.line.length - 1);
    for (const [lon, lat] of route.line) {
      expect(lat).toBeGreaterThan(38.88);
      expect(lat).toBeLessThan(38.92);
      expect(lon).toBeGreaterThan(-77.05);
      expect(lon).toBeLessThan(-77.01);
    }
    expect(route.maneuvers[0].instruction).toMatch(/^(Drive|Walk|Bike)/);
  });
});
