// The interface's search as it runs in the page (frontend/src/lib/search.ts), against the plain
// FTS5 statement for the same text, both through the program's real command table (tovra-invoke,
// one JSON line per command, each answer awaited), on the region made by make_region.py.
// Rounds are interleaved: every round runs every measurement once, in a fresh random order.
//
//   (cd frontend && npx vite-node ../bench/search/search_path_bench.ts -- FIXTURE_DIR TOVRA_INVOKE [ROUNDS])
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { NativeProcess } from "../../frontend/test/native-process";
import { RegionSearch, searchEverywhere, suggestEverywhere, type LonLat } from "../../frontend/src/lib/search";
import { ftsQuery, parseAddressQuery, statements } from "../../frontend/src/lib/search-query";
import { words } from "../../frontend/src/lib/search-text";

const [fixture, tool, roundsText] = process.argv.slice(2).filter((a) => a !== "--");
if (!fixture || !tool) {
  console.error("usage: search_path_bench.ts FIXTURE_DIR TOVRA_INVOKE [ROUNDS]");
  process.exit(2);
}
const rounds = Number(roundsText ?? 15);
const region = JSON.parse(readFileSync(join(fixture, "region.json"), "utf8")) as { centre: LonLat; streets: number; segments: number; pois: number };
const centre = region.centre;

// What people type, and which plain statement answers the same text.
const QUERIES: { typed: string; reference: "street" | "place" }[] = [
  { typed: "250 Main Street", reference: "street" },
  { typed: "250 main st", reference: "street" },
  { typed: "Main Street 250", reference: "street" },
  { typed: "250 Mai", reference: "street" },
  { typed: "Mian Street", reference: "street" },
  { typed: "250 Elm Av", reference: "street" },
  { typed: "Washington Park", reference: "place" },
  { typed: "washingtn parc", reference: "place" },
];

type Sample = { ms: number; note: string };
const samples = new Map<string, Sample[]>();
const pairs = new Map<string, [string, string]>(); // ratio row: ours, reference

// A measurement answers a note (what it found) and, when only a part of it is timed, that time.
type Run = () => Promise<string | { note: string; ms: number }>;

async function timed(name: string, run: Run): Promise<void> {
  const start = performance.now();
  const answer = await run();
  const [note, ms] = typeof answer === "string" ? [answer, performance.now() - start] : [answer.note, answer.ms];
  const list = samples.get(name) ?? [];
  list.push({ ms, note });
  samples.set(name, list);
}

const stats = (values: number[]) => {
  const v = [...values].sort((a, b) => a - b);
  const mid = v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
  return { min: v[0], median: mid, max: v[v.length - 1] };
};

function shuffle<T>(items: T[]): T[] {
  for (let i = items.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [items[i], items[j]] = [items[j], items[i]];
  }
  return items;
}

// The single-edit neighbours of a word as LIKE patterns ("_" for one letter), swaps as they are.
function oneEditPatterns(word: string): string[] {
  const out = new Set<string>();
  for (let i = 0; i <= word.length; i++) out.add(word.slice(0, i) + "_" + word.slice(i)); // insertion
  for (let i = 0; i < word.length; i++) {
    out.add(word.slice(0, i) + "_" + word.slice(i + 1)); // substitution
    out.add(word.slice(0, i) + word.slice(i + 1)); // deletion
  }
  for (let i = 0; i + 1 < word.length; i++) out.add(word.slice(0, i) + word[i + 1] + word[i] + word.slice(i + 2)); // swap
  return [...out];
}

function trigrams(text: string): string[] {
  const out = new Set<string>();
  for (const w of words(text)) for (let i = 0; i + 3 <= w.length; i++) out.add(w.slice(i, i + 3));
  return [...out];
}

async function main(): Promise<void> {
  const home = mkdtempSync(join(tmpdir(), "tovra-search-bench-"));
  const dbs = join(home, "tovra-maps", "search-db");
  mkdirSync(dbs, { recursive: true });
  for (const name of ["addr_bench", "poi_bench"]) copyFileSync(join(fixture, `${name}.db`), join(dbs, `${name}.db`));
  const native = new NativeProcess(home, tool);
  (globalThis as { window?: unknown }).window = { __TOVRA__: native.api };
  const invoke = <T>(cmd: string, args: Record<string, unknown>) => native.invoke<T>(cmd, args);
  const rows = async (dbName: string, sql: string, params: unknown[]) =>
    ((await invoke<unknown[] | null>("sqlite_search_query", { dbName, sql, params })) ?? []) as Record<string, unknown>[];
  try {
    const search = new RegionSearch("bench");
    await search.open();
    if (search.problems.length) throw new Error(search.problems.join("; "));
    await invoke("sqlite_search_open", { dbName: "addr_bench_trigram", localPath: join(fixture, "addr_bench_trigram.db") });

    const work: [string, Run][] = [];
    for (const q of QUERIES) {
      const ours = `ours: search "${q.typed}"`;
      const reference = `plain FTS5: "${q.typed}"`;
      pairs.set(`"${q.typed}"`, [ours, reference]);
      work.push([ours, async () => {
        const { hits, failures } = await searchEverywhere([search], q.typed, centre);
        if (failures.length) throw new Error(failures.join("; "));
        return hits[0] ? `${hits[0].name} (${hits.length} hits)` : "nothing";
      }]);
      work.push([`ours: suggestions "${q.typed}"`, async () => {
        const s = await suggestEverywhere([search], q.typed, centre);
        return s[0]?.text ?? "nothing";
      }]);
      work.push([reference, async () => {
        const text = q.typed;
        const found =
          q.reference === "street"
            ? await rows("addr_bench", statements.streetByFts, [ftsQuery(parseAddressQuery(text)!.street)])
            : await rows("poi_bench", statements.poiByFts, [ftsQuery(text, true), 10000]);
        return `${found.length} rows`;
      }]);
    }
    // Other ways to find "Main Street" from "Mian Street": single-edit LIKE patterns over every
    // street name, and trigram matching (a table the data host does not ship).
    work.push(["candidate: LIKE one-edit patterns \"Mian Street\"", async () => {
      const patterns = oneEditPatterns("MIAN").map((p) => `%${p} STREET%`);
      const sql = `SELECT id, name FROM streets WHERE ${patterns.map(() => "name_norm LIKE ?").join(" OR ")} LIMIT 100`;
      const found = await rows("addr_bench", sql, patterns);
      return found.some((r) => r.name === "Main Street") ? `Main Street among ${found.length}` : `not found in ${found.length}`;
    }]);
    work.push(["candidate: FTS5 trigram \"Mian Street\"", async () => {
      const match = trigrams("Mian Street").map((t) => `"${t}"`).join(" OR ");
      const found = await rows("addr_bench_trigram",
        "SELECT s.id, s.name FROM street_trigram t JOIN streets s ON s.id = t.rowid WHERE street_trigram MATCH ? ORDER BY rank LIMIT 10",
        [match]);
      return found.some((r) => r.name === "Main Street") ? "Main Street in the first 10" : `not in the first 10 (${found[0]?.name})`;
    }]);
    // The one-time read of a region's words (streets and places), as a fresh page does it.
    work.push(["ours: words read once per region (warm)", async () => {
      const fresh = new RegionSearch("bench");
      await fresh.open();
      const start = performance.now();
      await fresh.warm();
      return { note: "street and place words", ms: performance.now() - start };
    }]);

    for (const [, run] of work) await run(); // caches warm alike for every side
    for (let r = 0; r < rounds; r++) for (const [name, run] of shuffle([...work])) await timed(name, run);
  } finally {
    await native.close();
    rmSync(home, { recursive: true, force: true });
  }

  console.log(`\nregion: ${region.streets} streets, ${region.segments} segments, ${region.pois} places; ${rounds} interleaved rounds`);
  console.log(`load average after: ${loadavg().map((l) => l.toFixed(2)).join(" ")}\n`);
  console.log("| measurement | min ms | median ms | max ms | first answer |");
  console.log("|---|---:|---:|---:|---|");
  for (const [name, list] of [...samples].sort(([a], [b]) => (a < b ? -1 : 1))) {
    const s = stats(list.map((x) => x.ms));
    console.log(`| ${name} | ${s.min.toFixed(2)} | ${s.median.toFixed(2)} | ${s.max.toFixed(2)} | ${list[list.length - 1].note} |`);
  }
  console.log("\n| ours / plain FTS5, per round | min | median | max |");
  console.log("|---|---:|---:|---:|");
  for (const [label, [ours, reference]] of pairs) {
    const a = samples.get(ours)!;
    const b = samples.get(reference)!;
    const s = stats(a.map((x, i) => x.ms / b[i].ms));
    console.log(`| ${label} | ${s.min.toFixed(2)} | ${s.median.toFixed(2)} | ${s.max.toFixed(2)} |`);
  }
  const worst = Math.max(...[...samples].filter(([n]) => n.startsWith("ours: search")).map(([, l]) => stats(l.map((x) => x.ms)).median));
  console.log(`\nslowest median of ours (search): ${worst.toFixed(1)} ms (goal: under 100 ms)`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
