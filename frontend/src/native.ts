// The way into the native side: the global API object that the program injects into each of its
// pages. Outside the program (a plain browser) it is absent and every call fails.
export interface NativeEvent<T> {
  event: string;
  payload: T;
}

export interface TovraApi {
  core: { invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> };
  event?: { listen<T>(name: string, handler: (event: NativeEvent<T>) => void): Promise<() => Promise<void>> };
}

declare global {
  interface Window {
    __TOVRA__?: TovraApi;
  }
}

export function nativeApi(): TovraApi | undefined {
  return window.__TOVRA__;
}

// Errors from the native side arrive as plain texts; everything the pages show goes through here.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

// A failure answered by the native side: its text is the program's or a library's own, which a
// page shows as a detail, not as what a person reads first.
export class NativeError extends Error {
  constructor(
    readonly command: string,
    message: string,
  ) {
    super(message);
    this.name = "NativeError";
  }
}

export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const api = nativeApi();
  if (!api) throw new Error("Tovra Maps is not running in the desktop app");
  try {
    return await api.core.invoke<T>(cmd, args);
  } catch (error) {
    throw new NativeError(cmd, errorText(error));
  }
}

export const canListen = () => typeof nativeApi()?.event?.listen === "function";

// Listens to an event that the native side sends to every page; answers the function that stops
// listening. Outside the program there are no events, and nothing is heard.
export async function listen<T>(name: string, handler: (payload: T) => void): Promise<() => void> {
  const events = nativeApi()?.event;
  if (!events) return () => undefined;
  const stop = await events.listen<T>(name, (event) => handler(event.payload));
  return () => void stop().catch(() => undefined);
}

// A failure that the interface only logs.
export async function logged<T>(what: string, call: Promise<T>): Promise<T | undefined> {
  try {
    return await call;
  } catch (error) {
    console.error(`${what}: ${errorText(error)}`);
    return undefined;
  }
}

export const getAppVersion = () => invoke<string>("get_app_version");
export const getDataDirectory = () => invoke<string>("get_data_directory");
