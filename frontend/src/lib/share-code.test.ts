import { describe, expect, it } from "vitest";
import { readShare, shareLink, writeShare, type SharedPlace } from "./share-code";

const shelter: SharedPlace = { kind: "destination", name: "City Hall shelter & clinic", lat: 38.8948, lon: -77.0235, category: "shelter", note: "Door on 2nd St." };

describe("shared place codes", () => {
  it("reads back what it writes, names with any characters included", () => {
    for (const place of [
      shelter,
      { kind: "pin", name: "Café “Zürich” #1 + more?&=", lat: -33.868, lon: 151.2093 },
      { kind: "destination", name: "Pole", lat: 90, lon: -180 },
    ] as SharedPlace[]) {
      const text = writeShare(place);
      expect(text.startsWith(`tovra-maps:${place.kind}?v=1&`)).toBe(true);
      expect(readShare(text)).toEqual(place);
    }
  });

  it("writes the link of the shared page", () => {
    const link = shareLink(shelter);
    expect(link.startsWith("/shared/destination/?code=")).toBe(true);
    expect(decodeURIComponent(link.split("code=")[1])).toBe(writeShare(shelter));
  });

  it.each([
    ["", /empty/],
    ["https://example.com/some/page", /not a Tovra Maps code.*https:\/\/example\.com/],
    ["WIFI:S:home;T:WPA;P:secret;;", /not a Tovra Maps code/],
    ["tovra-maps:destination?name=A&lat=1&lon=2", /no format version/],
    ["tovra-maps:destination?v=2&name=A&lat=1&lon=2", /newer Tovra Maps \(format 2\)/],
    ["tovra-maps:destination?v=0&name=A&lat=1&lon=2", /unknown format/],
    ["tovra-maps:route?v=1&name=A&lat=1&lon=2", /holds a “route”/],
    ["tovra-maps:destination?v=1&name=A&lat=1&lon=2&colour=red", /unknown field “colour”/],
    ["tovra-maps:destination?v=1&name=A&name=B&lat=1&lon=2", /“name” twice/],
    ["tovra-maps:destination?v=1&name=A&lat=91&lon=2", /position on the map/],
    ["tovra-maps:destination?v=1&name=A&lat=1e1&lon=2", /not a latitude and longitude/],
    ["tovra-maps:destination?v=1&name=A&lat=1", /not a latitude and longitude/],
    ["tovra-maps:destination?v=1&name=&lat=1&lon=2", /name of 1 to 120/],
    [`tovra-maps:destination?v=1&name=${"x".repeat(121)}&lat=1&lon=2`, /name of 1 to 120/],
    ["tovra-maps:destination?v=1&name=A&lat=1&lon=2&category=%3Cscript%3E", /kind cannot be shared/],
    [`tovra-maps:pin?v=1&name=A&lat=1&lon=2&note=${"n".repeat(2000)}`, /too long/],
  ])("refuses %j", (text, why) => {
    expect(() => readShare(text)).toThrow(why);
  });

  it("says so when a pin's code is opened as a destination", () => {
    const pin = writeShare({ kind: "pin", name: "Car park", lat: 1, lon: 2 });
    expect(readShare(pin, "pin").name).toBe("Car park");
    expect(() => readShare(pin, "destination")).toThrow(/holds a pin, not a destination/);
  });
});
