import { describe, expect, it } from "vitest";
import { formatLocalTime, formatTimeLeft, secondsLeft } from "./time";

describe("times in the person's own time zone", () => {
  it.each([
    ["2026-01-01T00:00:00Z", "UTC", "Jan 1, 2026, 12:00 AM"],
    ["2026-01-01T00:00:00Z", "America/New_York", "Dec 31, 2025, 7:00 PM"],
    ["2026-01-01T00:00:00Z", "Asia/Tokyo", "Jan 1, 2026, 9:00 AM"],
    ["2026-07-15T12:30:00+02:00", "Europe/Berlin", "Jul 15, 2026, 12:30 PM"],
    [Date.UTC(2026, 2, 3, 4, 5), "UTC", "Mar 3, 2026, 4:05 AM"],
    ["  2026-01-01T00:00:00Z ", "UTC", "Jan 1, 2026, 12:00 AM"],
  ])("%s in %s", (value, timeZone, shown) => {
    // Intl may put a narrow no-break space before AM/PM.
    expect(formatLocalTime(value, { locale: "en-US", timeZone }).replace(/\u202f/g, " ")).toBe(shown);
  });

  it("writes the day in the person's language", () => {
    expect(formatLocalTime("2026-01-01T00:00:00Z", { locale: "de-DE", timeZone: "UTC" })).toBe("01.01.2026, 00:00");
  });

  it.each([
    [null, "time not given"],
    ["", "time not given"],
    ["yesterday evening", "yesterday evening"],
  ])("%j reads %j", (value, shown) => {
    expect(formatLocalTime(value)).toBe(shown);
  });
});

describe("time left of a download", () => {
  it.each([
    [0.2, "almost done"],
    [45, "less than a minute left"],
    [90, "about 2 min left"],
    [59 * 60, "about 59 min left"],
    [3600, "about 1 h left"],
    [3600 + 25 * 60, "about 1 h 25 min left"],
    [undefined, ""],
    [null, ""],
    [Infinity, ""],
    [-5, ""],
  ])("%s s: %j", (seconds, text) => {
    expect(formatTimeLeft(seconds)).toBe(text);
  });

  it.each([
    [1000, 250, 50, 15],
    [1000, 1000, 50, 0],
    [1000, 1200, 50, 0],
    [0, 0, 50, undefined],
    [1000, 250, 0, undefined],
    [1000, 250, NaN, undefined],
  ])("total %s, done %s at %s B/s: %s s", (total, done, speed, left) => {
    expect(secondsLeft(total, done, speed)).toBe(left);
  });
});
