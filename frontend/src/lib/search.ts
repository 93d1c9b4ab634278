// Address and place search over the installed regions: the search databases when they can be
// had, otherwise the address file and the places index read through localfile.
import { invoke } from "../native";
import { findStreet, locateHouse, parseAddr, streetSegments, type AddrFile, type AddressSegment } from "./addr";
import { blobBytes, pointsOf } from "./blob";
import { headLength, readWhole } from "./localfile";
import { ensureSearchDatabase } from "./regions";
import { ftsQuery, likeContains, parseAddressQuery, poiByClass, SEARCH_LIMIT, statements } from "./search-query";

export interface Place {
  name: string;
  detail: string;
  lon: number;
  lat: number;
  kind: "address" | "place";
}

type Row = Record<string, unknown>;

async function query(dbName: string, sql: string, params: unknown[]): Promise<Row[]> {
  const rows = await invoke<Row[] | null>("sqlite_search_query", { dbName, sql, params });
  return rows ?? [];
}

export function segmentOfRow(row: Row): AddressSegment {
  const bytes = blobBytes(row.geom);
  const n = (v: unknown) => (typeof v === "number" ? v : Number(v ?? 0) || 0);
  return {
    lFrom: n(row.l_from),
    lTo: n(row.l_to),
    rFrom: n(row.r_from),
    rTo: n(row.r_to),
    lParity: n(row.l_parity),
    rParity: n(row.r_parity),
    zipL: n(row.zip_l),
    zipR: n(row.zip_r),
    points: bytes ? pointsOf(bytes) : [],
  };
}

interface PoiEntry {
  name?: string;
  lng?: number;
  lat?: number;
  class?: string;
  subclass?: string;
}

export class RegionSearch {
  private addrDb = false;
  private poiDb = false;
  private addrFile?: AddrFile;
  private poiIndex?: PoiEntry[];
  problems: string[] = [];

  constructor(readonly region: string) {}

  async open(): Promise<void> {
    try {
      await ensureSearchDatabase("addr", this.region);
      this.addrDb = true;
    } catch (error) {
      this.problems.push(`address search database: ${String(error instanceof Error ? error.message : error)}`);
      this.addrFile = await this.loadAddrFile();
    }
    try {
      await ensureSearchDatabase("poi", this.region);
      this.poiDb = true;
    } catch (error) {
      this.problems.push(`places search database: ${String(error instanceof Error ? error.message : error)}`);
      this.poiIndex = await this.loadPoiIndex();
    }
  }

  get usable(): boolean {
    return this.addrDb || this.poiDb || !!this.addrFile || !!this.poiIndex;
  }

  private async loadAddrFile(): Promise<AddrFile | undefined> {
    const path = `address-data/${this.region}.addr.bin`;
    const length = await headLength(path);
    if (length === undefined || length <= 1024) return undefined;
    try {
      return parseAddr(await readWhole(path));
    } catch (error) {
      this.problems.push(`address file: ${String(error)}`);
      return undefined;
    }
  }

  private async loadPoiIndex(): Promise<PoiEntry[] | undefined> {
    const path = `poi-data/${this.region}.poi.json.gz`;
    const length = await headLength(path);
    if (length === undefined || length <= 1024) return undefined;
    try {
      const stream = new Blob([await readWhole(path)]).stream().pipeThrough(new DecompressionStream("gzip"));
      const index = JSON.parse(await new Response(stream).text()) as unknown;
      const list = Array.isArray(index) ? index : (index as { pois?: unknown }).pois;
      return Array.isArray(list) ? (list as PoiEntry[]) : undefined;
    } catch (error) {
      this.problems.push(`places index: ${String(error)}`);
      return undefined;
    }
  }

  async searchAddress(text: string): Promise<Place[]> {
    const wanted = parseAddressQuery(text);
    if (!wanted) return [];
    if (this.addrDb) {
      const db = `addr_${this.region}`;
      let streets = await query(db, statements.streetByName, [wanted.street]);
      if (streets.length === 0) {
        const fts = ftsQuery(wanted.street);
        if (fts) streets = await query(db, statements.streetByFts, [fts]);
      }
      const places: Place[] = [];
      for (const street of streets.slice(0, 5)) {
        const segments = (await query(db, statements.segmentsOfStreet, [street.id])).map(segmentOfRow);
        const spot = locateHouse(segments, wanted.houseNumber);
        if (spot) places.push(addressPlace(String(street.name), wanted.houseNumber, spot));
      }
      return places;
    }
    if (this.addrFile) {
      const street = findStreet(this.addrFile, wanted.street);
      if (!street) return [];
      const spot = locateHouse(streetSegments(this.addrFile, street), wanted.houseNumber);
      return spot ? [addressPlace(street.name, wanted.houseNumber, spot)] : [];
    }
    return [];
  }

  // Street names that start like the input, best first, for the search box's suggestions.
  async suggestStreets(text: string, limit = 8): Promise<string[]> {
    const fts = ftsQuery(text.toUpperCase(), true);
    if (!fts || !this.addrDb) return [];
    const rows = await query(`addr_${this.region}`, statements.streetSuggestions, [fts, limit]);
    return rows.map((r) => String(r.name ?? "")).filter(Boolean);
  }

  // Places of some classes (hospitals, shelters…), from the database or the places index.
  async placesOfClass(classes: string[]): Promise<Place[]> {
    if (this.poiDb) {
      const { sql, params } = poiByClass(classes);
      return (await query(`poi_${this.region}`, sql, params)).map(placeOfRow);
    }
    return (this.poiIndex ?? [])
      .filter((p) => classes.includes(p.class ?? ""))
      .map((p) => ({ name: p.name ?? "", detail: p.class ?? "", lon: Number(p.lng), lat: Number(p.lat), kind: "place" as const }));
  }

  async searchPlaces(text: string): Promise<Place[]> {
    if (this.poiDb) {
      const db = `poi_${this.region}`;
      let rows: Row[] = [];
      const fts = ftsQuery(text, true);
      if (fts) {
        try {
          rows = await query(db, statements.poiByFts, [fts, SEARCH_LIMIT]);
        } catch (error) {
          console.error(`places full-text search: ${String(error)}`);
        }
      }
      if (rows.length === 0) rows = await query(db, statements.poiByLike, [likeContains(text.trim()), SEARCH_LIMIT]);
      return rows.map(placeOfRow);
    }
    if (this.poiIndex) {
      const needle = text.trim().toLowerCase();
      return this.poiIndex
        .filter((p) => typeof p.name === "string" && p.name.toLowerCase().includes(needle))
        .slice(0, 200)
        .map((p) => ({ name: p.name!, detail: p.class ?? "", lon: Number(p.lng), lat: Number(p.lat), kind: "place" as const }));
    }
    return [];
  }
}

function placeOfRow(r: Row): Place {
  return {
    name: String(r.name ?? ""),
    detail: [r.class, r.subclass].filter(Boolean).join(" · "),
    lon: Number(r.lng),
    lat: Number(r.lat),
    kind: "place",
  };
}

function addressPlace(street: string, house: number | undefined, spot: { lon: number; lat: number; zip?: number; exact: boolean }): Place {
  const name = house !== undefined && spot.exact ? `${house} ${street}` : street;
  const detail = [spot.zip ? String(spot.zip).padStart(5, "0") : "", spot.exact ? "" : "street"].filter(Boolean).join(" · ");
  return { name, detail, lon: spot.lon, lat: spot.lat, kind: "address" };
}
