// Map regions: the catalogue entries, what is installed, and the chains of native commands that
// install and remove a region, one command at a time.
import { getDataDirectory, invoke, logged } from "../native";
import { exists, readRange } from "./localfile";
import { joinDataPath, manifestPath, routingArchivePath, routingManifest, utf8Bytes } from "./manifest";
import { judgeDownload, PMTILES_HEADER_BYTES } from "./pmtiles-header";
import { catalogueUrl, dataUrls } from "./services";
import { getJson } from "./http";
import { dropRegionStyles, saveRegionStyles, writeStyleFiles } from "./map-styles";
import { storeGet, storeSet } from "./store";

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
  version?: string | number;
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
  version?: string | number | null; // the catalogue's version when installed
  catalogueSize?: number | null; // the catalogue's size when installed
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

// The catalogue as last fetched is kept in the user database (the tile manifest), so the region
// pages can still show it, and compare against it, without a network.
export interface TileManifest {
  fetchedAt: number;
  regions: CatalogueRegion[];
}

export async function fetchCatalogue(signal?: AbortSignal): Promise<CatalogueRegion[]> {
  const regions = readCatalogue(await getJson<unknown>(catalogueUrl(), signal));
  const manifest: TileManifest = { fetchedAt: Date.now(), regions };
  await logged("storage_save_tile_manifest", invoke("storage_save_tile_manifest", { dataJson: JSON.stringify(manifest) }));
  return regions;
}

export async function cachedCatalogue(): Promise<TileManifest | undefined> {
  const stored = await invoke<Partial<TileManifest> | null>("storage_get_tile_manifest");
  if (!stored || typeof stored !== "object") return undefined;
  try {
    return { fetchedAt: typeof stored.fetchedAt === "number" ? stored.fetchedAt : 0, regions: readCatalogue(stored) };
  } catch {
    return undefined;
  }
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

export interface InstallOutcome {
  notes: string[]; // parts that could not be had, each said plainly
}

export class AlreadyInstalled extends Error {
  constructor(public record: MapTileRecord) {
    super(`${record.name} is already installed. Look under “Updates” for a newer edition.`);
  }
}

// A region's search databases are used as they are while a valid copy exists, so an update
// removes them first to fetch the new edition's.
async function dropSearchFiles(region: string): Promise<void> {
  for (const name of [`addr_${region}`, `poi_${region}`]) {
    await logged("sqlite_search_close", invoke("sqlite_search_close", { dbName: name }));
    for (const relativePath of [`search-db/${name}.db`, `search-db/${name}.zip`])
      await logged("delete_data_file", invoke("delete_data_file", { relativePath }));
  }
  for (const relativePath of [`address-data/${region}.addr.bin`, `poi-data/${region}.poi.json.gz`])
    await logged("delete_data_file", invoke("delete_data_file", { relativePath }));
}

// Installs a region, or with `replacing` downloads a newer edition over an installed one.
export async function installRegion(region: CatalogueRegion, step: Step, replacing?: MapTileRecord): Promise<InstallOutcome> {
  const notes: string[] = [];
  if (!replacing) {
    const existing = await invoke<MapTileRecord | null>("storage_get_map_tile_by_code", { code: region.code });
    if (existing && (await exists(mapPath(region.code)))) throw new AlreadyInstalled(existing);
  } else {
    step("Removing the old search data…");
    await dropSearchFiles(region.region);
  }
  const size = await installMapFile(region, step);
  const now = Date.now();
  const record: MapTileRecord = {
    ...(replacing ?? {}),
    id: replacing?.id ?? `map-${region.code}`,
    code: region.code,
    name: region.name,
    region: region.region,
    bounds: region.bounds,
    sizeBytes: size,
    downloadDate: now,
    lastUsed: now,
    isActive: true,
    userId: replacing?.userId ?? null,
    version: region.version ?? null,
    catalogueSize: region.size_bytes ?? null,
  };
  if (replacing) await invoke("storage_update_map_tile", { id: record.id, dataJson: JSON.stringify(record) });
  else await invoke("storage_add_map_tile", { dataJson: JSON.stringify(record) });
  await forgetRemoved(region.code);
  step("Preparing the map style…");
  await logged("map styles", saveRegionStyles(region.code));
  await logged("style files", installedCodes().then(writeStyleFiles));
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

async function installedCodes(): Promise<string[]> {
  return (await installedRegions()).map((r) => r.code);
}

// Regions removed softly: their record stays, inactive, and their files stay on disk. The store
// lists only active records, so the interface keeps its own list of what can be restored.
export const REMOVED_KEY = "regions.removed";

export async function removedRegions(): Promise<MapTileRecord[]> {
  const list = await storeGet<unknown>(REMOVED_KEY);
  return Array.isArray(list) ? (list as MapTileRecord[]).filter((r) => typeof r?.id === "string" && typeof r.code === "string") : [];
}

async function forgetRemoved(code: string): Promise<void> {
  const list = await removedRegions().catch(() => []);
  if (list.some((r) => r.code === code)) await storeSet(REMOVED_KEY, list.filter((r) => r.code !== code));
}

export async function softDeleteRegion(record: MapTileRecord): Promise<void> {
  // Listed first: a region hidden in the store but missing from the list could not be restored.
  const list = (await removedRegions()).filter((r) => r.code !== record.code);
  await storeSet(REMOVED_KEY, [...list, { ...record, isActive: false }]);
  await invoke("storage_delete_map_tile", { id: record.id });
  await logged("unregister_map_from_alerts", invoke("unregister_map_from_alerts", { tileCode: record.code }));
  await logged("style files", installedCodes().then(writeStyleFiles));
}

export async function restoreRegion(record: MapTileRecord): Promise<void> {
  if (!(await exists(mapPath(record.code))))
    throw new Error(`The map file of ${record.name} is gone; download the region again under “Map regions”.`);
  const restored: MapTileRecord = { ...record, isActive: true, lastUsed: Date.now() };
  await invoke("storage_update_map_tile", { id: record.id, dataJson: JSON.stringify(restored) });
  await forgetRemoved(record.code);
  await logged(
    "register_map_for_alerts",
    invoke("register_map_for_alerts", { tileCode: record.code, name: record.name, ...record.bounds }),
  );
  await logged("style files", installedCodes().then(writeStyleFiles));
}

// Removes a region for good: its record, its map file, its styles, its search data (databases,
// zips, address file and places index) and, when no other region needs them, its routing tiles.
export async function deleteRegion(record: MapTileRecord): Promise<void> {
  await invoke("storage_hard_delete_map_tile", { id: record.id });
  await forgetRemoved(record.code);
  await logged("delete map file", invoke("delete_data_file", { relativePath: mapPath(record.code) }));
  await logged("unregister_map_from_alerts", invoke("unregister_map_from_alerts", { tileCode: record.code }));
  await dropRegionStyles(record.code);
  const remaining = await installedRegions().catch(() => [] as MapTileRecord[]);
  const removed = await removedRegions().catch(() => [] as MapTileRecord[]);
  if (![...remaining, ...removed].some((r) => r.region === record.region)) {
    await dropSearchFiles(record.region);
    try {
      await deleteRouting(record.region);
    } catch (error) {
      console.error(`delete routing: ${String(error)}`);
    }
  }
  await logged("style files", writeStyleFiles(remaining.map((r) => r.code)));
}

export async function deleteRouting(region: string): Promise<void> {
  await invoke("delete_region", { regionId: region, dataType: "routing" });
  await logged("delete manifest", invoke("delete_data_file", { relativePath: manifestPath(region) }));
}

export async function routingInstalled(region: string): Promise<boolean> {
  return (await exists(manifestPath(region))) || (await exists("routing-tiles/0"));
}
