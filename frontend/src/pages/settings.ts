import { byId, element, explain, mountNavigation, say } from "../ui/layout";
import { invoke, logged } from "../native";
import { loadPreferences, savePreferences, TRAVEL_MODE_LABELS, TRAVEL_MODES, type Preferences } from "../lib/preferences";
import { addProfile, deleteProfile, getProfiles, makeDefault, makeProfile, updateProfile, VEHICLE_COSTING, VEHICLE_LABELS, VEHICLE_TYPES, type VehicleProfile, type VehicleType } from "../lib/vehicles";
import { readToken, removeToken, saveToken } from "../lib/auth-token";
import { storeClear } from "../lib/store";
import { REMOVED_KEY } from "../lib/regions";

mountNavigation();

type AlertSettings = Record<string, unknown> & {
  enabled?: boolean;
  poll_interval_secs?: number;
  min_severity?: number;
};

const severities = ["minor", "moderate", "severe", "extreme"];
let settings: AlertSettings | undefined;

async function loadAlerts(): Promise<void> {
  const message = byId("alert-message");
  try {
    settings = await invoke<AlertSettings>("get_alert_settings");
    byId<HTMLInputElement>("alert-enabled").checked = settings.enabled !== false;
    byId<HTMLInputElement>("alert-interval").value = String(Math.max(1, Math.round((settings.poll_interval_secs ?? 300) / 60)));
    byId<HTMLSelectElement>("alert-severity").value = severities[Math.min(Math.max((settings.min_severity ?? 2) - 1, 0), 3)];
    byId<HTMLFieldSetElement>("alert-fields").disabled = false;
  } catch (error) {
    say(message, `Alert settings are not available: ${explain(error)}`, "error");
  }
}

// Every change writes the whole merged settings object back.
async function saveAlerts(): Promise<void> {
  if (!settings) return;
  const minutes = Number(byId<HTMLInputElement>("alert-interval").value);
  if (!Number.isInteger(minutes) || minutes < 1) {
    say(byId("alert-message"), "Check at least every minute (a whole number of minutes).", "error");
    return;
  }
  const merged: AlertSettings = {
    ...settings,
    enabled: byId<HTMLInputElement>("alert-enabled").checked,
    poll_interval_secs: minutes * 60,
    min_severity: severities.indexOf(byId<HTMLSelectElement>("alert-severity").value) + 1,
  };
  try {
    await invoke("set_alert_settings", { settings: merged });
    settings = merged;
    say(byId("alert-message"), "Saved.", "done");
  } catch (error) {
    say(byId("alert-message"), `Not saved: ${explain(error)}`, "error");
  }
}

for (const id of ["alert-enabled", "alert-interval", "alert-severity"]) byId(id).addEventListener("change", () => void saveAlerts());

async function loadAutostart(): Promise<void> {
  const box = byId<HTMLInputElement>("autostart");
  try {
    box.checked = (await invoke<boolean>("plugin:autostart|is_enabled")) === true;
    box.disabled = false;
  } catch (error) {
    say(byId("autostart-message"), `Start at login is not available: ${explain(error)}`, "error");
  }
}

byId("autostart").addEventListener("change", async () => {
  const box = byId<HTMLInputElement>("autostart");
  try {
    await invoke(box.checked ? "plugin:autostart|enable" : "plugin:autostart|disable");
    say(byId("autostart-message"), box.checked ? "Tovra Maps starts when you log in." : "Tovra Maps no longer starts at login.", "done");
  } catch (error) {
    say(byId("autostart-message"), explain(error), "error");
  }
  await loadAutostart();
});

byId("routing-release").addEventListener("click", async () => {
  await logged("shutdown_routing", invoke("shutdown_routing"));
  say(byId("routing-message"), "The routing engine was released; it loads again with the next route.", "done");
});

// ---------------------------------------------------------------- preferences

async function loadPrefs(): Promise<void> {
  const travel = byId<HTMLSelectElement>("pref-travel");
  travel.replaceChildren(...TRAVEL_MODES.map((m) => element("option", { value: m, text: TRAVEL_MODE_LABELS[m] })));
  const p = await loadPreferences();
  byId<HTMLSelectElement>("pref-units").value = p.units;
  byId<HTMLSelectElement>("pref-theme").value = p.mapTheme;
  travel.value = p.defaultTravelMode;
  byId<HTMLFieldSetElement>("pref-fields").disabled = false;
}

for (const id of ["pref-units", "pref-theme", "pref-travel"]) {
  byId(id).addEventListener("change", async () => {
    try {
      await savePreferences({
        units: byId<HTMLSelectElement>("pref-units").value as Preferences["units"],
        mapTheme: byId<HTMLSelectElement>("pref-theme").value as Preferences["mapTheme"],
        defaultTravelMode: byId<HTMLSelectElement>("pref-travel").value as Preferences["defaultTravelMode"],
      });
      say(byId("pref-message"), "Saved. The map uses it the next time it opens.", "done");
    } catch (error) {
      say(byId("pref-message"), `Not saved: ${explain(error)}`, "error");
    }
  });
}

// ---------------------------------------------------------------- vehicles

let editing: VehicleProfile | undefined;
let vehicles: VehicleProfile[] = [];
const vehicleMessage = () => byId("vehicle-message");

function editVehicle(profile: VehicleProfile | undefined): void {
  editing = profile;
  byId<HTMLInputElement>("vehicle-name").value = profile?.name ?? "";
  byId<HTMLSelectElement>("vehicle-type").value = profile?.vehicleType ?? "car";
  byId<HTMLInputElement>("vehicle-default").checked = profile?.isDefault ?? false;
  byId("vehicle-save").textContent = profile ? "Save changes" : "Add vehicle";
  byId("vehicle-cancel").hidden = !profile;
  if (profile) byId("vehicle-name").focus();
}

async function showVehicles(): Promise<void> {
  const body = byId("vehicles").querySelector("tbody")!;
  try {
    vehicles = await getProfiles();
  } catch (error) {
    say(vehicleMessage(), `Your vehicles could not be read: ${explain(error)}`, "error");
  }
  byId("vehicles-empty").hidden = vehicles.length > 0;
  body.replaceChildren(
    ...vehicles.map((v) => {
      const edit = element("button", { type: "button", text: "Edit" });
      edit.addEventListener("click", () => editVehicle(v));
      const remove = element("button", { type: "button", text: "Delete" });
      remove.addEventListener("click", async () => {
        try {
          await deleteProfile(v.id);
          if (editing?.id === v.id) editVehicle(undefined);
          say(vehicleMessage(), `“${v.name}” deleted.`, "done");
        } catch (error) {
          say(vehicleMessage(), explain(error), "error");
        }
        await showVehicles();
      });
      return element(
        "tr",
        { "data-vehicle": v.name },
        element("td", { text: v.name }),
        element("td", { text: VEHICLE_LABELS[v.vehicleType] ?? v.vehicleType }),
        element("td", { text: v.isDefault ? "yes" : "" }),
        element("td", { className: "row" }, edit, remove),
      );
    }),
  );
}

byId<HTMLSelectElement>("vehicle-type").replaceChildren(...VEHICLE_TYPES.map((t) => element("option", { value: t, text: VEHICLE_LABELS[t] })));
byId("vehicle-cancel").addEventListener("click", () => editVehicle(undefined));
byId<HTMLFormElement>("vehicle-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const name = byId<HTMLInputElement>("vehicle-name").value;
  const type = byId<HTMLSelectElement>("vehicle-type").value;
  const isDefault = byId<HTMLInputElement>("vehicle-default").checked;
  try {
    const fresh = makeProfile(name, type, isDefault);
    let saved: VehicleProfile;
    if (editing) {
      const t = fresh.vehicleType as VehicleType;
      saved = { ...editing, name: fresh.name, vehicleType: t, costing: VEHICLE_COSTING[t], isDefault };
      await updateProfile(saved);
    } else {
      saved = fresh;
      await addProfile(saved);
    }
    if (isDefault) await makeDefault(saved, vehicles);
    say(vehicleMessage(), `“${saved.name}” saved.`, "done");
    editVehicle(undefined);
  } catch (error) {
    say(vehicleMessage(), `Not saved: ${explain(error)}`, "error");
  }
  await showVehicles();
});

// ---------------------------------------------------------------- sign-in token

async function showToken(): Promise<void> {
  let held = false;
  try {
    held = !!(await readToken());
  } catch (error) {
    say(byId("token-message"), `The sign-in token could not be read: ${explain(error)}`, "error");
  }
  byId("token-status").textContent = held
    ? "Tovra Maps has your sign-in token: your alert history is checked with it."
    : "No sign-in token is kept: only disasters near your regions are checked.";
  byId("token-remove").hidden = !held;
}

byId<HTMLFormElement>("token-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const input = byId<HTMLInputElement>("token-input");
  try {
    await saveToken(input.value);
    input.value = "";
    say(byId("token-message"), "Token saved. Your alert history appears under “My area”.", "done");
  } catch (error) {
    say(byId("token-message"), explain(error), "error");
  }
  await showToken();
});

byId("token-remove").addEventListener("click", async () => {
  try {
    await removeToken();
    say(byId("token-message"), "The sign-in token was removed from this computer.", "done");
  } catch (error) {
    say(byId("token-message"), explain(error), "error");
  }
  await showToken();
});

// ---------------------------------------------------------------- forgetting the interface's data

byId("forget").addEventListener("click", () => {
  byId("forget-confirm-row").hidden = false;
  byId("forget").hidden = true;
});
byId("forget-cancel").addEventListener("click", () => {
  byId("forget-confirm-row").hidden = true;
  byId("forget").hidden = false;
});
byId("forget-confirm").addEventListener("click", async () => {
  byId("forget-confirm-row").hidden = true;
  byId("forget").hidden = false;
  try {
    // The removed regions are the person's data (their files stay on disk): they are kept.
    await storeClear([REMOVED_KEY]);
    // The program still holds the token it was handed: clear it there too.
    await logged("set_alert_auth_token", invoke("set_alert_auth_token", { token: "" }));
    say(byId("forget-message"), "This device’s interface data was forgotten.", "done");
  } catch (error) {
    say(byId("forget-message"), `Nothing was forgotten: ${explain(error)}`, "error");
  }
  await showToken();
});

void loadAlerts();
void loadAutostart();
void loadPrefs().catch((error) => say(byId("pref-message"), `Preferences are not available: ${explain(error)}`, "error"));
void showVehicles();
void showToken();
