// Text from outside (the service's events and alerts, the "disaster-alert" payload, catalogue names,
// shared places) reaches pages only as text: no page puts text into the page as markup.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const root = resolve(__dirname);

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sources(path);
    return /\.ts$/.test(e.name) && !/\.test\.ts$/.test(e.name) ? [path] : [];
  });
}

describe("pages show outside text as text", () => {
  const files = sources(root);
  it("has sources to look at", () => {
    expect(files.length).toBeGreaterThan(30);
  });
  it.each(files.map((f) => [relative(root, f), f]))("%s writes no markup", (_name, file) => {
    const code = readFileSync(file, "utf8");
    expect(code).not.toMatch(/\.(innerHTML|outerHTML)\s*[+]?=|insertAdjacentHTML|document\.write|\.setHTML\(|createContextualFragment/);
  });
});
