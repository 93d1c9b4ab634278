import { describe, expect, it } from "vitest";
import { EXPORT_FORMAT, readExport } from "./export-file";

const pin = { id: "pin-1", name: "Home", latitude: 38.9, longitude: -77.03 };

describe("reading an export of places", () => {
  it("keeps the records and fills what a record needs", () => {
    const { pins, destinations } = readExport(JSON.stringify({ format: EXPORT_FORMAT, pins: [pin], destinations: [] }));
    expect(pins[0]).toMatchObject({ ...pin, category: "CUSTOM", isActive: true, priority: 0 });
    expect(typeof pins[0].lastUpdated).toBe("number");
    expect(destinations).toEqual([]);
  });

  it.each([
    ["text that is not JSON", "{"],
    ["another format", JSON.stringify({ format: "other", pins: [pin] })],
    ["a pin off the map", JSON.stringify({ format: EXPORT_FORMAT, pins: [pin, { ...pin, latitude: 91 }] })],
    ["a pin without an id", JSON.stringify({ format: EXPORT_FORMAT, pins: [{ ...pin, id: "" }] })],
  ])("refuses %s as a whole", (_name, text) => {
    expect(() => readExport(text)).toThrow();
  });
});
