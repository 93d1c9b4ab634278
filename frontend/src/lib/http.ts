// Requests to the maker's service and the map service go through the program's HTTP add-on and
// its allow list; the web view itself may reach only its own files and localfile.
import { invoke } from "../native";

export interface HttpAnswer {
  status: number;
  ok: boolean;
  body: Uint8Array;
  text(): string;
  json<T>(): T;
}

function bytesOf(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  if (typeof value === "string") return new TextEncoder().encode(value);
  return new Uint8Array();
}

export async function httpGet(url: string, headers: [string, string][] = []): Promise<HttpAnswer> {
  const rid = await invoke<number>("plugin:http|fetch", {
    clientConfig: { method: "GET", url, headers, data: null },
  });
  const head = await invoke<{ status: number; rid?: number }>("plugin:http|fetch_send", { rid });
  const raw = await invoke<unknown>("plugin:http|fetch_read_body", { rid: head.rid ?? rid });
  const body = bytesOf(raw);
  return {
    status: head.status,
    ok: head.status >= 200 && head.status < 300,
    body,
    text: () => new TextDecoder().decode(body),
    json: <T>() => JSON.parse(new TextDecoder().decode(body)) as T,
  };
}

export async function getJson<T>(url: string): Promise<T> {
  const answer = await httpGet(url, [["Accept", "application/json"]]);
  if (!answer.ok) throw new Error(`${url} answered ${answer.status}`);
  return answer.json<T>();
}
