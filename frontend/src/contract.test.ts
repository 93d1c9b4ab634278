// Every program command that the interface's contract with the native side names is invoked
// somewhere in the interface's code (the splash page's own script included), and the interface
// invokes no program command outside that contract.
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const CONTRACT = [
  // application
  "show_main_window", "get_data_directory",
  // data files
  "download_to_file", "write_data_file", "delete_data_file", "ensure_db_from_zip", "extract_archive", "delete_region",
  // routing
  "is_routing_ready", "init_routing", "get_route", "shutdown_routing",
  // search
  "sqlite_search_open", "sqlite_search_query", "sqlite_search_close",
  // alerts
  "register_map_for_alerts", "unregister_map_from_alerts", "get_alert_settings", "set_alert_settings", "set_alert_auth_token",
  // user data: read
  "storage_get_pins", "storage_get_destinations", "storage_get_vehicle_profiles", "storage_get_pin_collections",
  "storage_get_tracks", "storage_get_saved_trips", "storage_get_preferences", "storage_get_tile_manifest",
  // user data: whole records
  "storage_add_pin", "storage_add_destination", "storage_add_vehicle_profile", "storage_add_track",
  "storage_add_pin_collection", "storage_add_shared_destination", "storage_add_map_tile", "storage_save_trip",
  "storage_save_map_style", "storage_save_tile_manifest", "storage_set_preferences",
  // user data: merged records
  "storage_update_pin", "storage_update_vehicle_profile", "storage_update_track", "storage_update_map_tile",
  // user data: deletes
  "storage_delete_vehicle_profile", "storage_delete_track", "storage_delete_trip", "storage_delete_map_tile",
  "storage_hard_delete_map_tile",
  // user data: by key
  "storage_get_map_tiles", "storage_get_map_tile_by_code", "storage_get_map_style", "storage_delete_map_styles_for_tile",
];

// Program commands outside the table that the interface may still name: the version shown on
// the start, about and status pages, and the deletion of an emergency destination (without it a
// destination, once saved, could never be removed).
const ALSO_USED = ["get_app_version", "storage_delete_destination"];

const root = resolve(__dirname, "..");

function sources(dir: string): string[] {
  const found: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) found.push(...sources(path));
    else if (/\.ts$/.test(entry.name) && !/\.test\.ts$/.test(entry.name)) found.push(path);
  }
  return found;
}

const code = [...sources(join(root, "src")), join(root, "splashscreen.html")].map((p) => readFileSync(p, "utf8")).join("\n");

describe("the contract with the native side", () => {
  it("has 52 commands", () => {
    expect(new Set(CONTRACT).size).toBe(52);
  });

  it.each(CONTRACT)("%s is invoked", (command) => {
    expect(code).toMatch(new RegExp(`invoke(<[^(]*?>)?\\(\\s*"${command}"`));
  });

  it("invokes no other program command", () => {
    const named = [...code.matchAll(/invoke(?:<[^(]*?>)?\(\s*"([a-z_]+)"/g)].map((m) => m[1]);
    const others = [...new Set(named)].filter((c) => !CONTRACT.includes(c) && !ALSO_USED.includes(c));
    expect(others).toEqual([]);
  });
});
