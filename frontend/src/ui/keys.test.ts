import { describe, expect, it } from "vitest";
import { isSearchShortcut } from "./keys";

describe("the shortcut to the search box", () => {
  const key = (k: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean }> = {}) => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    ...mods,
  });
  it.each([
    [key("/"), false, true],
    [key("/"), true, false], // a slash typed into a field stays a slash
    [key("k", { ctrlKey: true }), true, true],
    [key("K", { ctrlKey: true }), false, true],
    [key("k", { metaKey: true }), false, true],
    [key("k"), false, false],
    [key("/", { ctrlKey: true }), false, false],
    [key("k", { ctrlKey: true, altKey: true }), false, false],
  ])("%j while typing %s: %s", (event, typing, shortcut) => {
    expect(isSearchShortcut(event, typing)).toBe(shortcut);
  });
});
