import { describe, expect, it } from "vitest";
import { editDistance, matchName, readings, tolerantMatch, Vocabulary, words } from "./search-text";

describe("words as the full-text index cuts them", () => {
  it.each([
    ["250 Main St.", ["250", "MAIN", "ST"]],
    ["O'Brien  Road", ["O", "BRIEN", "ROAD"]],
    ["Café Crème", ["CAFE", "CREME"]],
    ['"NEAR(a b) OR c*"', ["NEAR", "A", "B", "OR", "C"]],
    [" ,.; ", []],
  ])("%j", (text, expected) => {
    expect(words(text)).toEqual(expected);
  });
});

describe("readings of what was typed", () => {
  it.each([
    ["250 main st", [{ houseNumber: 250, words: ["MAIN", "ST"], lastIsPrefix: true }, { words: ["250", "MAIN", "ST"], lastIsPrefix: true }]],
    ["Main Street 250", [{ houseNumber: 250, words: ["MAIN", "STREET"], lastIsPrefix: false }, { words: ["MAIN", "STREET", "250"], lastIsPrefix: true }]],
    ["12b Oak Ave, Springfield", [{ houseNumber: 12, words: ["OAK", "AVE"], lastIsPrefix: true }, { words: ["12B", "OAK", "AVE"], lastIsPrefix: true }]],
    ["1st Street ", [{ words: ["1ST", "STREET"], lastIsPrefix: false }]],
    ["250", [{ words: ["250"], lastIsPrefix: true }]],
    ["", []],
  ])("%j", (typed, expected) => {
    expect(readings(typed)).toEqual(expected);
  });
});

describe("edit distance with swaps, bounded", () => {
  it.each([
    ["MAIN", "MAIN", 1, 0],
    ["MIAN", "MAIN", 1, 1], // two neighbouring letters swapped: one edit
    ["STRET", "STREET", 1, 1],
    ["HOSPITL", "HOSPITAL", 2, 1],
    ["GENRAL", "GENERAL", 1, 1],
    ["MAIN", "MOON", 1, 2], // past the bound: bound + 1
    ["ELM", "OAKWOOD", 2, 3],
    ["ABCD", "BADC", 2, 2],
  ])("%s → %s within %i: %i", (a, b, max, expected) => {
    expect(editDistance(a, b, max)).toBe(expected);
  });
});

describe("how well a name answers", () => {
  const reading = (w: string[], lastIsPrefix = false) => ({ words: w, lastIsPrefix });
  it.each([
    [["MAIN", "ST"], "Main Street", false, { tier: 0, edits: 0, extraWords: 0 }],
    [["MAI"], "Main Street", false, null],
    [["MAIN"], "Main Street Shelter", false, { tier: 0, edits: 0, extraWords: 2 }],
    [["MIAN", "STREET"], "Main Street", false, null],
    [["MIAN", "STREET"], "Main Street", true, { tier: 2, edits: 1, extraWords: 0 }],
    [["ST", "LOUIS"], "Saint Louis Avenue", false, { tier: 0, edits: 0, extraWords: 1 }],
    [["MAIN", "MAIN"], "Main Street", false, null], // each word of the name answers once
  ] as const)("%j in %j (misspelt words %s)", (w, name, fuzzy, expected) => {
    expect(matchName(reading([...w]), words(name), fuzzy)).toEqual(expected);
  });

  it("lets only the unfinished last word be completed", () => {
    expect(matchName(reading(["MAI"], true), words("Main Street"), false)).toMatchObject({ tier: 1 });
    expect(matchName(reading(["MAI", "STREET"], true), words("Main Street"), false)).toBeNull();
  });
});

describe("the tolerant full-text query", () => {
  it("asks every word as any of its equivalents, the last also as a prefix, all quoted", () => {
    expect(tolerantMatch({ words: ["MAIN", "ST"], lastIsPrefix: true })).toBe(
      '"MAIN" AND ("ST" OR "STREET" OR "STR" OR "STRT" OR "SAINT" OR "ST"*)',
    );
  });

  it("adds the region's words a few edits away", () => {
    const vocabulary = new Vocabulary(["Main Street", "Maine Avenue", "Mill Road", "Moon Lane"]);
    expect(vocabulary.near("MIAN")).toEqual(["MAIN"]);
    expect(tolerantMatch({ words: ["MIAN", "STREET"], lastIsPrefix: false }, vocabulary)).toBe(
      '("MIAN" OR "MAIN") AND ("STREET" OR "ST" OR "STR" OR "STRT")',
    );
  });
});
