import { describe, expect, it } from "vitest";
import { checkHeader, judgeDownload, minimumValidSize } from "./pmtiles-header";

// A version 3 header with the four (offset, length) sections given.
function header(sections: [number, number][], magic = "PMTiles", version = 3): Uint8Array {
  const bytes = new Uint8Array(127);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < 7; i++) bytes[i] = magic.charCodeAt(i);
  bytes[7] = version;
  sections.forEach(([offset, length], i) => {
    view.setBigUint64(8 + i * 16, BigInt(offset), true);
    view.setBigUint64(16 + i * 16, BigInt(length), true);
  });
  return bytes;
}

describe("PMTiles header check", () => {
  it("takes the largest end of the four sections, whichever comes last", () => {
    expect(minimumValidSize(header([[127, 100], [227, 50], [0, 0], [277, 5000]]))).toBe(5277);
    // Tile data before the leaf directories: the leaves end last.
    expect(minimumValidSize(header([[127, 100], [227, 50], [9000, 300], [277, 5000]]))).toBe(9300);
  });

  it("reads offsets past 4 GiB without losing the high word", () => {
    const big = 5 * 2 ** 32 + 17;
    expect(minimumValidSize(header([[127, 1], [128, 1], [0, 0], [big, 1000]]))).toBe(big + 1000);
  });

  it.each([
    ["a short read", new Uint8Array(100), "incomplete"],
    ["another magic", header([], "PMTilez"), "not-pmtiles"],
    ["version 2", header([], "PMTiles", 2), "not-pmtiles"],
    ["a good header", header([[127, 10], [137, 10], [0, 0], [147, 10]]), "ok"],
  ])("classifies %s", (_name, bytes, kind) => {
    expect(checkHeader(bytes).kind).toBe(kind);
  });
});

describe("judging a finished map download", () => {
  const good = header([[127, 100], [227, 50], [0, 0], [277, 5000]]);
  it.each([
    ["shorter than 99.9 % of the catalogue size", 9980, 10000, undefined, false],
    ["exactly at 99.9 %", 9990, 10000, good, true],
    ["without a catalogue size", 5277, undefined, good, true],
    ["shorter than its header says", 5276, undefined, good, false],
    ["no PMTiles at all", 9000, undefined, header([], "<!DOCTY"), false],
    ["a header too short to judge", 50, undefined, new Uint8Array(50), true],
  ])("%s", (_name, written, expected, bytes, keep) => {
    expect(judgeDownload(written, expected, bytes).keep).toBe(keep);
  });
});
