import { describe, expect, it } from "vitest";
import { AddrFormatError, findStreet, locateHouse, parseAddr, streetSegments, type AddressSegment } from "./addr";
import { blobBytes, pointsOf } from "./blob";

interface StreetSpec {
  key: string;
  name: string;
  records: Omit<AddressSegment, "zipL" | "zipR" | "lParity" | "rParity">[] &
    Partial<Pick<AddressSegment, "zipL" | "zipR" | "lParity" | "rParity">>[];
}

// Writes an address file the way the data service does: header, records, then the sorted index.
function addrFile(streets: StreetSpec[], magic = "ADDR"): Uint8Array {
  const records: number[] = [];
  const offsets: number[] = [];
  const base = 18;
  for (const street of streets) {
    offsets.push(base + records.length);
    for (const r of street.records as AddressSegment[]) {
      const buf = new DataView(new ArrayBuffer(36 + r.points.length * 8));
      [r.lFrom, r.lTo, r.rFrom, r.rTo].forEach((n, i) => buf.setUint32(i * 4, n, true));
      buf.setUint8(16, r.lParity ?? 0);
      buf.setUint8(17, r.rParity ?? 0);
      buf.setUint32(18, r.zipL ?? 0, true);
      buf.setUint32(22, r.zipR ?? 0, true);
      buf.setUint16(34, r.points.length, true);
      r.points.forEach(([lon, lat], i) => {
        buf.setFloat32(36 + i * 8, lon, true);
        buf.setFloat32(40 + i * 8, lat, true);
      });
      records.push(...new Uint8Array(buf.buffer));
    }
  }
  const index: number[] = [];
  const enc = new TextEncoder();
  streets.forEach((s, i) => {
    const key = enc.encode(s.key);
    const name = enc.encode(s.name);
    const tail = new DataView(new ArrayBuffer(10));
    tail.setBigUint64(0, BigInt(offsets[i]), true);
    tail.setUint16(8, s.records.length, true);
    index.push(key.length, ...key, name.length, ...name, ...new Uint8Array(tail.buffer));
  });
  const head = new DataView(new ArrayBuffer(18));
  for (let i = 0; i < 4; i++) head.setUint8(i, magic.charCodeAt(i));
  head.setUint16(4, 1, true);
  head.setUint32(6, streets.length, true);
  head.setBigUint64(10, BigInt(base + records.length), true);
  return Uint8Array.from([...new Uint8Array(head.buffer), ...records, ...index]);
}

const line: [number, number][] = [
  [-83.0, 40.0],
  [-82.99, 40.0],
];
const streets: StreetSpec[] = [
  { key: "ELM ST", name: "Elm St", records: [{ lFrom: 1, lTo: 99, rFrom: 2, rTo: 98, lParity: 1, rParity: 2, zipL: 43001, zipR: 43002, points: line }] },
  { key: "MAIN ST", name: "Main St", records: [{ lFrom: 0, lTo: 0, rFrom: 100, rTo: 200, points: line }] },
  { key: "ÖSTER WEG", name: "Öster Weg", records: [] },
];

describe("address file", () => {
  it("reads the index and finds every street by bisection, none that is absent", () => {
    const file = parseAddr(addrFile(streets));
    expect(file.streets.map((s) => s.name)).toEqual(["Elm St", "Main St", "Öster Weg"]);
    for (const s of streets) expect(findStreet(file, s.key.toLowerCase())?.key).toBe(s.key);
    expect(findStreet(file, "OAK ST")).toBeUndefined();
  });

  it("reads the records and places a house number on the side whose parity and range hold it", () => {
    const file = parseAddr(addrFile(streets));
    const segments = streetSegments(file, findStreet(file, "elm st")!);
    expect(segments[0]).toMatchObject({ lFrom: 1, lTo: 99, lParity: 1, rParity: 2, zipL: 43001 });
    expect(segments[0].points[1][0]).toBeCloseTo(-82.99, 4);
    const odd = locateHouse(segments, 50 - 1);
    expect(odd).toMatchObject({ exact: true, zip: 43001 });
    expect(odd!.lon).toBeCloseTo(-83.0 + 0.01 * (48 / 98), 5);
    expect(locateHouse(segments, 50)).toMatchObject({ exact: true, zip: 43002 });
    // Out of range: the street's middle, marked as not exact.
    expect(locateHouse(segments, 500)).toMatchObject({ exact: false });
  });

  it("treats a side with a zero number as without addresses", () => {
    const file = parseAddr(addrFile(streets));
    const segments = streetSegments(file, findStreet(file, "MAIN ST")!);
    expect(locateHouse(segments, 0)).toMatchObject({ exact: false });
    expect(locateHouse(segments, 150)).toMatchObject({ exact: true });
  });

  it("parses a file with no streets to an empty index", () => {
    expect(parseAddr(addrFile([])).streets).toEqual([]);
  });

  it.each([
    ["another magic", addrFile(streets, "ADDX")],
    ["a cut index", addrFile(streets).subarray(0, addrFile(streets).length - 5)],
    ["a few bytes", new Uint8Array([65, 68, 68, 82])],
  ])("rejects %s", (_name, bytes) => {
    expect(() => parseAddr(bytes)).toThrow(AddrFormatError);
  });
});

describe("BLOB columns", () => {
  const bytes = new Uint8Array(new Float32Array([-83.5, 40.25]).buffer);
  it.each([
    ["an array of byte values", Array.from(bytes)],
    ["raw bytes", bytes],
    ["base64 text", btoa(String.fromCharCode(...bytes))],
  ])("accepts %s", (_name, value) => {
    expect(pointsOf(blobBytes(value)!)).toEqual([[-83.5, 40.25]]);
  });
  it("refuses values that are no bytes", () => {
    expect(blobBytes([1, 300])).toBeNull();
    expect(blobBytes("not base64!")).toBeNull();
    expect(blobBytes(42)).toBeNull();
  });
});
