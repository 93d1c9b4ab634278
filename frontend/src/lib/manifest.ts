// The small record written beside extracted routing tiles; its presence marks a region installed.
export interface RoutingManifest {
  region: string;
  extractedAt: string;
  sourceSize: number;
}

export function routingManifest(region: string, sourceSize: number, now: Date = new Date()): RoutingManifest {
  return { region, extractedAt: now.toISOString(), sourceSize };
}

export const manifestPath = (region: string) => `routing-tiles/_manifests/${region}.json`;
export const routingArchivePath = (region: string) => `routing-tiles/${region}_routing.tar`;

// The native write command takes the bytes as an array of byte values.
export function utf8Bytes(text: string): number[] {
  return Array.from(new TextEncoder().encode(text));
}

// extract_archive takes absolute paths with "/" separators.
export function joinDataPath(dataDirectory: string, relative: string): string {
  const base = dataDirectory.replace(/\\/g, "/").replace(/\/+$/, "");
  return `${base}/${relative.replace(/\\/g, "/")}`;
}
