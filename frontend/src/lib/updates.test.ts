import { describe, expect, it } from "vitest";
import { compareRegion, compareVersions } from "./updates";

describe("version order", () => {
  it.each([
    [1, 2, -1],
    [2, 1, 1],
    ["1.9", "1.10", -1],
    ["2026.01.02", "2026.1.2", 0],
    ["1.2", "1.2.0", 0],
    [3, "3", 0],
    ["2026-01", "2026-02", undefined],
    ["beta", "1", undefined],
  ])("%j against %j", (a, b, expected) => {
    const order = compareVersions(a, b);
    expect(order === undefined ? undefined : Math.sign(order)).toBe(expected);
  });
});

describe("installed region against the catalogue", () => {
  const installed = { code: "gridton", version: 1, catalogueSize: 1000, sizeBytes: 1000 };
  it.each([
    ["same version and size", installed, { code: "gridton", version: 1, size_bytes: 1000 }, "current"],
    ["raised version", installed, { code: "gridton", version: 2, size_bytes: 1000 }, "update"],
    ["older on the service", { ...installed, version: 3 }, { code: "gridton", version: 2, size_bytes: 900 }, "current"],
    ["same version, new size", installed, { code: "gridton", version: 1, size_bytes: 1200 }, "update"],
    ["no versions, same size", { ...installed, version: undefined }, { code: "gridton", size_bytes: 1000 }, "current"],
    ["no versions, new size", { ...installed, version: undefined }, { code: "gridton", size_bytes: 5 }, "update"],
    ["record without a version", { ...installed, version: null }, { code: "gridton", version: "2026.1", size_bytes: 1000 }, "update"],
    ["unordered versions that differ", { ...installed, version: "spring" }, { code: "gridton", version: "summer" }, "update"],
    ["size compared with bytes written when the record lacks the catalogue size", { code: "gridton", sizeBytes: 999 }, { code: "gridton", size_bytes: 999 }, "current"],
    ["service without a size", installed, { code: "gridton", version: 1 }, "current"],
    ["withdrawn", installed, undefined, "withdrawn"],
  ])("%s", (_, record, offered, state) => {
    expect(compareRegion(record, offered).state).toBe(state);
  });
});
