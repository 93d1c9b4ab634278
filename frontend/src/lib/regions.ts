// Map regions: the catalogue entries, what is installed, and the chains of native commands that
// install and remove a region, one command at a time.
import { getDataDirectory, invoke, logged } from "../native";
import { exists, readRange } from "./localfile";
import { joinDataPath, manifestPath, routingArchivePath, routingManifest, utf8Bytes } from "./manifest";
import { judgeDownload, PMTILES_HEADER_BYTES } from "./pmtiles-header";
import { catalogueUrl, dataUrls } from "./services";
import { getJson } from "./http";
import { regionStyle } from "./style";

export interface Bounds {
  north: number;
  south: number;
  east: number;
  west: number;
}

export interface CatalogueRegion {
  code: string; // map file name: map-tiles/{code}.pmtiles
  name: string;
  region: string; // the state or area whose search, address and routing data go with it
  url: string;
  size_bytes?: number;
  bounds: Bounds;
}

export interface MapTileRecord {
  id: string;
  code: string;
  name: string;
  region: string;
  bounds: Bounds;
  sizeBytes: number;
  downloadDate: number;
  lastUsed: number;
  isActive: boolean;
  userId: string | null;
}

export const mapPath = (code: string) => `map-tiles/${code}.pmtiles`;

export function readCatalogue(answer: unknown): CatalogueRegion[] {
  const list = Array.isArray(answer) ? answer : (answer as { regions?: unknown })?.regions;
  if (!Array.isArray(list)) throw new Error("the map service sent no list of regions");
  return list.filter((r): r is CatalogueRegion => {
    const o = r as Partial<CatalogueRegion>;
    return (
      typeof o?.code === "string" &&
      /^[A-Za-z0-9_-]+$/.test(o.code) &&
      typeof o.url === "string" &&
      typeof o.name === "string" &&
      typeof o.bounds?.north === "number"
    );
  }).map((r) => ({ ...r, region: /^[A-Za-z0-9_-]+$/.test(r.region ?? "") ? r.region : r.code }));
}

export async function fetchCatalogue(): Promise<CatalogueRegion[]> {
  return readCatalogue(await getJson<unknown>(catalogueUrl()));
}

export async function installedRegions(): Promise<MapTileRecord[]> {
  const records = (await invoke<MapTileRecord[] | null>("storage_get_map_tiles", { userId: null })) ?? [];
  return records;
}

export type Step = (text: string) => void;

// Downloads the map file with its size and header checks; a file that fails them is deleted.
export async function installMapFile(region: CatalogueRegion, step: Step): Promise<number> {
  const path = mapPath(region.code);
  step(`Downloading the map of ${region.name}…`);
  const written = await invoke<number>("download_to_file", { url: region.url, relativePath: path });
  let header: Uint8Array | undefined;
  if (region.size_bytes === undefined || written >= Math.floor(0.999 * region.size_bytes)) {
    step("Checking the map file…");
    header = await readRange(path, 0, PMTILES_HEADER_BYTES);
  }
  const verdict = judgeDownload(written, region.size_bytes, header);
  if (!verdict.keep) {
    await logged("delete_data_file", invoke("delete_data_file", { relativePath: path }));
    throw new Error(`Download failed: ${verdict.reason}. The file was removed; try again.`);
  }
  return written;
}

// Routing tiles: download the archive, unpack it with absolute paths, write the manifest, delete
// the archive.
export async function installRouting(region: string, step: Step): Promise<void> {
  step("Downloading routing data…");
  const archive = routingArchivePath(region);
  const size = await invoke<number>("download_to_file", { url: dataUrls().routing(region), relativePath: archive });
  step("Unpacking routing data…");
  const dataDirectory = await getDataDirectory();
  await invoke("extract_archive", {
    archivePath: joinDataPath(dataDirectory, archive),
    destPath: joinDataPath(dataDirectory, "routing-tiles"),
  });
  const manifest = JSON.stringify(routingManifest(region, size));
  await invoke("write_data_file", { relativePath: manifestPath(region), data: utf8Bytes(manifest) });
  await logged("delete_data_file", invoke("delete_data_file", { relativePath: archive }));
}

export async function ensureSearchDatabase(kind: "addr" | "poi", region: string): Promise<string> {
  const name = `${kind}_${region}`;
  const urls = dataUrls();
  const path = await invoke<string>("ensure_db_from_zip", {
    url: kind === "addr" ? urls.addressZip(name) : urls.poiZip(name),
    zipRelativePath: `search-db/${name}.zip`,
    destRelativePath: `search-db/${name}.db`,
  });
  await invoke("sqlite_search_open", { dbName: name, localPath: path });
  return path;
}

// The address file and the POI index stand in when a search database cannot be had.
async function fallbackFiles(region: string, kind: "addr" | "poi", step: Step): Promise<void> {
  const urls = dataUrls();
  const [url, relativePath] =
    kind === "addr"
      ? [urls.addressFile(region), `address-data/${region}.addr.bin`]
      : [urls.poiIndex(region), `poi-data/${region}.poi.json.gz`];
  step(kind === "addr" ? "Downloading the address file…" : "Downloading the places index…");
  await logged(`download ${relativePath}`, invoke("download_to_file", { url, relativePath }));
}

// The map styles kept beside the map files, written once.
async function storeStyles(): Promise<void> {
  for (const theme of ["light", "dark"] as const) {
    const relativePath = `offline-styles/offline-base-${theme}.json`;
    if (await exists(relativePath)) continue;
    const style = JSON.stringify(regionStyle([], theme));
    await logged(`write ${relativePath}`, invoke("write_data_file", { relativePath, data: utf8Bytes(style) }));
  }
}

export interface InstallOutcome {
  notes: string[]; // parts that could not be had, each said plainly
}

export async function installRegion(region: CatalogueRegion, step: Step): Promise<InstallOutcome> {
  const notes: string[] = [];
  const size = await installMapFile(region, step);
  const now = Date.now();
  const record: MapTileRecord = {
    id: `map-${region.code}`,
    code: region.code,
    name: region.name,
    region: region.region,
    bounds: region.bounds,
    sizeBytes: size,
    downloadDate: now,
    lastUsed: now,
    isActive: true,
    userId: null,
  };
  await invoke("storage_add_map_tile", { dataJson: JSON.stringify(record) });
  await storeStyles();
  await logged(
    "register_map_for_alerts",
    invoke("register_map_for_alerts", { tileCode: region.code, name: region.name, ...region.bounds }),
  );
  for (const kind of ["addr", "poi"] as const) {
    step(kind === "addr" ? "Getting the address search…" : "Getting the places search…");
    try {
      await ensureSearchDatabase(kind, region.region);
    } catch (error) {
      console.error(`${kind} search database: ${String(error)}`);
      await fallbackFiles(region.region, kind, step);
    }
  }
  try {
    await installRouting(region.region, step);
  } catch (error) {
    console.error(`routing tiles: ${String(error)}`);
    notes.push(`Routing data could not be installed: ${error instanceof Error ? error.message : String(error)}`);
  }
  return { notes };
}

export async function deleteRegion(record: MapTileRecord): Promise<void> {
  await invoke("storage_hard_delete_map_tile", { id: record.id });
  await logged("delete map file", invoke("delete_data_file", { relativePath: mapPath(record.code) }));
  await logged("unregister_map_from_alerts", invoke("unregister_map_from_alerts", { tileCode: record.code }));
  await logged("storage_delete_map_styles_for_tile", invoke("storage_delete_map_styles_for_tile", { tileCode: record.code }));
  for (const name of [`addr_${record.region}`, `poi_${record.region}`]) {
    await logged("sqlite_search_close", invoke("sqlite_search_close", { dbName: name }));
  }
  for (const relativePath of [`address-data/${record.region}.addr.bin`, `poi-data/${record.region}.poi.json.gz`]) {
    await logged("delete_data_file", invoke("delete_data_file", { relativePath }));
  }
}

export async function deleteRouting(region: string): Promise<void> {
  await invoke("delete_region", { regionId: region, dataType: "routing" });
  await logged("delete manifest", invoke("delete_data_file", { relativePath: manifestPath(region) }));
}

export async function routingInstalled(region: string): Promise<boolean> {
  return (await exists(manifestPath(region))) || (await exists("routing-tiles/0"));
}
