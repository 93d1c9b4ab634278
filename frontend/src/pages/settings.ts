import { byId, explain, mountNavigation, say } from "../ui/layout";
import { invoke, logged } from "../native";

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

void loadAlerts();
void loadAutostart();
