// The interface's own small values live in the store file "tovra-cache.json" of the key-value
// store add-on, saved after every write.
import { invoke } from "../native";

const STORE_FILE = "tovra-cache.json";
let rid: Promise<number> | undefined;

function open(): Promise<number> {
  rid ??= invoke<number>("plugin:store|load", { path: STORE_FILE, options: { defaults: {}, autoSave: true } }).catch(
    (error) => {
      rid = undefined;
      throw error;
    },
  );
  return rid;
}

export async function storeGet<T>(key: string): Promise<T | undefined> {
  const answer = await invoke<unknown>("plugin:store|get", { rid: await open(), key });
  // The add-on answers [value, exists].
  if (Array.isArray(answer)) return answer[1] ? (answer[0] as T) : undefined;
  return (answer ?? undefined) as T | undefined;
}

export async function storeSet(key: string, value: unknown): Promise<void> {
  const id = await open();
  await invoke("plugin:store|set", { rid: id, key, value: value === undefined ? null : value });
  await invoke("plugin:store|save", { rid: id });
}

export async function storeDelete(key: string): Promise<void> {
  const id = await open();
  await invoke("plugin:store|delete", { rid: id, key });
  await invoke("plugin:store|save", { rid: id });
}

// Empties the store file: every value the interface kept on this device (the sign-in token, the
// map's last view), except those named in `keep`, which are written back.
export async function storeClear(keep: string[] = []): Promise<void> {
  const id = await open();
  const kept: [string, unknown][] = [];
  for (const key of keep) {
    const value = await storeGet<unknown>(key);
    if (value !== undefined) kept.push([key, value]);
  }
  await invoke("plugin:store|clear", { rid: id });
  for (const [key, value] of kept) await invoke("plugin:store|set", { rid: id, key, value });
  await invoke("plugin:store|save", { rid: id });
}
