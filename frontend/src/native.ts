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

export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const api = nativeApi();
  if (!api) throw new Error("Tovra Maps is not running in the desktop app");
  return api.core.invoke<T>(cmd, args);
}

export const getAppVersion = () => invoke<string>("get_app_version");
export const getDataDirectory = () => invoke<string>("get_data_directory");
