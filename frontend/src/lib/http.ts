// Requests to the maker's service and the map service go through the program's HTTP add-on and
// its allow list; the web view itself may reach only its own files and localfile.
//
// The add-on speaks in three steps: `fetch` takes {clientConfig: {method, url, headers: [name,
// value][], data: base64 text or null}} and answers a request id; `fetch_send` {rid} answers
// {status, statusText, url, headers, rid} where rid names the body; `fetch_read_body` {rid}
// answers the body piece by piece as {data: base64 text, done}, and the body id is released once
// done is true.
import { invoke } from "../native";

export interface HttpAnswer {
  status: number;
  statusText: string;
  ok: boolean;
  url: string;
  headers: [string, string][];
  body: Uint8Array;
  text(): string;
  json<T>(): T;
}

interface SentHead {
  status: number;
  statusText?: string;
  url?: string;
  headers?: [string, string][];
  rid: number;
}

interface BodyPiece {
  data: string;
  done: boolean;
}

export function fromBase64(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

export function toBase64(bytes: Uint8Array): string {
  let raw = "";
  for (let i = 0; i < bytes.length; i += 0x8000) raw += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(raw);
}

function isHead(value: unknown): value is SentHead {
  const o = value as Partial<SentHead> | null;
  return typeof o?.status === "number" && typeof o.rid === "number";
}

function isPiece(value: unknown): value is BodyPiece {
  const o = value as Partial<BodyPiece> | null;
  return typeof o?.data === "string" && typeof o.done === "boolean";
}

// Answers the pages read are small documents; anything past this is refused, not held in memory.
export const MAX_BODY_BYTES = 32 * 1024 * 1024;

async function readBody(rid: number): Promise<Uint8Array> {
  const pieces: Uint8Array[] = [];
  let total = 0;
  try {
    for (;;) {
      const piece = await invoke<unknown>("plugin:http|fetch_read_body", { rid });
      if (!isPiece(piece)) throw new Error("the HTTP add-on sent a body piece of an unknown shape");
      const bytes = fromBase64(piece.data);
      pieces.push(bytes);
      total += bytes.length;
      if (total > MAX_BODY_BYTES) throw new Error(`the answer is larger than ${MAX_BODY_BYTES / 1024 / 1024} MB`);
      if (piece.done) break;
    }
  } catch (error) {
    // The body stays held natively until it is read to the end or cancelled.
    await invoke("plugin:http|fetch_cancel_body", { rid }).catch(() => undefined);
    throw error;
  }
  const body = new Uint8Array(total);
  let at = 0;
  for (const p of pieces) {
    body.set(p, at);
    at += p.length;
  }
  return body;
}

// Requests still waiting for their answer's head. A page that is left, or a caller that gives up
// (an AbortSignal), cancels them, so the add-on does not keep a request that nobody will read.
const waiting = new Set<number>();
let leaveHooked = false;

function cancelOnLeave(): void {
  if (leaveHooked || typeof window === "undefined" || typeof window.addEventListener !== "function") return;
  leaveHooked = true;
  window.addEventListener("pagehide", () => {
    for (const rid of waiting) void invoke("plugin:http|fetch_cancel", { rid }).catch(() => undefined);
    waiting.clear();
  });
}

export class RequestCancelled extends Error {
  constructor() {
    super("The request was cancelled.");
    this.name = "RequestCancelled";
  }
}

export async function httpRequest(
  method: string,
  url: string,
  headers: [string, string][] = [],
  data: Uint8Array | null = null,
  signal?: AbortSignal,
): Promise<HttpAnswer> {
  if (signal?.aborted) throw new RequestCancelled();
  const rid = await invoke<number>("plugin:http|fetch", {
    clientConfig: { method, url, headers, data: data && data.length ? toBase64(data) : null },
  });
  cancelOnLeave();
  waiting.add(rid);
  const cancel = () => {
    if (waiting.delete(rid)) void invoke("plugin:http|fetch_cancel", { rid }).catch(() => undefined);
  };
  signal?.addEventListener("abort", cancel, { once: true });
  let head: unknown;
  try {
    if (signal?.aborted) {
      cancel();
      throw new RequestCancelled();
    }
    head = await invoke<unknown>("plugin:http|fetch_send", { rid });
  } catch (error) {
    if (signal?.aborted) throw new RequestCancelled();
    throw error;
  } finally {
    waiting.delete(rid);
    signal?.removeEventListener("abort", cancel);
  }
  if (!isHead(head)) throw new Error("the HTTP add-on sent an answer of an unknown shape");
  if (signal?.aborted) {
    await invoke("plugin:http|fetch_cancel_body", { rid: head.rid }).catch(() => undefined);
    throw new RequestCancelled();
  }
  const body = await readBody(head.rid);
  return {
    status: head.status,
    statusText: head.statusText ?? "",
    ok: head.status >= 200 && head.status < 300,
    url: head.url ?? url,
    headers: head.headers ?? [],
    body,
    text: () => new TextDecoder().decode(body),
    json: <T>() => JSON.parse(new TextDecoder().decode(body)) as T,
  };
}

export function httpGet(url: string, headers: [string, string][] = [], signal?: AbortSignal): Promise<HttpAnswer> {
  return httpRequest("GET", url, headers, null, signal);
}

export async function getJson<T>(url: string, signal?: AbortSignal, headers: [string, string][] = []): Promise<T> {
  const answer = await httpGet(url, [["Accept", "application/json"], ...headers], signal);
  if (!answer.ok) throw new Error(`${url} answered ${answer.status}`);
  return answer.json<T>();
}
