// The offline map styles: after a region is installed its light and dark styles are recorded in
// the user database (one row per region and theme) and the combined styles of all regions are
// written as offline-styles/offline-base-{light,dark}.json; the map reads the records before it draws.
import type { StyleSpecification } from "maplibre-gl";
import { invoke, logged } from "../native";
import { utf8Bytes } from "./manifest";
import { mergeStyles, regionStyle, type Theme } from "./style";

// Raised when the style built here changes, so older records are built again.
export const STYLE_VERSION = 2;
export const THEMES: Theme[] = ["light", "dark"];
export const styleFile = (theme: Theme) => `offline-styles/offline-base-${theme}.json`;

interface StyleRecord {
  id: string;
  tileCode: string;
  styleType: string;
  styleJson: string;
  createdAt: number;
  version: number;
}

export async function saveRegionStyles(code: string): Promise<void> {
  for (const theme of THEMES) {
    const record: StyleRecord = {
      id: `${code}-${theme}`,
      tileCode: code,
      styleType: theme,
      styleJson: JSON.stringify(regionStyle([code], theme)),
      createdAt: Date.now(),
      version: STYLE_VERSION,
    };
    await invoke("storage_save_map_style", { dataJson: JSON.stringify(record) });
  }
}

// The style files beside the map files follow the installed regions.
export async function writeStyleFiles(codes: string[]): Promise<void> {
  for (const theme of THEMES) {
    const relativePath = styleFile(theme);
    const text = JSON.stringify(await styleFor(codes, theme));
    await logged(`write ${relativePath}`, invoke("write_data_file", { relativePath, data: utf8Bytes(text) }));
  }
}

async function recordedStyle(code: string, theme: Theme): Promise<StyleSpecification | undefined> {
  try {
    const record = await invoke<Partial<StyleRecord> | null>("storage_get_map_style", { tileCode: code, styleType: theme });
    if (!record || record.version !== STYLE_VERSION || typeof record.styleJson !== "string") return undefined;
    const style = JSON.parse(record.styleJson) as StyleSpecification;
    return style && style.version === 8 && Array.isArray(style.layers) ? style : undefined;
  } catch (error) {
    console.warn(`map style of ${code}: ${String(error)}`);
    return undefined;
  }
}

// The style of the map: each region's recorded style, built (and recorded again) where it is
// missing or from an older build; codes without a record of their own (the overview) are built.
export async function styleFor(codes: string[], theme: Theme, recorded: Set<string> = new Set(codes)): Promise<StyleSpecification> {
  const parts: StyleSpecification[] = [];
  for (const code of codes) {
    let style = recorded.has(code) ? await recordedStyle(code, theme) : undefined;
    if (!style) {
      style = regionStyle([code], theme);
      if (recorded.has(code)) await logged("storage_save_map_style", saveRegionStyles(code));
    }
    parts.push(style);
  }
  return mergeStyles(parts, theme);
}

export async function dropRegionStyles(code: string): Promise<void> {
  await logged("storage_delete_map_styles_for_tile", invoke("storage_delete_map_styles_for_tile", { tileCode: code }));
}
