// A region's files fetched by the program's region-pack download, followed by its progress
// events, against a stand-in for the native side that sends them as the program does.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { downloadPack, packPath, type PackProgress } from "./pack-download";
import { installRegion, type CatalogueRegion } from "./regions";
import { RegionProgress } from "./download-progress";
import { dataUrls } from "./services";

type Handler = (event: { event: string; payload: unknown }) => void;
let listeners: Map<string, Set<Handler>>;
let calls: [string, Record<string, unknown> | undefined][];
let files: Record<string, Uint8Array>;
// What the stand-in does when a download starts: the events it sends, in order.
let script: (id: string, args: Record<string, unknown>) => [string, unknown][];

const emit = (name: string, payload: unknown) => listeners.get(name)?.forEach((h) => h({ event: name, payload }));
const progress = (id: string, done: number, total: number, status = "Downloading") => [
  "download-progress",
  { region_id: id, downloaded_bytes: done, total_bytes: total, percent: total ? (done / total) * 100 : 0, speed_bytes_per_sec: 0, eta_seconds: null, status },
] as [string, unknown];

function pmtilesHeader(size: number): Uint8Array {
  const bytes = new Uint8Array(size);
  bytes.set(new TextEncoder().encode("PMTiles"), 0);
  bytes[7] = 3;
  const view = new DataView(bytes.buffer);
  view.setBigUint64(8, 127n, true);
  view.setBigUint64(16, 10n, true);
  view.setBigUint64(56, 137n, true);
  view.setBigUint64(64, BigInt(size - 137), true);
  return bytes;
}

beforeEach(() => {
  listeners = new Map();
  calls = [];
  files = {};
  script = (id) => [progress(id, 0, 300_000), progress(id, 102_400, 300_000), progress(id, 300_000, 300_000, "Verifying"), progress(id, 300_000, 300_000, "Complete")];
  vi.stubGlobal("window", {
    setTimeout,
    clearTimeout,
    __TOVRA__: {
      core: {
        invoke: async (cmd: string, args?: Record<string, unknown>) => {
          calls.push([cmd, args]);
          if (cmd === "download_region") {
            const id = `${args!.regionId}_${args!.dataType}`;
            const events = script(id, args!);
            setTimeout(() => events.forEach(([name, payload]) => emit(name, payload)), 5);
            return id;
          }
          if (cmd === "get_data_directory") return "/data";
          if (cmd === "ensure_db_from_zip") return `/data/${args!.destRelativePath}`;
          if (cmd === "download_to_file") return 5000;
          return null;
        },
      },
      event: {
        listen: async (name: string, handler: Handler) => {
          if (!listeners.has(name)) listeners.set(name, new Set());
          listeners.get(name)!.add(handler);
          return async () => void listeners.get(name)!.delete(handler);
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

describe("a file fetched with progress events", () => {
  it("reports each progress event of its own download and answers the size at the end", async () => {
    const seen: PackProgress[] = [];
    emit("download-progress", { region_id: "other_map", downloaded_bytes: 1, total_bytes: 2, status: "Downloading" });
    const size = await downloadPack("gridton", "map", "http://host/map-tiles/gridton.pmtiles", (p) => seen.push(p));
    expect(size).toBe(300_000);
    expect(seen.map((p) => [p.downloaded_bytes, p.status])).toEqual([[0, "Downloading"], [102_400, "Downloading"], [300_000, "Verifying"]]);
    expect(calls).toEqual([["download_region", { regionId: "gridton", dataType: "map", url: "http://host/map-tiles/gridton.pmtiles", expectedChecksum: "" }]]);
    // Nothing is left listening.
    expect([...listeners.values()].every((s) => s.size === 0)).toBe(true);
  });

  it("fails with the program's text when the download fails", async () => {
    script = (id) => [progress(id, 0, 10), ["download-error", { download_id: id, error: "Download error: connection reset" }]];
    await expect(downloadPack("gridton", "routing", "http://host/routing/gridton_routing.tar", () => undefined)).rejects.toThrow(
      "Download error: connection reset",
    );
  });

  it("gives up on a download that stops sending progress", async () => {
    script = (id) => [progress(id, 0, 10)];
    await expect(downloadPack("gridton", "map", "http://host/m/gridton.pmtiles", () => undefined, "", 50)).rejects.toThrow(/The download stalled/);
  });

  it.each([
    ["map", "https://data.example/map-tiles/gridton.pmtiles", "map-tiles/gridton.pmtiles"],
    ["routing", "https://data.example/routing/gt_routing.tar", "routing-tiles/gt_routing.tar"],
    ["address", "https://data.example/address/gt.addr.bin", "address-data/gt.addr.bin"],
    ["map", "https://data.example/map-tiles/gridton.pmtiles?v=2", undefined],
    ["map", "https://data.example/map-tiles/", undefined],
    ["map", "https://data.example/map-tiles/..", undefined],
    ["map", "not a url", undefined],
  ] as const)("%s from %s lands at %s", (type, url, path) => {
    expect(packPath(type, url)).toBe(path);
  });
});

const region: CatalogueRegion = {
  code: "gridton",
  name: "Gridton",
  region: "gt",
  url: "http://host/map-tiles/gridton.pmtiles",
  size_bytes: 300_000,
  search_size_bytes: 1000,
  routing_size_bytes: 300_000,
  bounds: { north: 2, south: 1, east: 4, west: 3 },
};

describe("installing a region with its progress shown", () => {
  it("fetches the map and the routing tiles as region packs and follows their bytes to the end", async () => {
    files["map-tiles/gridton.pmtiles"] = pmtilesHeader(300_000);
    const progress = new RegionProgress({ map: region.size_bytes, search: region.search_size_bytes, routing: region.routing_size_bytes });
    const snapshots: number[] = [];
    const watch = {
      update: (part: "map" | "search" | "routing", done: number, total?: number) => {
        progress.update(part, done, total);
        snapshots.push(Math.round(progress.snapshot().percent ?? -1));
      },
      finish: (part: "map" | "search" | "routing", bytes?: number) => progress.finish(part, bytes),
    };
    const outcome = await installRegion(region, () => undefined, undefined, watch);
    expect(outcome.notes).toEqual([]);
    const packs = calls.filter(([c]) => c === "download_region").map(([, a]) => [a!.dataType, a!.url]);
    expect(packs).toEqual([["map", region.url], ["routing", dataUrls().routing("gt")]]);
    expect(calls.map(([c]) => c)).not.toContain("download_to_file");
    // The routing archive is unpacked from where the region pack put it.
    expect(calls.find(([c]) => c === "extract_archive")![1]).toEqual({ archivePath: "/data/routing-tiles/gt_routing.tar", destPath: "/data/routing-tiles" });
    expect(snapshots).toEqual([0, 17, 50, 50, 50, 67, 100, 100]);
    expect(progress.snapshot()).toMatchObject({ done: 601_000, total: 601_000, percent: 100 });
  });

  it("takes the file's own length when the download announced none", async () => {
    script = (id) => [progress(id, 0, 0), progress(id, 0, 0, "Complete")];
    files["map-tiles/gridton.pmtiles"] = pmtilesHeader(300_000);
    files["routing-tiles/gt_routing.tar"] = new Uint8Array(4096);
    await installRegion({ ...region, size_bytes: undefined }, () => undefined);
    const manifest = calls.find(([c, a]) => c === "write_data_file" && String(a!.relativePath).startsWith("routing-tiles/_manifests"))!;
    expect(JSON.parse(new TextDecoder().decode(Uint8Array.from(manifest[1]!.data as number[])))).toMatchObject({ sourceSize: 4096 });
  });

  it("removes an empty map file and says the data host sent nothing", async () => {
    script = (id) => [progress(id, 0, 0, "Complete")];
    await expect(installRegion(region, () => undefined)).rejects.toThrow(/^The data host did not send the map of Gridton: try again later/);
    expect(calls.filter(([c]) => c === "delete_data_file").map(([, a]) => a!.relativePath)).toEqual(["map-tiles/gridton.pmtiles"]);
    expect(calls.map(([c]) => c)).not.toContain("storage_add_map_tile");
  });

  it("fetches a map whose address does not end in its file name in one piece", async () => {
    files["map-tiles/gridton.pmtiles"] = pmtilesHeader(5000);
    await installRegion({ ...region, url: "http://host/get?region=gridton", size_bytes: 5000 }, () => undefined);
    expect(calls.find(([c]) => c === "download_to_file")![1]).toEqual({ url: "http://host/get?region=gridton", relativePath: "map-tiles/gridton.pmtiles" });
  });
});
