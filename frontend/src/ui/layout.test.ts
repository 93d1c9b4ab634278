import { describe, expect, it } from "vitest";
import { explain, formatBytes } from "./layout";

describe("messages a person can act on", () => {
  it.each([
    ["Command get_alert_settings not found", /does not offer that yet/],
    ["plugin http not found", /does not offer that yet/],
    ["Failed to write file: No space left on device (os error 28)", /^The disk is full/],
    ["Failed to download: Could not resolve host: data.cdn.example", /^No network connection/],
    ["Failed to initialize Valhalla actor: this build of Tovra Maps has no routing library", /^Routing is not available/],
    ["something else", /^something else$/],
  ])("%s", (text, expected) => {
    expect(explain(new Error(text))).toMatch(expected);
    expect(explain(text)).toMatch(expected);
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
