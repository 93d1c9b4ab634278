// Every pair of text and background colours that the interface's style sheet puts together reads
// at 4.5:1 or more, in the light and the dark theme.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { AA_NORMAL_TEXT, contrastOf } from "./contrast";

const css = readFileSync(join(__dirname, "app.css"), "utf8");

function variables(selector: string): Record<string, string> {
  const start = css.indexOf(`${selector} {`);
  if (start < 0) throw new Error(`${selector} is missing from app.css`);
  const block = css.slice(start, css.indexOf("}", start));
  return Object.fromEntries([...block.matchAll(/--([\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}

const light = variables(":root");
const dark = { ...light, ...variables(':root[data-theme="dark"]') };

// [text, background] as the style sheet combines them.
const PAIRS: [string, string][] = [
  ["fg", "bg"],
  ["fg", "surface"],
  ["muted", "bg"],
  ["muted", "surface"],
  ["link", "bg"],
  ["link", "surface"],
  ["fg", "info-bg"],
  ["bad", "bad-bg"],
  ["ok", "ok-bg"],
  ["fg", "bad-bg"], // the details line of an error
  ["fg", "ok-bg"],
  ["on-accent", "accent"],
  ["surface", "bad"], // a "danger" button
  ["nav-text", "nav-bg"],
  ["nav-text", "nav-menu-bg"],
  ["warn-text", "warn-bg"],
  ["fg", "hover-bg"],
  ["muted", "hover-bg"],
  ["ok", "surface"],
];

describe.each([
  ["light", light],
  ["dark", dark],
])("the %s theme", (_name, colours) => {
  it("defines every colour the dark theme switches", () => {
    expect(Object.keys(variables(':root[data-theme="dark"]')).sort()).toEqual(Object.keys(light).sort());
  });

  it.each(PAIRS)("--%s on --%s reads at 4.5:1 or more", (text, background) => {
    expect(contrastOf(colours[text], colours[background])).toBeGreaterThanOrEqual(AA_NORMAL_TEXT);
  });
});
