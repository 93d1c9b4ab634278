import { describe, expect, it } from "vitest";
import { joinDataPath, manifestPath, routingArchivePath, routingManifest, utf8Bytes } from "./manifest";

describe("routing manifest", () => {
  it("holds the region, the extraction time with milliseconds and Z, and the archive size", () => {
    const manifest = routingManifest("ohio", 123456, new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6)));
    expect(JSON.stringify(manifest)).toBe('{"region":"ohio","extractedAt":"2026-01-02T03:04:05.006Z","sourceSize":123456}');
    expect(manifestPath("ohio")).toBe("routing-tiles/_manifests/ohio.json");
    expect(routingArchivePath("ohio")).toBe("routing-tiles/ohio_routing.tar");
  });

  it("writes text as UTF-8 byte values", () => {
    expect(utf8Bytes("é{")).toEqual([0xc3, 0xa9, 0x7b]);
  });

  it.each([
    ["/home/a/data", "routing-tiles/x.tar", "/home/a/data/routing-tiles/x.tar"],
    ["/home/a/data/", "routing-tiles", "/home/a/data/routing-tiles"],
    ["C:\\Users\\a\\data", "routing-tiles\\x.tar", "C:/Users/a/data/routing-tiles/x.tar"],
  ])("joins %j and %j with slashes", (dir, rel, expected) => {
    expect(joinDataPath(dir, rel)).toBe(expected);
  });
});
