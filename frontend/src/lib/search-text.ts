// What a person types, read the way the search databases' full-text index reads names: words of
// letters and digits, case and accents folded. The house number may come before or after the
// street, common abbreviations stand for their full words and the other way round, and the last
// word may be unfinished.

// Words as the full-text index's default tokenizer cuts them: runs of letters and digits, upper
// case, accents removed.
export function words(text: string): string[] {
  return (
    text
      .normalize("NFD")
      .replace(/\p{M}+/gu, "")
      .toUpperCase()
      .match(/[\p{L}\p{N}]+/gu) ?? []
  );
}

// Each line: words that name the same thing on a street sign. The first is the full word.
const EQUIVALENTS = [
  "STREET ST STR STRT",
  "AVENUE AVE AV AVN AVNU",
  "ROAD RD",
  "DRIVE DR DRV",
  "BOULEVARD BLVD BLV BOUL",
  "LANE LN",
  "COURT CT",
  "PLACE PL",
  "HIGHWAY HWY HIWAY",
  "PARKWAY PKWY PKY",
  "TERRACE TER TERR",
  "CIRCLE CIR",
  "SQUARE SQ",
  "TRAIL TRL",
  "WAY WY",
  "EXPRESSWAY EXPY",
  "FREEWAY FWY",
  "TURNPIKE TPKE",
  "ALLEY ALY",
  "PLAZA PLZ",
  "CROSSING XING",
  "CRESCENT CRES",
  "CENTER CTR CENTRE",
  "HEIGHTS HTS",
  "JUNCTION JCT",
  "POINT PT",
  "RIDGE RDG",
  "ROUTE RTE RT",
  "MOUNT MT",
  "FORT FT",
  "SAINT ST",
  "NORTH N",
  "SOUTH S",
  "EAST E",
  "WEST W",
  "NORTHEAST NE",
  "NORTHWEST NW",
  "SOUTHEAST SE",
  "SOUTHWEST SW",
  "FIRST 1ST",
  "SECOND 2ND",
  "THIRD 3RD",
  "FOURTH 4TH",
  "FIFTH 5TH",
  "SIXTH 6TH",
  "SEVENTH 7TH",
  "EIGHTH 8TH",
  "NINTH 9TH",
  "TENTH 10TH",
];

const equivalents = new Map<string, string[]>();
for (const line of EQUIVALENTS) {
  const group = line.split(" ");
  for (const word of group) {
    const known = equivalents.get(word) ?? [word];
    for (const other of group) if (!known.includes(other)) known.push(other);
    equivalents.set(word, known);
  }
}

// The word itself first, then the words that mean the same ("ST": STREET and SAINT).
export function sameAs(word: string): string[] {
  return equivalents.get(word) ?? [word];
}

export function equivalent(a: string, b: string): boolean {
  return a === b || (equivalents.get(a)?.includes(b) ?? false);
}

// A reading of the input: an optional house number and the words of a name.
export interface Reading {
  houseNumber?: number;
  words: string[];
  // The last word may be unfinished: the person is still typing it.
  lastIsPrefix: boolean;
}

const HOUSE = /^(\d{1,6})[A-Z]?$/;

// The likely readings, best first: a number at the start or the end is the house number ("250
// Main St", "Main Street 250"); the same words with the number as part of the name come after
// ("Highway 101"). A town after a comma is left out: the databases hold no towns.
export function readings(input: string): Reading[] {
  const text = input.split(",")[0];
  const all = words(text);
  if (all.length === 0) return [];
  const lastIsPrefix = !/\s$/.test(text);
  const out: Reading[] = [];
  if (all.length > 1) {
    const first = HOUSE.exec(all[0]);
    const last = HOUSE.exec(all[all.length - 1]);
    if (first) out.push({ houseNumber: Number(first[1]), words: all.slice(1), lastIsPrefix });
    else if (last) out.push({ houseNumber: Number(last[1]), words: all.slice(0, -1), lastIsPrefix: false });
  }
  out.push({ words: all, lastIsPrefix });
  return out;
}

// How many edits a word may be away from a name's word: none for short words and numbers, one for
// words of four to six letters, two for longer ones.
export function allowedEdits(word: string): number {
  if (word.length < 4 || /\d/.test(word)) return 0;
  return word.length <= 6 ? 1 : 2;
}

// Optimal string alignment distance (insertions, deletions, substitutions and swaps of two
// neighbouring letters, each one edit), or max + 1 as soon as it must exceed max.
export function editDistance(a: string, b: string, max: number): number {
  if (a === b) return 0;
  if (Math.abs(a.length - b.length) > max) return max + 1;
  const width = b.length + 1;
  let before = new Array<number>(width).fill(0);
  let previous = new Array<number>(width);
  let current = new Array<number>(width);
  for (let j = 0; j < width; j++) previous[j] = j;
  for (let i = 1; i <= a.length; i++) {
    current[0] = i;
    let best = i;
    for (let j = 1; j < width; j++) {
      const cost = a.charCodeAt(i - 1) === b.charCodeAt(j - 1) ? 0 : 1;
      let d = Math.min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost);
      if (i > 1 && j > 1 && a.charCodeAt(i - 1) === b.charCodeAt(j - 2) && a.charCodeAt(i - 2) === b.charCodeAt(j - 1))
        d = Math.min(d, before[j - 2] + 1);
      current[j] = d;
      if (d < best) best = d;
    }
    if (best > max) return max + 1;
    [before, previous, current] = [previous, current, before];
  }
  return Math.min(previous[width - 1], max + 1);
}

// How well a name answers a reading. Every word of the reading must meet its own word of the name:
// the same word or an equivalent (exact), the start of a longer word (for an unfinished last word),
// or a word a few edits away. Lower is better; null when the name does not answer.
export interface NameMatch {
  tier: 0 | 1 | 2; // 0 every word exact, 1 an unfinished word completed, 2 a word misspelt
  edits: number;
  extraWords: number; // words of the name that the reading did not ask for
}

export function matchName(reading: Reading, nameWords: string[], fuzzy: boolean): NameMatch | null {
  if (reading.words.length === 0) return null;
  const used = new Array<boolean>(nameWords.length).fill(false);
  let tier: 0 | 1 | 2 = 0;
  let edits = 0;
  for (let i = 0; i < reading.words.length; i++) {
    const wanted = reading.words[i];
    const unfinished = reading.lastIsPrefix && i === reading.words.length - 1;
    let bestAt = -1;
    let bestCost = Infinity;
    for (let k = 0; k < nameWords.length && bestCost > 0; k++) {
      if (used[k]) continue;
      const word = nameWords[k];
      let cost = Infinity;
      if (equivalent(wanted, word)) cost = 0;
      else if (unfinished && word.startsWith(wanted)) cost = 1;
      else if (fuzzy) {
        const allowed = allowedEdits(wanted);
        if (allowed > 0) {
          const d = editDistance(wanted, word, allowed);
          if (d <= allowed) cost = 1 + d;
        }
      }
      if (cost < bestCost) {
        bestCost = cost;
        bestAt = k;
      }
    }
    if (bestAt < 0) return null;
    used[bestAt] = true;
    if (bestCost === 1) tier = Math.max(tier, 1) as 0 | 1 | 2;
    else if (bestCost > 1) {
      tier = 2;
      edits += bestCost - 1;
    }
  }
  return { tier, edits, extraWords: used.filter((u) => !u).length };
}

// The distinct words of a region's names, for finding the words a misspelt one may have meant.
export class Vocabulary {
  private readonly byLength = new Map<number, string[]>();
  private readonly all = new Set<string>();

  constructor(names: Iterable<string>) {
    const seen = this.all;
    for (const name of names) for (const word of words(name)) seen.add(word);
    for (const word of seen) {
      const list = this.byLength.get(word.length) ?? [];
      list.push(word);
      this.byLength.set(word.length, list);
    }
  }

  get size(): number {
    return this.all.size;
  }

  has(word: string): boolean {
    return this.all.has(word);
  }

  // Words within the edits allowed for `word`, closest first, at most `limit`.
  near(word: string, limit = 24): string[] {
    const allowed = allowedEdits(word);
    if (allowed === 0) return [];
    const found: [string, number][] = [];
    for (let length = word.length - allowed; length <= word.length + allowed; length++) {
      for (const candidate of this.byLength.get(length) ?? []) {
        const d = editDistance(word, candidate, allowed);
        if (d > 0 && d <= allowed) found.push([candidate, d]);
      }
    }
    return found
      .sort((x, y) => x[1] - y[1] || (x[0] < y[0] ? -1 : 1))
      .slice(0, limit)
      .map(([w]) => w);
  }
}

// A full-text query for a reading: every word (AND), each as any of its equivalents, the
// unfinished last word also as a prefix, and with a vocabulary the words a few edits away.
export function tolerantMatch(reading: Reading, vocabulary?: Vocabulary): string | null {
  if (reading.words.length === 0) return null;
  const groups = reading.words.map((word, i) => {
    const options = sameAs(word).map((w) => `"${w}"`);
    if (reading.lastIsPrefix && i === reading.words.length - 1) options.push(`"${word}"*`);
    if (vocabulary) for (const w of vocabulary.near(word)) options.push(`"${w}"`);
    return options.length === 1 ? options[0] : `(${options.join(" OR ")})`;
  });
  return groups.join(" AND ");
}
