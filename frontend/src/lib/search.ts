// Address and place search over the installed regions: the search databases when they can be
// had, otherwise the address file and the places index read through localfile.
//
// The statements the search databases are made for run first, as they stand; when they find
// nothing, a tolerant reading of the input follows: the house number before or after the street,
// abbreviations for their full words, an unfinished last word, and then words a few edits away
// from a name's words (found in the region's vocabulary, read once from the names).
import { errorText, invoke } from "../native";
import { findStreet, parseAddr, spotsOf, streetSegments, type AddrFile, type AddressSegment } from "./addr";
import { blobBytes, pointsOf } from "./blob";
import { headLength, readWhole } from "./localfile";
import { ensureSearchDatabase } from "./regions";
import { chooseSpots, ordered, rankOf, withDistance, type Hit, type LonLat, type Place } from "./search-rank";
import {
  ftsQuery,
  likeContains,
  parseAddressQuery,
  poiByClass,
  SEARCH_LIMIT,
  segmentsOfStreets,
  statements,
} from "./search-query";
import { matchName, readings, tolerantMatch, Vocabulary, words, type NameMatch, type Reading } from "./search-text";

export type { Hit, LonLat, Place };

const STREET_CANDIDATES = 100; // streets asked of the full-text index by a tolerant read
const STREETS_LOCATED = 10; // of those, the best whose segments are read
const TOLERANT_PLACES = 500;
const SUGGESTED_STREETS = 5;
const SUGGESTED_PLACES = 50; // read, then the nearest kept
export const SUGGESTIONS = 8;

export interface Suggestion {
  text: string; // what the search box takes when it is chosen
  detail: string;
  kind: "address" | "place";
  rank: number;
  distanceKm?: number;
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

interface Candidate<T> {
  item: T;
  name: string;
  match: NameMatch;
}

function byMatch<T>(a: Candidate<T>, b: Candidate<T>): number {
  return (
    a.match.tier - b.match.tier ||
    a.match.edits - b.match.edits ||
    a.match.extraWords - b.match.extraWords ||
    a.name.length - b.name.length ||
    (a.name < b.name ? -1 : a.name > b.name ? 1 : 0)
  );
}

function scored<T>(items: T[], nameOf: (item: T) => string, reading: Reading, fuzzy: boolean): Candidate<T>[] {
  const out: Candidate<T>[] = [];
  for (const item of items) {
    const name = nameOf(item);
    const match = matchName(reading, words(name), fuzzy);
    if (match) out.push({ item, name, match });
  }
  return out.sort(byMatch);
}

// Every word as typed, the last one unfinished unless a blank follows it: how place names are read.
function wholeReading(text: string): Reading | undefined {
  const all = readings(text);
  return all[all.length - 1];
}

export class RegionSearch {
  private addrDb = false;
  private poiDb = false;
  private addrFile?: AddrFile;
  private addrFileWords?: string[][];
  private poiIndex?: PoiEntry[];
  private streetWords?: Promise<Vocabulary>;
  private placeWords?: Promise<Vocabulary>;
  problems: string[] = [];

  constructor(readonly region: string) {}

  private get addrName(): string {
    return `addr_${this.region}`;
  }

  private get poiName(): string {
    return `poi_${this.region}`;
  }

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

  // Reads the region's vocabularies now, so that the first misspelt search does not wait for them.
  warm(): Promise<void> {
    const both = [this.streetVocabulary(), this.placeVocabulary()].map((p) =>
      p.then(
        () => undefined,
        (error) => console.warn(`search words of ${this.region}: ${errorText(error)}`),
      ),
    );
    return Promise.all(both).then(() => undefined);
  }

  private loaded(names: () => Promise<string[]>, keep: (p: Promise<Vocabulary> | undefined) => void): Promise<Vocabulary> {
    const pending = names().then((list) => new Vocabulary(list));
    keep(pending);
    // A failed read is tried again by the next search that needs it.
    pending.catch(() => keep(undefined));
    return pending;
  }

  private streetVocabulary(): Promise<Vocabulary> {
    return (
      this.streetWords ??
      this.loaded(
        async () => {
          if (this.addrDb) return namesOf(await query(this.addrName, statements.streetNames, []));
          return (this.addrFile?.streets ?? []).map((s) => s.name);
        },
        (p) => (this.streetWords = p),
      )
    );
  }

  private placeVocabulary(): Promise<Vocabulary> {
    return (
      this.placeWords ??
      this.loaded(
        async () => {
          if (this.poiDb) return namesOf(await query(this.poiName, statements.poiNames, []));
          return (this.poiIndex ?? []).map((p) => p.name ?? "");
        },
        (p) => (this.placeWords = p),
      )
    );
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

  // ------------------------------------------------------------------ addresses

  async searchAddress(text: string, centre?: LonLat): Promise<Hit[]> {
    const all = readings(text);
    if (all.length === 0) return [];
    if (this.addrDb) {
      const found = await this.addressByStatements(text, centre);
      return found.length > 0 ? found : this.tolerantAddress(all, centre);
    }
    if (this.addrFile) {
      const wanted = parseAddressQuery(text);
      const street = wanted ? findStreet(this.addrFile, wanted.street) : undefined;
      if (wanted && street) {
        const reading = { houseNumber: wanted.houseNumber, words: words(wanted.street), lastIsPrefix: false };
        const segments = streetSegments(this.addrFile, street);
        return this.streetHits(street.name, segments, reading, matchName(reading, words(street.name), false), centre);
      }
      return this.tolerantAddress(all, centre);
    }
    return [];
  }

  // The statements as the databases are made for them: the street by its normalised name, else
  // by its words in the full-text index, then the street's segments.
  private async addressByStatements(text: string, centre?: LonLat): Promise<Hit[]> {
    const wanted = parseAddressQuery(text);
    if (!wanted) return [];
    const db = this.addrName;
    let streets = await query(db, statements.streetByName, [wanted.street]);
    if (streets.length === 0) {
      const fts = ftsQuery(wanted.street);
      if (fts) streets = await query(db, statements.streetByFts, [fts]);
    }
    const reading: Reading = { houseNumber: wanted.houseNumber, words: words(wanted.street), lastIsPrefix: false };
    const best = scored(streets, (s) => String(s.name ?? ""), reading, false);
    const named = best.length > 0 ? best : streets.map((item) => ({ item, name: String(item.name ?? ""), match: null }));
    const hits: Hit[] = [];
    for (const { item, name, match } of named.slice(0, 5)) {
      const segments = (await query(db, statements.segmentsOfStreet, [item.id])).map(segmentOfRow);
      hits.push(...this.streetHits(name, segments, reading, match, centre));
    }
    return hits;
  }

  private async tolerantAddress(all: Reading[], centre?: LonLat): Promise<Hit[]> {
    for (const reading of all) {
      if (reading.words.length === 0) continue;
      const candidates = await this.streetCandidates(reading, STREET_CANDIDATES);
      if (candidates.length === 0) continue;
      const best = candidates.slice(0, STREETS_LOCATED);
      const segments = new Map<unknown, AddressSegment[]>();
      if (this.addrDb) {
        const ids = best.map((c) => c.item.id);
        for (const row of await query(this.addrName, segmentsOfStreets(ids.length), ids)) {
          const list = segments.get(row.street_id) ?? [];
          list.push(segmentOfRow(row));
          segments.set(row.street_id, list);
        }
      } else if (this.addrFile) {
        for (const c of best) segments.set(c.item.id, streetSegments(this.addrFile, this.addrFile.streets[Number(c.item.id)]));
      }
      const hits = best.flatMap((c) => this.streetHits(c.name, segments.get(c.item.id) ?? [], reading, c.match, centre));
      if (hits.length > 0) return hits;
    }
    return [];
  }

  // Streets that answer a reading, best first: equivalent words and a completed last word, then,
  // when those find none, words a few edits away.
  private async streetCandidates(reading: Reading, limit: number): Promise<Candidate<Row>[]> {
    for (const fuzzy of [false, true]) {
      let vocabulary: Vocabulary | undefined;
      if (fuzzy) {
        try {
          vocabulary = await this.streetVocabulary();
        } catch (error) {
          console.warn(`street words of ${this.region}: ${errorText(error)}`);
          return [];
        }
      }
      let rows: Row[];
      if (this.addrDb) {
        const match = tolerantMatch(reading, vocabulary);
        if (!match || (fuzzy && match === tolerantMatch(reading))) continue; // no word has a near neighbour
        rows = await query(this.addrName, statements.streetsMatching, [match, limit]);
      } else if (this.addrFile) {
        rows = this.addrFile.streets.map((s, id) => ({ id, name: s.name }));
        const wordsOf = (this.addrFileWords ??= this.addrFile.streets.map((s) => words(s.key)));
        const found: Candidate<Row>[] = [];
        for (let id = 0; id < rows.length; id++) {
          const match = matchName(reading, wordsOf[id], fuzzy);
          if (match) found.push({ item: rows[id], name: String(rows[id].name), match });
        }
        if (found.length > 0) return found.sort(byMatch).slice(0, limit);
        continue;
      } else {
        return [];
      }
      const found = scored(rows, (r) => String(r.name ?? ""), reading, fuzzy);
      if (found.length > 0) return found;
    }
    return [];
  }

  private streetHits(
    street: string,
    segments: AddressSegment[],
    reading: Reading,
    match: NameMatch | null,
    centre?: LonLat,
  ): Hit[] {
    const house = reading.houseNumber;
    return chooseSpots(spotsOf(segments, house), centre).map((spot) => {
      const name = house !== undefined && spot.exact ? `${house} ${street}` : street;
      const zip = spot.zip ? String(spot.zip).padStart(5, "0") : "";
      const detail = [zip, spot.exact ? "" : house !== undefined ? `number ${house} not found: the street` : "street"]
        .filter(Boolean)
        .join(" · ");
      const place: Hit = {
        name,
        detail,
        lon: spot.lon,
        lat: spot.lat,
        kind: "address",
        region: this.region,
        rank: rankOf(match, house !== undefined, spot.exact),
      };
      return withDistance(place, centre);
    });
  }

  // ------------------------------------------------------------------ places

  // Places of some classes (hospitals, shelters…), from the database or the places index.
  async placesOfClass(classes: string[]): Promise<Place[]> {
    if (this.poiDb) {
      const { sql, params } = poiByClass(classes);
      return (await query(this.poiName, sql, params)).map((r) => this.placeOfRow(r));
    }
    return (this.poiIndex ?? [])
      .filter((p) => classes.includes(p.class ?? ""))
      .map((p) => this.placeOfEntry(p));
  }

  async searchPlaces(text: string, centre?: LonLat): Promise<Hit[]> {
    const reading = wholeReading(text);
    if (!reading) return [];
    if (this.poiDb) {
      const rows = await this.placesByStatements(text, SEARCH_LIMIT);
      if (rows.length > 0) return rows.map((r) => this.placeHit(this.placeOfRow(r), reading, centre));
    } else if (this.poiIndex) {
      const needle = text.trim().toLowerCase();
      const found = this.poiIndex
        .filter((p) => typeof p.name === "string" && p.name.toLowerCase().includes(needle))
        .slice(0, 200);
      if (found.length > 0) return found.map((p) => this.placeHit(this.placeOfEntry(p), reading, centre));
    } else {
      return [];
    }
    return (await this.tolerantPlaces(reading, TOLERANT_PLACES)).map((c) => this.placeHit(c.item, reading, centre, c.match));
  }

  // The places statements as the databases are made for them: full text, else a LIKE pattern.
  private async placesByStatements(text: string, limit: number): Promise<Row[]> {
    let rows: Row[] = [];
    const fts = ftsQuery(text, true);
    if (fts) {
      try {
        rows = await query(this.poiName, statements.poiByFts, [fts, limit]);
      } catch (error) {
        console.error(`places full-text search: ${String(error)}`);
      }
    }
    if (rows.length === 0) rows = await query(this.poiName, statements.poiByLike, [likeContains(text.trim()), limit]);
    return rows;
  }

  private async tolerantPlaces(reading: Reading, limit: number): Promise<Candidate<Place>[]> {
    for (const fuzzy of [false, true]) {
      let vocabulary: Vocabulary | undefined;
      if (fuzzy) {
        try {
          vocabulary = await this.placeVocabulary();
        } catch (error) {
          console.warn(`place words of ${this.region}: ${errorText(error)}`);
          return [];
        }
      }
      let places: Place[];
      if (this.poiDb) {
        const match = tolerantMatch(reading, vocabulary);
        if (!match || (fuzzy && match === tolerantMatch(reading))) continue;
        places = (await query(this.poiName, statements.poiByFts, [match, limit])).map((r) => this.placeOfRow(r));
      } else {
        places = (this.poiIndex ?? []).map((p) => this.placeOfEntry(p));
      }
      const found = scored(places, (p) => p.name, reading, fuzzy);
      if (found.length > 0) return found.slice(0, limit);
    }
    return [];
  }

  // `match` as the tolerant read found it; otherwise the name is weighed here.
  private placeHit(place: Place, reading: Reading, centre: LonLat | undefined, match?: NameMatch): Hit {
    const m = match ?? matchName(reading, words(place.name), false);
    return withDistance({ ...place, rank: rankOf(m, false, false) }, centre);
  }

  private placeOfRow(r: Row): Place {
    return {
      name: String(r.name ?? ""),
      detail: kindOfPlace(r.class, r.subclass),
      lon: Number(r.lng),
      lat: Number(r.lat),
      kind: "place",
      region: this.region,
    };
  }

  private placeOfEntry(p: PoiEntry): Place {
    return { name: p.name ?? "", detail: kindOfPlace(p.class, p.subclass), lon: Number(p.lng), lat: Number(p.lat), kind: "place", region: this.region };
  }

  // ------------------------------------------------------------------ suggestions

  // What the search box offers while a person types: streets (the house number kept as typed) and
  // places, each as it would be searched for.
  async suggest(text: string, centre?: LonLat): Promise<Suggestion[]> {
    const all = readings(text);
    const out: Suggestion[] = [];
    for (const reading of all) {
      const streets = await this.suggestedStreets(reading);
      if (streets.length === 0) continue;
      for (const c of streets.slice(0, SUGGESTED_STREETS)) {
        const chosen = reading.houseNumber !== undefined ? `${reading.houseNumber} ${c.name}` : c.name;
        out.push({ text: chosen, detail: "street", kind: "address", rank: rankOf(c.match, false, false) });
      }
      break;
    }
    const whole = all[all.length - 1];
    if (whole) out.push(...(await this.suggestedPlaces(text, whole, centre)));
    return out;
  }

  private async suggestedStreets(reading: Reading): Promise<Candidate<Row>[]> {
    if (reading.words.length === 0) return [];
    if (this.addrDb) {
      const fts = ftsQuery(reading.words.join(" "), reading.lastIsPrefix);
      if (fts) {
        const rows = await query(this.addrName, statements.streetSuggestions, [fts, SUGGESTED_STREETS]);
        const found = scored(rows, (r) => String(r.name ?? ""), reading, false);
        if (found.length > 0) return found;
      }
    }
    return this.streetCandidates(reading, STREET_CANDIDATES);
  }

  private async suggestedPlaces(text: string, reading: Reading, centre?: LonLat): Promise<Suggestion[]> {
    let found: Hit[] = [];
    if (this.poiDb) {
      const fts = ftsQuery(text, reading.lastIsPrefix);
      const rows = fts ? await query(this.poiName, statements.poiByFts, [fts, SUGGESTED_PLACES]) : [];
      found = rows.map((r) => this.placeHit(this.placeOfRow(r), reading, centre));
    }
    if (found.length === 0 && (this.poiDb || this.poiIndex)) {
      found = (await this.tolerantPlaces(reading, SUGGESTED_PLACES)).map((c) => this.placeHit(c.item, reading, centre, c.match));
    }
    return ordered(found)
      .slice(0, SUGGESTIONS)
      .map((h) => ({ text: h.name, detail: h.detail, kind: "place", rank: h.rank, distanceKm: h.distanceKm }));
  }
}

// "fire_station", "emergency" -> "Fire station · emergency".
export function kindOfPlace(...parts: unknown[]): string {
  const text = parts
    .filter((p): p is string => typeof p === "string" && p.trim() !== "")
    .map((p) => p.replace(/_/g, " ").trim())
    .join(" · ");
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function namesOf(rows: Row[]): string[] {
  const text = rows[0]?.names;
  return typeof text === "string" ? text.split("\n") : [];
}

// ------------------------------------------------------------------ every region at once

export interface Found {
  hits: Hit[];
  failures: string[];
}

// Addresses and places of every region, best first, the nearest first among equals.
export async function searchEverywhere(searches: RegionSearch[], text: string, centre?: LonLat): Promise<Found> {
  const failures: string[] = [];
  const caught = (run: Promise<Hit[]>) =>
    run.catch((error) => {
      failures.push(errorText(error));
      return [] as Hit[];
    });
  const parts = await Promise.all(
    searches.flatMap((s) => [caught(s.searchAddress(text, centre)), caught(s.searchPlaces(text, centre))]),
  );
  return { hits: ordered(parts.flat()), failures };
}

// Suggestions of every region, best first (streets before places among equals, the nearest
// place first); at most SUGGESTED_STREETS streets and SUGGESTIONS in all.
export async function suggestEverywhere(searches: RegionSearch[], text: string, centre?: LonLat): Promise<Suggestion[]> {
  const parts = await Promise.all(
    searches.map((s) =>
      s.suggest(text, centre).catch((error) => {
        console.error(`suggestions in ${s.region}: ${errorText(error)}`);
        return [] as Suggestion[];
      }),
    ),
  );
  const seen = new Set<string>();
  let streets = 0;
  return parts
    .flat()
    .sort(
      (a, b) =>
        a.rank - b.rank ||
        (a.kind === b.kind ? 0 : a.kind === "address" ? -1 : 1) ||
        (a.distanceKm ?? Infinity) - (b.distanceKm ?? Infinity) ||
        a.text.length - b.text.length,
    )
    .filter((s) => {
      const key = `${s.kind}|${s.text.toUpperCase()}`;
      if (seen.has(key) || (s.kind === "address" && streets >= SUGGESTED_STREETS)) return false;
      seen.add(key);
      if (s.kind === "address") streets++;
      return true;
    })
    .slice(0, SUGGESTIONS);
}
