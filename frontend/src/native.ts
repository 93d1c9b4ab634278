// The way into the native side: the global API object that the program injects into each of its
// pages. Outside the program (a plain browser) it is absent and every call fails.
export interface TovraApi {
  core: { invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> };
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

export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const api = nativeApi();
  if (!api) throw new Error("Tovra Maps is not running in the desktop app");
  try {
    return await api.core.invoke<T>(cmd, args);
  } catch (error) {
    throw new Error(errorText(error));
  }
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
