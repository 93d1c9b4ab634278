// What people type, against two regions made the way the stand-in data host makes them: once
// through the search databases, opened and queried by the program's real command table
// (tovra-invoke, real SQLite), and once through the address file and the places index that stand
// in when a search database cannot be had.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { NativeProcess } from "../../test/native-process";
import { RegionSearch, searchEverywhere, suggestEverywhere, type LonLat } from "./search";

const STANDIN = fileURLToPath(new URL("../../../tests/standin", import.meta.url));
const GRIDTON: LonLat = { lon: -77.03, lat: 38.9 };
const RIVERTON: LonLat = { lon: -77.03, lat: 39.0 };

// The two regions' search databases into the data directory (where ensure_db_from_zip finds them
// whole and uses them as they are), their address files and places indexes into `files`.
const MAKE_REGIONS = `
import gzip, json, os, sys
sys.path.insert(0, sys.argv[1])
import fixtures
root = sys.argv[2]
for region in (fixtures.REGION, fixtures.SECOND_REGION):
    name, ways, pois = region["region"], fixtures.region_ways(region), fixtures.region_pois(region)
    dbs = os.path.join(root, "data", "tovra-maps", "search-db")
    os.makedirs(dbs, exist_ok=True)
    fixtures.make_address_db(os.path.join(dbs, f"addr_{name}.db"), ways)
    fixtures.make_poi_db(os.path.join(dbs, f"poi_{name}.db"), pois)
    for folder in ("address-data", "poi-data"):
        os.makedirs(os.path.join(root, "files", folder), exist_ok=True)
    fixtures.make_addr_file(os.path.join(root, "files", "address-data", f"{name}.addr.bin"), ways)
    # The interface reads an index only above 1 KiB: unrelated places make it that big.
    filler = [{"name": f"Kiosk {i * 7919 % 10007}", "class": "shop", "lng": -77.1 - i / 997, "lat": 38.5 - i / 991}
              for i in range(120)]
    with gzip.open(os.path.join(root, "files", "poi-data", f"{name}.poi.json.gz"), "wt") as f:
        json.dump(pois + filler, f)
`;

let root: string;

beforeAll(() => {
  root = mkdtempSync(join(tmpdir(), "tovra-search-"));
  execFileSync("python3", ["-c", MAKE_REGIONS, STANDIN, root], { stdio: "pipe" });
  expect(statSync(join(root, "files", "poi-data", "gridton.poi.json.gz")).size).toBeGreaterThan(1024);
});

afterAll(() => rmSync(root, { recursive: true, force: true }));

// Address files and places indexes through the local file protocol, read from `files`.
function serveFiles(): void {
  vi.stubGlobal("fetch", async (url: string, init?: RequestInit) => {
    const path = decodeURIComponent(new URL(url).pathname.slice(1));
    let body: Uint8Array;
    try {
      body = readFileSync(join(root, "files", path));
    } catch {
      return new Response(null, { status: 404 });
    }
    if (init?.method === "HEAD") return new Response(null, { status: 200, headers: { "Content-Length": String(body.length) } });
    return new Response(body, { status: 200 });
  });
}

interface Backend {
  name: string;
  open(): Promise<RegionSearch[]>;
  close(): Promise<void>;
}

const backends: Backend[] = [
  (() => {
    let native: NativeProcess;
    return {
      name: "search databases through the command table",
      async open() {
        native = new NativeProcess(join(root, "data"));
        vi.stubGlobal("window", { __TOVRA__: native.api });
        const searches = ["gridton", "riverton"].map((r) => new RegionSearch(r));
        for (const s of searches) await s.open();
        for (const s of searches) expect(s.problems).toEqual([]);
        return searches;
      },
      async close() {
        await native.close();
        vi.unstubAllGlobals();
      },
    };
  })(),
  {
    name: "address files and places indexes",
    async open() {
      vi.stubGlobal("window", {
        __TOVRA__: {
          core: {
            invoke: async (cmd: string) => {
              throw new Error(cmd === "ensure_db_from_zip" ? "Failed to download: connection refused" : `${cmd} not expected`);
            },
          },
        },
      });
      serveFiles();
      const searches = ["gridton", "riverton"].map((r) => new RegionSearch(r));
      for (const s of searches) await s.open();
      for (const s of searches) expect(s.usable).toBe(true);
      return searches;
    },
    async close() {
      vi.unstubAllGlobals();
    },
  },
];

// Typed, from where on the map: the first result's name and kind (and its region when it matters).
const firstResults: [string, LonLat, string, "address" | "place", string?][] = [
  ["250 Main Street", GRIDTON, "250 Main Street", "address"],
  ["250 main st", GRIDTON, "250 Main Street", "address"],
  ["250 MAIN ST.", GRIDTON, "250 Main Street", "address"],
  ["Main Street 250", GRIDTON, "250 Main Street", "address"],
  ["main st 250", GRIDTON, "250 Main Street", "address"],
  ["250 Mai", GRIDTON, "250 Main Street", "address"],
  ["Mian Street", GRIDTON, "Main Street", "address"],
  ["250 Mian St", GRIDTON, "250 Main Street", "address"],
  ["251 Main Stret", GRIDTON, "251 Main Street", "address"],
  ["350 elm av", GRIDTON, "350 Elm Avenue", "address"],
  ["first street", GRIDTON, "1st Street", "address"],
  ["150 Hudson Ave", GRIDTON, "150 Hudson Avenue", "address", "riverton"],
  ["Hudsn Avenue", GRIDTON, "Hudson Avenue", "address", "riverton"],
  ["hospital", GRIDTON, "Gridton General Hospital", "place"],
  ["gridton genral hospitl", GRIDTON, "Gridton General Hospital", "place"],
  ["Shelter", GRIDTON, "Main Street Shelter", "place"],
  ["riverton fire", GRIDTON, "Riverton Fire Station", "place", "riverton"],
  ["Riverton Libary", GRIDTON, "Riverton Library", "place", "riverton"],
  // The same street in both regions: the nearer one first.
  ["250 10th Street", GRIDTON, "250 10th Street", "address", "gridton"],
  ["250 10th Street", RIVERTON, "250 10th Street", "address", "riverton"],
];

describe.each(backends)("search: $name", (backend) => {
  let searches: RegionSearch[];
  beforeAll(async () => {
    searches = await backend.open();
  }, 60_000);
  afterAll(() => backend.close());

  it.each(firstResults)("%j from %j finds %j first", async (typed, centre, name, kind, region) => {
    const { hits, failures } = await searchEverywhere(searches, typed, centre);
    expect(failures).toEqual([]);
    expect(hits[0], `nothing found; ${JSON.stringify(hits.slice(0, 3))}`).toBeDefined();
    expect({ name: hits[0].name, kind: hits[0].kind }).toEqual({ name, kind });
    if (region) expect(hits[0].region).toBe(region);
    expect(hits[0].distanceKm).toBeGreaterThanOrEqual(0);
  });

  it("orders results by distance from the middle of the map, and shows it", async () => {
    const { hits } = await searchEverywhere(searches, "10th Street", RIVERTON);
    const streets = hits.filter((h) => h.name === "10th Street");
    expect(streets.map((h) => h.region)).toEqual(["riverton", "gridton"]);
    expect(streets[0].distanceKm!).toBeLessThan(3);
    expect(streets[1].distanceKm!).toBeGreaterThan(8);
    const distances = hits.filter((h) => h.rank === hits[0].rank).map((h) => h.distanceKm!);
    expect(distances).toEqual([...distances].sort((a, b) => a - b));
  });

  it("keeps a house number that no range holds as the street, after exact answers", async () => {
    const { hits } = await searchEverywhere(searches, "9999 Main Street", GRIDTON);
    expect(hits[0]).toMatchObject({ name: "Main Street", kind: "address" });
    expect(hits[0].detail).toContain("9999 not found");
  });

  it("finds nothing for words that no name is near", async () => {
    const { hits, failures } = await searchEverywhere(searches, "Zzyzx Road", GRIDTON);
    expect({ hits, failures }).toEqual({ hits: [], failures: [] });
  });

  it.each([
    ["250 Mai", "250 Main Street"],
    ["250 main s", "250 Main Street"],
    ["Main Street 250", "250 Main Street"],
    ["Mian Str", "Main Street"],
    ["hudson", "Hudson Avenue"],
  ])("suggests streets for %j, the house number kept: %j", async (typed, first) => {
    const suggestions = await suggestEverywhere(searches, typed, GRIDTON);
    expect(suggestions[0]).toMatchObject({ text: first, kind: "address" });
  });

  it("suggests places, with their distance", async () => {
    const suggestions = await suggestEverywhere(searches, "Gridton Gen", GRIDTON);
    const place = suggestions.find((s) => s.kind === "place");
    expect(place).toMatchObject({ text: "Gridton General Hospital" });
    expect(place!.distanceKm).toBeLessThan(2);
  });

  it("suggests nothing for a house number alone", async () => {
    expect(await suggestEverywhere(searches, "250 ", GRIDTON)).toEqual([]);
  });
});
