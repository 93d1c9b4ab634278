import { describe, expect, it } from "vitest";
import { ftsQuery, likeContains, parseAddressQuery, poiByClass } from "./search-query";

describe("FTS5 query building", () => {
  it.each([
    ["main street", false, '"main" "street"'],
    ["  main   st ", true, '"main" "st"*'],
    ['say "hi"', false, '"say" """hi"""'],
    ["NEAR(a b) OR c*", false, '"NEAR(a" "b)" "OR" "c*"'],
    ["-x ^y {col}:z", true, '"-x" "^y" "{col}:z"*'],
  ])("quotes %j", (input, prefix, expected) => {
    expect(ftsQuery(input, prefix)).toBe(expected);
  });

  it("gives nothing for blank input", () => {
    expect(ftsQuery("   ")).toBeNull();
  });
});

describe("LIKE patterns", () => {
  it.each([
    ["cafe", "%cafe%"],
    ["100%", "%100\\%%"],
    ["a_b", "%a\\_b%"],
    ["back\\slash", "%back\\\\slash%"],
  ])("escapes %j", (input, expected) => {
    expect(likeContains(input)).toBe(expected);
  });
});

describe("class selections", () => {
  it("has one mark per class and subclass, values in order", () => {
    expect(poiByClass(["hospital", "shelter"], ["emergency"])).toEqual({
      sql: "SELECT * FROM pois WHERE class IN (?, ?) AND subclass IN (?)",
      params: ["hospital", "shelter", "emergency"],
    });
    expect(() => poiByClass([])).toThrow();
  });
});

describe("address input", () => {
  it.each([
    ["12 Main Street", { houseNumber: 12, street: "MAIN STREET" }],
    ["12b  oak ave, Springfield", { houseNumber: 12, street: "OAK AVE" }],
    ["Elm Road", { street: "ELM ROAD" }],
  ])("reads %j", (input, expected) => {
    expect(parseAddressQuery(input)).toEqual(expected);
  });
});
