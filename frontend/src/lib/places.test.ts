import { describe, expect, it } from "vitest";
import { categoryWord, makeDestination, makePin, renamedPin } from "./places";

describe("categories as words", () => {
  it.each([
    ["CUSTOM", "Other"],
    ["custom", "Other"],
    ["HOME", "Home"],
    ["shelter", "Shelter"],
    ["family", "Family or friends"],
    ["meeting", "Meeting point"],
    ["FIRE_STATION", "Fire station"],
    ["water-point", "Water point"],
    ["", "Other"],
    [undefined, "Other"],
  ])("%s reads %s", (stored, word) => {
    expect(categoryWord(stored)).toBe(word);
  });
});

describe("places from the map", () => {
  it("makes a destination of a known kind at a clicked point", () => {
    const d = makeDestination("  Aunt’s house ", 38.9, -77.03, "family", 5);
    expect(d).toMatchObject({ name: "Aunt’s house", category: "family", latitude: 38.9, longitude: -77.03, priority: 0, createdAt: 5, lastUpdated: 5 });
    expect(d.id).toMatch(/^dest-/);
  });

  it.each([
    ["no name", "  ", 1, 1, "custom", /name/],
    ["no position", "x", Number.NaN, 1, "custom", /position/],
    ["off the map", "x", 91, 1, "custom", /position/],
  ])("refuses a destination with %s", (_name, name, lat, lon, kind, error) => {
    expect(() => makeDestination(name, lat, lon, kind)).toThrow(error);
  });

  it("keeps an unknown kind as Other", () => {
    expect(makeDestination("x", 1, 1, "volcano").category).toBe("custom");
  });

  it("renames a pin and keeps the rest of its record", () => {
    const pin = { ...makePin("Old", 1, 2, "HOME", 7), isFavorite: true };
    expect(renamedPin(pin, "  New name ")).toEqual({ ...pin, name: "New name" });
  });

  it.each([["", /name/], ["x".repeat(121), /120/]])("refuses the new pin name %j", (name, error) => {
    expect(() => renamedPin(makePin("Old", 1, 2), name)).toThrow(error);
  });
});
