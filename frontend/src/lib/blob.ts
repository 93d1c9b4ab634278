// A BLOB column as the search answer may carry it: an array of byte values, raw bytes or base64.
export function blobBytes(value: unknown): Uint8Array | null {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (Array.isArray(value)) {
    if (!value.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) return null;
    return Uint8Array.from(value as number[]);
  }
  if (typeof value === "string") {
    try {
      const text = atob(value);
      const out = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
      return out;
    } catch {
      return null;
    }
  }
  return null;
}

// Little-endian 4-byte float pairs: longitude, latitude.
export function pointsOf(bytes: Uint8Array): [number, number][] {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const points: [number, number][] = [];
  for (let at = 0; at + 8 <= bytes.byteLength; at += 8) {
    points.push([view.getFloat32(at, true), view.getFloat32(at + 4, true)]);
  }
  return points;
}
