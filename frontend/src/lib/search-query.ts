// Turning what a person types into search statements: FTS5 queries are built from quoted tokens
// so that operators and punctuation in the input are plain text, LIKE patterns escape their
// wildcards.

// One token per whitespace-separated word, each in double quotes with inner quotes doubled;
// `prefix` puts "*" after the last token (outside its quotes) for search-as-you-type.
export function ftsQuery(input: string, prefix = false): string | null {
  const tokens = input.trim().split(/\s+/).filter((t) => t.length > 0);
  if (tokens.length === 0) return null;
  const quoted = tokens.map((t) => `"${t.replace(/"/g, '""')}"`);
  if (prefix) quoted[quoted.length - 1] += "*";
  return quoted.join(" ");
}

// A LIKE pattern that matches the input anywhere in the text; "\" is the escape character.
export function likeContains(input: string): string {
  return `%${input.replace(/[\\%_]/g, (c) => "\\" + c)}%`;
}

export const SEARCH_LIMIT = 10000;

export const statements = {
  streetByName: "SELECT id, name FROM streets WHERE name_norm = ?",
  streetByFts: "SELECT s.id, s.name FROM street_fts f JOIN streets s ON s.id = f.rowid WHERE street_fts MATCH ?",
  segmentsOfStreet: "SELECT * FROM segments WHERE street_id = ?",
  streetSuggestions:
    "SELECT s.name FROM street_fts f JOIN streets s ON s.id = f.rowid WHERE street_fts MATCH ? ORDER BY rank LIMIT ?",
  poiByFts: "SELECT p.* FROM poi_fts f JOIN pois p ON p.id=f.rowid WHERE poi_fts MATCH ? LIMIT ?",
  poiByLike: "SELECT * FROM pois WHERE name LIKE ? ESCAPE '\\' COLLATE NOCASE LIMIT ?",
  poiInBox: "SELECT * FROM pois WHERE lng >= ? AND lng <= ? AND lat >= ? AND lat <= ?",
  // The tolerant search's own reads, used when the statements above find nothing.
  streetsMatching:
    "SELECT s.id, s.name FROM street_fts f JOIN streets s ON s.id = f.rowid WHERE street_fts MATCH ? ORDER BY rank LIMIT ?",
  streetNames: "SELECT group_concat(name, char(10)) AS names FROM streets",
  poiNames: "SELECT group_concat(name, char(10)) AS names FROM pois",
};

// The segments of several streets in one read (a single pass when street_id has no index).
export function segmentsOfStreets(count: number): string {
  if (count < 1) throw new Error("at least one street is needed");
  return `SELECT * FROM segments WHERE street_id IN (${Array(count).fill("?").join(", ")})`;
}

export function poiByClass(classes: string[], subclasses: string[] = []): { sql: string; params: string[] } {
  if (classes.length === 0) throw new Error("at least one class is needed");
  const marks = (n: number) => Array(n).fill("?").join(", ");
  let sql = `SELECT * FROM pois WHERE class IN (${marks(classes.length)})`;
  if (subclasses.length > 0) sql += ` AND subclass IN (${marks(subclasses.length)})`;
  return { sql, params: [...classes, ...subclasses] };
}

// "12 Main Street" -> house number 12 and street "MAIN STREET" (name_norm is upper case).
export interface AddressQuery {
  houseNumber?: number;
  street: string;
}

export function parseAddressQuery(input: string): AddressQuery | null {
  const text = input.trim().replace(/\s+/g, " ");
  if (!text) return null;
  const match = /^(\d+)[a-zA-Z]?\s+(.+)$/.exec(text);
  if (match) return { houseNumber: Number(match[1]), street: match[2].split(",")[0].trim().toUpperCase() };
  return { street: text.split(",")[0].trim().toUpperCase() };
}
