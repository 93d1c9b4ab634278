// Files the person picks in the system's open and save dialogs (the dialog add-on). A picked path
// is open to the file-system add-on for the rest of the run; nothing else outside the data folder is.
import { invoke } from "../native";

export interface Filter {
  name: string;
  extensions: string[];
}

export async function chooseFileToOpen(title: string, filters: Filter[]): Promise<string | undefined> {
  const picked = await invoke<string | string[] | null>("plugin:dialog|open", { options: { title, filters, multiple: false, directory: false } });
  const path = Array.isArray(picked) ? picked[0] : picked;
  return typeof path === "string" && path ? path : undefined;
}

export async function chooseFileToSave(title: string, defaultPath: string, filters: Filter[]): Promise<string | undefined> {
  const picked = await invoke<string | null>("plugin:dialog|save", { options: { title, defaultPath, filters } });
  return typeof picked === "string" && picked ? picked : undefined;
}

export async function readPickedFile(path: string, maxBytes: number): Promise<Uint8Array> {
  const answer = await invoke<number[] | Uint8Array | ArrayBuffer>("plugin:fs|read_file", { path });
  const bytes = answer instanceof Uint8Array ? answer : answer instanceof ArrayBuffer ? new Uint8Array(answer) : Uint8Array.from(answer);
  if (bytes.length > maxBytes) throw new Error(`The file is larger than ${Math.round(maxBytes / 1024 / 1024)} MB.`);
  return bytes;
}

export async function writePickedFile(path: string, bytes: Uint8Array): Promise<void> {
  await invoke("plugin:fs|write_file", { path, data: Array.from(bytes), options: {} });
}

export const fileName = (path: string) => path.replace(/^.*[\\/]/, "");
