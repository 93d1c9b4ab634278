import { describe, expect, it, vi } from "vitest";
import { explain, fittingLinks, formatBytes } from "./layout";
import { NativeError } from "../native";

describe("messages a person can act on", () => {
  it.each([
    ["Command get_alert_settings not found", /does not offer that yet/],
    ["plugin http not found", /does not offer that yet/],
    ["Failed to write file: No space left on device (os error 28)", /^The disk is full/],
    ["Failed to download: Could not resolve host: data.cdn.example", /^The service could not be reached/],
    ["Failed to initialize Valhalla actor: this build of Tovra Maps has no routing library", /^Routing is not available/],
  ])("%s", (text, expected) => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const headline = explain(new NativeError("cmd", text));
    expect(headline).toMatch(expected);
    // The original words go to the log, not into the headline.
    expect(headline).not.toContain(text);
    expect(log).toHaveBeenCalledWith(text);
    log.mockRestore();
  });

  it("leaves the interface's own words as they are", () => {
    expect(explain(new Error("something else"))).toBe("something else");
    expect(explain("plain text")).toBe("plain text");
  });

  it("writes sizes in binary units", () => {
    expect([formatBytes(512), formatBytes(1536), formatBytes(29650), formatBytes(5 * 1024 ** 3)]).toEqual([
      "512 B",
      "1.5 KB",
      "29 KB",
      "5.0 GB",
    ]);
  });
});

describe("the navigation on one line", () => {
  it.each([
    [[50, 90, 80], 300, 3],
    [[50, 90, 80], 220, 3],
    [[50, 90, 80], 219, 2],
    [[50, 90, 80], 140, 2],
    [[50, 90, 80], 49, 0],
    [[], 100, 0],
  ])("links %j in %s px: the first %s", (widths, available, count) => {
    expect(fittingLinks(widths, available)).toBe(count);
  });
});
