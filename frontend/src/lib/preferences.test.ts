import { describe, expect, it } from "vitest";
import { decodePreferences, DEFAULT_PREFERENCES, formatDistance, mapThemeOf } from "./preferences";

describe("reading the stored preferences", () => {
  it.each([
    ["nothing stored", null, {}],
    ["an array", [1, 2], {}],
    ["a text", "dark", {}],
    ["every field set", { units: "imperial", mapTheme: "dark", defaultTravelMode: "bicycle", lastUpdated: 5 }, { units: "imperial", mapTheme: "dark", defaultTravelMode: "bicycle", lastUpdated: 5 }],
    ["system theme", { mapTheme: "system" }, { mapTheme: "system" }],
    ["unknown values", { units: "furlongs", mapTheme: "sepia", defaultTravelMode: "boat" }, {}],
    ["wrong types", { units: 1, mapTheme: true, defaultTravelMode: ["auto"], lastUpdated: "5" }, {}],
    ["a fractional time", { lastUpdated: 1.5 }, {}],
    ["upper case", { units: "METRIC", mapTheme: "Dark" }, {}],
  ])("%s", (_, stored, expected) => {
    expect(decodePreferences(stored)).toEqual({ ...DEFAULT_PREFERENCES, ...expected });
  });

  it("keeps fields of a newer build for the next write, and always its own key", () => {
    expect(decodePreferences({ id: "other", language: "de", units: "imperial" })).toEqual({
      ...DEFAULT_PREFERENCES,
      language: "de",
      units: "imperial",
    });
  });
});

describe("what the preferences decide", () => {
  it.each([
    ["light", false, "light"],
    ["light", true, "light"],
    ["dark", false, "dark"],
    ["system", false, "light"],
    ["system", true, "dark"],
  ] as const)("theme %s with a dark system %s draws %s", (mapTheme, systemDark, drawn) => {
    expect(mapThemeOf({ mapTheme }, systemDark)).toBe(drawn);
  });

  it.each([
    [0.42, "metric", "420 m"],
    [3.21, "metric", "3.2 km"],
    [42.4, "metric", "42 km"],
    [0.05, "imperial", "164 ft"],
    [1.609344, "imperial", "1.0 mi"],
    [32.18688, "imperial", "20 mi"],
  ] as const)("%d km in %s is %s", (km, units, text) => {
    expect(formatDistance(km, units)).toBe(text);
  });
});
