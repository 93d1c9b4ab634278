// Whether an installed region has a newer edition in the map service's catalogue: the catalogue's
// version first, then its size, against what the region's record says was installed.
export type Version = string | number;

export interface Installed {
  code: string;
  version?: Version | null;
  catalogueSize?: number | null; // the catalogue's size when the region was installed
  sizeBytes: number; // bytes written
}

export interface Offered {
  code: string;
  version?: Version | null;
  size_bytes?: number | null;
}

export type UpdateState = "current" | "update" | "withdrawn";

export interface UpdateVerdict {
  state: UpdateState;
  reason: string;
}

const NUMERIC = /^\d+(\.\d+)*$/;

// Negative when a is older than b, 0 when equal, positive when newer; undefined when the two cannot
// be ordered (then any difference counts as newer on the service's side).
export function compareVersions(a: Version, b: Version): number | undefined {
  const ta = String(a).trim();
  const tb = String(b).trim();
  if (ta === tb) return 0;
  if (!NUMERIC.test(ta) || !NUMERIC.test(tb)) return undefined;
  const pa = ta.split(".").map(Number);
  const pb = tb.split(".").map(Number);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

const known = (v: Version | null | undefined): v is Version => (typeof v === "number" && Number.isFinite(v)) || (typeof v === "string" && v.trim() !== "");

export function compareRegion(installed: Installed, offered: Offered | undefined): UpdateVerdict {
  if (!offered) return { state: "withdrawn", reason: "The map service no longer lists this region; your copy keeps working." };
  if (known(offered.version)) {
    if (!known(installed.version)) return { state: "update", reason: `Version ${offered.version} is available; the installed version is not known.` };
    const order = compareVersions(installed.version, offered.version);
    if (order === undefined && String(installed.version).trim() !== String(offered.version).trim())
      return { state: "update", reason: `Version ${offered.version} is available (installed: ${installed.version}).` };
    if (order !== undefined && order < 0)
      return { state: "update", reason: `Version ${offered.version} is available (installed: ${installed.version}).` };
    if (order !== undefined && order > 0) return { state: "current", reason: `Installed version ${installed.version} is newer than the service's ${offered.version}.` };
  }
  const size = typeof offered.size_bytes === "number" && offered.size_bytes > 0 ? offered.size_bytes : undefined;
  const had = typeof installed.catalogueSize === "number" && installed.catalogueSize > 0 ? installed.catalogueSize : installed.sizeBytes;
  if (size !== undefined && size !== had) return { state: "update", reason: "The map service has a changed edition of this region (its size differs)." };
  return { state: "current", reason: "Up to date." };
}
