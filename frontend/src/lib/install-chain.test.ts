// The chains of native commands behind installing a region, run against a recording stand-in for
// the native side and the local file protocol.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deleteRegion, deleteRouting, installRegion, restoreRegion, softDeleteRegion, type CatalogueRegion, type MapTileRecord } from "./regions";
import { RegionSearch } from "./search";
import { STYLE_VERSION } from "./map-styles";

type Call = [string, Record<string, unknown> | undefined];

function pmtilesHeader(minimumSize: number): Uint8Array {
  const bytes = new Uint8Array(127);
  bytes.set(new TextEncoder().encode("PMTiles"), 0);
  bytes[7] = 3;
  const view = new DataView(bytes.buffer);
  view.setBigUint64(8, 127n, true);
  view.setBigUint64(16, 10n, true);
  view.setBigUint64(56, 137n, true);
  view.setBigUint64(64, BigInt(minimumSize - 137), true);
  return bytes;
}

let calls: Call[];
let answers: Record<string, (args: Record<string, unknown> | undefined) => unknown>;
let files: Record<string, Uint8Array>;

beforeEach(() => {
  calls = [];
  files = {};
  answers = {
    get_data_directory: () => "/data dir",
    download_to_file: (a) => (String(a?.relativePath).endsWith(".tar") ? 4096 : 1000),
    ensure_db_from_zip: (a) => `/data dir/${a?.destRelativePath}`,
  };
  vi.stubGlobal("window", {
    __TOVRA__: {
      core: {
        invoke: async (cmd: string, args?: Record<string, unknown>) => {
          calls.push([cmd, args]);
          const answer = answers[cmd];
          if (answer) return answer(args);
          return null;
        },
      },
    },
  });
  vi.stubGlobal("fetch", async (url: string, init?: RequestInit) => {
    const path = decodeURIComponent(new URL(url).pathname.slice(1));
    const body = files[path];
    if (!body) return new Response(null, { status: 404 });
    if (init?.method === "HEAD") return new Response(null, { status: 200, headers: { "Content-Length": String(body.length) } });
    const range = new Headers(init?.headers).get("Range");
    if (range) {
      const [first, last] = range.slice(6).split("-").map(Number);
      return new Response(body.slice(first, last + 1), { status: 206 });
    }
    return new Response(body, { status: 200 });
  });
});

afterEach(() => vi.unstubAllGlobals());

const region: CatalogueRegion = {
  code: "gridton",
  name: "Gridton",
  region: "gt",
  url: "https://data/map-tiles/gridton.pmtiles",
  size_bytes: 1000,
  bounds: { north: 2, south: 1, east: 4, west: 3 },
};

// The store file's own commands (the list of removed regions) are left out of the chains.
const chain = () => calls.filter(([cmd]) => !cmd.startsWith("plugin:store|"));
const names = () => chain().map(([cmd]) => cmd);

describe("installing a map region", () => {
  it("chains map file, record, alerts, both search databases and routing in that order", async () => {
    files["map-tiles/gridton.pmtiles"] = pmtilesHeader(1000);
    const outcome = await installRegion(region, () => {});
    expect(outcome.notes).toEqual([]);
    expect(names()).toEqual([
      "storage_get_map_tile_by_code",
      "download_to_file",
      "storage_add_map_tile",
      "storage_save_map_style",
      "storage_save_map_style",
      "storage_get_map_tiles",
      "write_data_file",
      "write_data_file",
      "register_map_for_alerts",
      "ensure_db_from_zip",
      "sqlite_search_open",
      "ensure_db_from_zip",
      "sqlite_search_open",
      "download_to_file",
      "get_data_directory",
      "extract_archive",
      "write_data_file",
      "delete_data_file",
    ]);
    const c = chain();
    expect(c[0][1]).toEqual({ code: "gridton" });
    expect(c[1][1]).toEqual({ url: region.url, relativePath: "map-tiles/gridton.pmtiles" });
    expect(JSON.parse(String(c[2][1]!.dataJson))).toMatchObject({ id: "map-gridton", code: "gridton", region: "gt", catalogueSize: 1000, isActive: true });
    const style = JSON.parse(String(c[4][1]!.dataJson));
    expect(style).toMatchObject({ id: "gridton-dark", tileCode: "gridton", styleType: "dark", version: STYLE_VERSION });
    expect(JSON.parse(style.styleJson).sources).toHaveProperty("region-gridton");
    expect([c[6][1]!.relativePath, c[7][1]!.relativePath]).toEqual(["offline-styles/offline-base-light.json", "offline-styles/offline-base-dark.json"]);
    expect(c[8][1]).toEqual({ tileCode: "gridton", name: "Gridton", north: 2, south: 1, east: 4, west: 3 });
    expect(c[9][1]).toMatchObject({ zipRelativePath: "search-db/addr_gt.zip", destRelativePath: "search-db/addr_gt.db" });
    expect(c[10][1]).toEqual({ dbName: "addr_gt", localPath: "/data dir/search-db/addr_gt.db" });
    expect(c[13][1]).toMatchObject({ relativePath: "routing-tiles/gt_routing.tar" });
    expect(c[15][1]).toEqual({ archivePath: "/data dir/routing-tiles/gt_routing.tar", destPath: "/data dir/routing-tiles" });
    const manifest = JSON.parse(new TextDecoder().decode(Uint8Array.from(c[16][1]!.data as number[])));
    expect(manifest).toMatchObject({ region: "gt", sourceSize: 4096 });
    expect(manifest.extractedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(c[16][1]!.relativePath).toBe("routing-tiles/_manifests/gt.json");
    expect(c[17][1]).toEqual({ relativePath: "routing-tiles/gt_routing.tar" });
  });

  it("installs nothing when the region is already installed, and over it when updating, removing the old search data first", async () => {
    files["map-tiles/gridton.pmtiles"] = pmtilesHeader(1000);
    const installed: MapTileRecord = {
      id: "map-gridton", code: "gridton", name: "Gridton", region: "gt", bounds: region.bounds,
      sizeBytes: 1000, downloadDate: 1, lastUsed: 1, isActive: true, userId: "u1", version: 1, catalogueSize: 1000,
    };
    answers.storage_get_map_tile_by_code = () => installed;
    await expect(installRegion(region, () => {})).rejects.toThrow(/already installed/);
    expect(names()).toEqual(["storage_get_map_tile_by_code"]);
    calls.length = 0;
    await installRegion({ ...region, version: 2, size_bytes: 1000 }, () => {}, installed);
    const c = chain();
    expect(c.slice(0, 8).map(([cmd, a]) => [cmd, a?.dbName ?? a?.relativePath])).toEqual([
      ["sqlite_search_close", "addr_gt"],
      ["delete_data_file", "search-db/addr_gt.db"],
      ["delete_data_file", "search-db/addr_gt.zip"],
      ["sqlite_search_close", "poi_gt"],
      ["delete_data_file", "search-db/poi_gt.db"],
      ["delete_data_file", "search-db/poi_gt.zip"],
      ["delete_data_file", "address-data/gt.addr.bin"],
      ["delete_data_file", "poi-data/gt.poi.json.gz"],
    ]);
    const update = c.find(([cmd]) => cmd === "storage_update_map_tile")!;
    expect(update[1]!.id).toBe("map-gridton");
    expect(JSON.parse(String(update[1]!.dataJson))).toMatchObject({ id: "map-gridton", userId: "u1", version: 2, isActive: true });
    expect(names()).not.toContain("storage_add_map_tile");
    expect(names()).toContain("ensure_db_from_zip");
  });

  it.each([
    ["shorter than the catalogue says", 998, 1000, 1000],
    ["shorter than its own header says", 1000, undefined, 5000],
  ])("deletes a map file %s and installs nothing more", async (_name, written, expected, headerSize) => {
    answers.download_to_file = () => written;
    files["map-tiles/gridton.pmtiles"] = pmtilesHeader(headerSize);
    await expect(installRegion({ ...region, size_bytes: expected }, () => {})).rejects.toThrow(/Download failed/);
    expect(names()).toEqual(["storage_get_map_tile_by_code", "download_to_file", "delete_data_file"]);
    expect(chain()[2][1]).toEqual({ relativePath: "map-tiles/gridton.pmtiles" });
  });

  it("falls back to the address file and the places index, and says when routing could not be had", async () => {
    files["map-tiles/gridton.pmtiles"] = pmtilesHeader(1000);
    answers.ensure_db_from_zip = () => {
      throw "Failed to download: connection refused";
    };
    answers.extract_archive = () => {
      throw "Failed to extract archive: disk full";
    };
    const outcome = await installRegion(region, () => {});
    const downloads = calls.filter(([cmd]) => cmd === "download_to_file").map(([, a]) => a!.relativePath);
    expect(downloads).toEqual(["map-tiles/gridton.pmtiles", "address-data/gt.addr.bin", "poi-data/gt.poi.json.gz", "routing-tiles/gt_routing.tar"]);
    expect(names()).not.toContain("sqlite_search_open");
    expect(outcome.notes.join()).toMatch(/Routing data could not be installed: .*disk full/);
    expect(names()).not.toContain("delete_data_file");
  });
});

describe("search without a search database", () => {
  it("reads the address file through localfile when its database cannot be had", async () => {
    answers.ensure_db_from_zip = () => {
      throw "offline";
    };
    // One street, "MAIN ST", with one block 1..99 (odd, left) / 2..98 (even, right).
    const head = new DataView(new ArrayBuffer(18));
    head.setUint32(0, 0x52444441, true); // "ADDR"
    head.setUint16(4, 1, true);
    head.setUint32(6, 1, true);
    const record = new DataView(new ArrayBuffer(36 + 16));
    [1, 99, 2, 98].forEach((n, i) => record.setUint32(i * 4, n, true));
    record.setUint8(16, 1);
    record.setUint8(17, 2);
    record.setUint16(34, 2, true);
    [-77, 38, -76.99, 38].forEach((v, i) => record.setFloat32(36 + i * 4, v, true));
    const key = new TextEncoder().encode("MAIN ST");
    const tail = new DataView(new ArrayBuffer(10));
    tail.setBigUint64(0, 18n, true);
    tail.setUint16(8, 1, true);
    const padding = new Uint8Array(1100); // the file must exceed 1024 bytes to count as present
    const body = [...new Uint8Array(head.buffer), ...new Uint8Array(record.buffer), ...padding];
    head.setBigUint64(10, BigInt(body.length), true);
    const file = Uint8Array.from([...new Uint8Array(head.buffer), ...new Uint8Array(record.buffer), ...padding,
      key.length, ...key, key.length, ...key, ...new Uint8Array(tail.buffer)]);
    files["address-data/gt.addr.bin"] = file;
    const search = new RegionSearch("gt");
    await search.open();
    expect(search.usable).toBe(true);
    const [place] = await search.searchAddress("51 main st");
    expect(place.name).toBe("51 MAIN ST");
    expect(place.lon).toBeCloseTo(-77 + 0.01 * (50 / 98), 5);
    expect(await search.searchPlaces("anything")).toEqual([]);
  });
});

describe("deleting a region", () => {
  const record: MapTileRecord = {
    id: "map-gridton", code: "gridton", name: "Gridton", region: "gt", bounds: region.bounds,
    sizeBytes: 1000, downloadDate: 1, lastUsed: 1, isActive: true, userId: null,
  };

  it("removes the record, the map file, the alert registration, the styles and every search and routing file, going on past failures", async () => {
    answers.unregister_map_from_alerts = () => {
      throw "Command unregister_map_from_alerts not found";
    };
    await deleteRegion(record);
    expect(chain().map(([cmd, a]) => [cmd, a?.relativePath ?? a?.id ?? a?.tileCode ?? a?.dbName ?? a?.regionId])).toEqual([
      ["storage_hard_delete_map_tile", "map-gridton"],
      ["delete_data_file", "map-tiles/gridton.pmtiles"],
      ["unregister_map_from_alerts", "gridton"],
      ["storage_delete_map_styles_for_tile", "gridton"],
      ["storage_get_map_tiles", undefined],
      ["sqlite_search_close", "addr_gt"],
      ["delete_data_file", "search-db/addr_gt.db"],
      ["delete_data_file", "search-db/addr_gt.zip"],
      ["sqlite_search_close", "poi_gt"],
      ["delete_data_file", "search-db/poi_gt.db"],
      ["delete_data_file", "search-db/poi_gt.zip"],
      ["delete_data_file", "address-data/gt.addr.bin"],
      ["delete_data_file", "poi-data/gt.poi.json.gz"],
      ["delete_region", "gt"],
      ["delete_data_file", "routing-tiles/_manifests/gt.json"],
      ["write_data_file", "offline-styles/offline-base-light.json"],
      ["write_data_file", "offline-styles/offline-base-dark.json"],
    ]);
  });

  it("keeps the search and routing files while another region uses them", async () => {
    answers.storage_get_map_tiles = () => [{ ...record, id: "map-gridton-east", code: "gridton-east" }];
    await deleteRegion(record);
    const removed = chain().filter(([cmd]) => cmd === "delete_data_file" || cmd === "delete_region").map(([, a]) => a?.relativePath ?? a?.regionId);
    expect(removed).toEqual(["map-tiles/gridton.pmtiles"]);
  });

  it("removes a region softly, keeping its files, and restores it", async () => {
    const kept: Record<string, unknown> = {};
    answers["plugin:store|load"] = () => 1;
    answers["plugin:store|get"] = (a) => [kept[String(a?.key)], String(a?.key) in kept];
    answers["plugin:store|set"] = (a) => {
      kept[String(a?.key)] = a?.value;
      return null;
    };
    await softDeleteRegion(record);
    expect(names().slice(0, 2)).toEqual(["storage_delete_map_tile", "unregister_map_from_alerts"]);
    expect(calls.findIndex(([c]) => c === "plugin:store|set")).toBeLessThan(calls.findIndex(([c]) => c === "storage_delete_map_tile"));
    expect(names()).not.toContain("delete_data_file");
    expect(kept["regions.removed"]).toEqual([{ ...record, isActive: false }]);
    calls.length = 0;
    await expect(restoreRegion(record)).rejects.toThrow(/map file of Gridton is gone/);
    expect(names()).toEqual([]);
    files["map-tiles/gridton.pmtiles"] = new Uint8Array(10);
    await restoreRegion(record);
    const update = chain().find(([c]) => c === "storage_update_map_tile")!;
    expect(update[1]!.id).toBe("map-gridton");
    expect(JSON.parse(String(update[1]!.dataJson))).toMatchObject({ id: "map-gridton", isActive: true });
    expect(names()).toContain("register_map_for_alerts");
    expect(kept["regions.removed"]).toEqual([]);
  });

  it("removes routing tiles with delete_region, then their manifest", async () => {
    await deleteRouting("gt");
    expect(calls).toEqual([
      ["delete_region", { regionId: "gt", dataType: "routing" }],
      ["delete_data_file", { relativePath: "routing-tiles/_manifests/gt.json" }],
    ]);
  });
});

describe("search statements sent to the search databases", () => {
  const geom = btoa(String.fromCharCode(...new Uint8Array(new Float32Array([-77, 38, -76.99, 38]).buffer)));

  it("asks by normalised name, then by quoted full-text tokens, then for the street's segments", async () => {
    answers.sqlite_search_query = (a) => {
      const sql = String(a?.sql);
      if (sql.includes("name_norm")) return [];
      if (sql.includes("street_fts MATCH")) return [{ id: 7, name: "Main Street" }];
      if (sql.includes("FROM segments"))
        return [{ street_id: 7, l_from: 1, l_to: 99, r_from: 2, r_to: 98, l_parity: 1, r_parity: 2, zip_l: 20001, zip_r: 20001, geom }];
      return null;
    };
    const search = new RegionSearch("gt");
    await search.open();
    const [place] = await search.searchAddress('51 Main "St');
    const queries = calls.filter(([cmd]) => cmd === "sqlite_search_query").map(([, a]) => [a!.dbName, a!.sql, a!.params]);
    expect(queries).toEqual([
      ["addr_gt", "SELECT id, name FROM streets WHERE name_norm = ?", ['MAIN "ST']],
      ["addr_gt", "SELECT s.id, s.name FROM street_fts f JOIN streets s ON s.id = f.rowid WHERE street_fts MATCH ?", ['"MAIN" """ST"']],
      ["addr_gt", "SELECT * FROM segments WHERE street_id = ?", [7]],
    ]);
    expect(place).toMatchObject({ name: "51 Main Street", detail: "20001" });
    expect(place.lon).toBeCloseTo(-77 + 0.01 * (50 / 98), 5);
  });

  it("falls back from full text to an escaped LIKE pattern for places, a null answer being no rows", async () => {
    answers.sqlite_search_query = (a) =>
      String(a?.sql).includes("LIKE") ? [{ id: 1, name: "100% Pure Water", lng: -77, lat: 38, class: "shop" }] : null;
    const search = new RegionSearch("gt");
    await search.open();
    const found = await search.searchPlaces("100% pure");
    const queries = calls.filter(([cmd]) => cmd === "sqlite_search_query").map(([, a]) => [a!.sql, a!.params]);
    expect(queries).toEqual([
      ["SELECT p.* FROM poi_fts f JOIN pois p ON p.id=f.rowid WHERE poi_fts MATCH ? LIMIT ?", ['"100%" "pure"*', 10000]],
      ["SELECT * FROM pois WHERE name LIKE ? ESCAPE '\\' COLLATE NOCASE LIMIT ?", ["%100\\% pure%", 10000]],
    ]);
    expect(found.map((p) => p.name)).toEqual(["100% Pure Water"]);
  });
});
