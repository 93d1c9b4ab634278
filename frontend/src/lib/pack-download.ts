// One file of a region fetched by the program's region-pack download, which reports its progress
// as "download-progress" events and its failure as "download-error". The file lands in the data
// type's folder under the last part of its address.
import { invoke, listen, NativeError } from "../native";
import { ActionableError } from "./errors";

export type PackType = "map" | "routing" | "address";

export interface PackProgress {
  downloaded_bytes: number;
  total_bytes: number;
  percent: number;
  speed_bytes_per_sec: number;
  eta_seconds: number | null;
  status: string;
}

const FOLDERS: Record<PackType, string> = { map: "map-tiles", routing: "routing-tiles", address: "address-data" };

// Where the program will put the file, or undefined when the address ends in something else than
// a plain file name (a query, a slash), which the caller then fetches another way.
export function packPath(type: PackType, url: string): string | undefined {
  let name: string;
  try {
    const parsed = new URL(url);
    if (parsed.search || parsed.hash) return undefined;
    name = decodeURIComponent(parsed.pathname.slice(parsed.pathname.lastIndexOf("/") + 1));
  } catch {
    return undefined;
  }
  return /^[A-Za-z0-9._-]+$/.test(name) && name !== "." && name !== ".." ? `${FOLDERS[type]}/${name}` : undefined;
}

// No event for this long: the transfer is taken as stalled (the program's own client bounds it too).
export const STALL_MS = 120_000;

export function downloadPack(
  regionId: string,
  type: PackType,
  url: string,
  onProgress: (p: PackProgress) => void,
  expectedChecksum = "",
  stallMs = STALL_MS,
): Promise<number> {
  const id = `${regionId}_${type}`;
  return new Promise<number>((resolve, reject) => {
    const stops: (() => void)[] = [];
    let timer: number | undefined;
    let settled = false;
    const end = (outcome: () => void) => {
      if (settled) return;
      settled = true;
      window.clearTimeout(timer);
      for (const stop of stops) stop();
      outcome();
    };
    const watch = () => {
      window.clearTimeout(timer);
      timer = window.setTimeout(
        () => end(() => reject(new ActionableError("The download stalled: check the network connection and try again.", `no progress for ${stallMs / 1000} s`))),
        stallMs,
      );
    };
    const heard = Promise.all([
      listen<PackProgress & { region_id?: string }>("download-progress", (p) => {
        if (p?.region_id !== id) return;
        watch();
        if (p.status === "Complete") end(() => resolve(p.downloaded_bytes));
        else onProgress(p);
      }),
      listen<{ download_id?: string; error?: string }>("download-error", (e) => {
        if (e?.download_id === id) end(() => reject(new NativeError("download_region", String(e.error))));
      }),
    ]);
    heard
      .then(async (unlisten) => {
        stops.push(...unlisten);
        if (settled) {
          unlisten.forEach((stop) => stop());
          return;
        }
        watch();
        await invoke<string>("download_region", { regionId, dataType: type, url, expectedChecksum });
      })
      .catch((error) => end(() => reject(error)));
  });
}
