// Files of the data directory, read through the local file protocol.
export const LOCALFILE = "http://localfile.localhost";

export const localUrl = (relativePath: string) =>
  `${LOCALFILE}/${relativePath.split("/").map(encodeURIComponent).join("/")}`;

// The length of a file, or undefined when it is absent.
export async function headLength(relativePath: string): Promise<number | undefined> {
  try {
    const answer = await fetch(localUrl(relativePath), { method: "HEAD", cache: "no-store" });
    if (!answer.ok) return undefined;
    return Number(answer.headers.get("Content-Length") ?? "0");
  } catch {
    return undefined;
  }
}

export async function exists(relativePath: string): Promise<boolean> {
  return (await headLength(relativePath)) !== undefined;
}

export async function readRange(relativePath: string, first: number, last: number): Promise<Uint8Array> {
  const answer = await fetch(localUrl(relativePath), { headers: { Range: `bytes=${first}-${last}` }, cache: "no-store" });
  if (!answer.ok) throw new Error(`${relativePath}: ${answer.status}`);
  return new Uint8Array(await answer.arrayBuffer());
}

export async function readWhole(relativePath: string): Promise<Uint8Array> {
  const answer = await fetch(localUrl(relativePath), { cache: "no-store" });
  if (!answer.ok) throw new Error(`${relativePath}: ${answer.status}`);
  return new Uint8Array(await answer.arrayBuffer());
}
