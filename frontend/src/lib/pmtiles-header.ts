// Checks a downloaded PMTiles archive against its own header: a download cut short still has
// a whole header, so the header's section offsets tell how long the file must at least be.

export const PMTILES_HEADER_BYTES = 127;

export type HeaderCheck =
  | { kind: "incomplete" } // fewer bytes than a header: nothing can be said
  | { kind: "not-pmtiles"; reason: string }
  | { kind: "ok"; minimumSize: number };

function readU64(view: DataView, offset: number): number {
  const low = view.getUint32(offset, true);
  const high = view.getUint32(offset + 4, true);
  return high * 2 ** 32 + low;
}

// The four sections of a version 3 header (root directory, metadata, leaf directories, tile
// data) are (offset, length) pairs of unsigned 64-bit little-endian numbers at bytes 8 to 71.
export function minimumValidSize(header: Uint8Array): number {
  const view = new DataView(header.buffer, header.byteOffset, header.byteLength);
  let largest = 0;
  for (let section = 0; section < 4; section++) {
    const at = 8 + section * 16;
    largest = Math.max(largest, readU64(view, at) + readU64(view, at + 8));
  }
  return largest;
}

export function checkHeader(header: Uint8Array): HeaderCheck {
  if (header.byteLength < PMTILES_HEADER_BYTES) return { kind: "incomplete" };
  const magic = String.fromCharCode(...header.subarray(0, 7));
  if (magic !== "PMTiles") return { kind: "not-pmtiles", reason: "the file does not start with \"PMTiles\"" };
  if (header[7] !== 3) return { kind: "not-pmtiles", reason: `unsupported PMTiles version ${header[7]}` };
  return { kind: "ok", minimumSize: minimumValidSize(header) };
}

// What a map download answers: the file is kept or must be deleted, with the reason.
export function judgeDownload(
  written: number,
  expectedSize: number | undefined,
  header: Uint8Array | undefined,
): { keep: true } | { keep: false; reason: string } {
  if (expectedSize !== undefined && expectedSize > 0 && written < Math.floor(0.999 * expectedSize)) {
    return { keep: false, reason: `the download stopped early (${written} of ${expectedSize} bytes)` };
  }
  if (!header) return { keep: true };
  const check = checkHeader(header);
  if (check.kind === "not-pmtiles") return { keep: false, reason: check.reason };
  if (check.kind === "ok" && written < check.minimumSize) {
    return { keep: false, reason: `the map file is incomplete (${written} of at least ${check.minimumSize} bytes)` };
  }
  return { keep: true };
}
