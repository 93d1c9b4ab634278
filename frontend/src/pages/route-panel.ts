// The route panel's own parts on the map page: how to travel (plain modes and the person's vehicle
// profiles, the default from the preferences), "Save trip" for a computed route, and the list of
// saved trips, which re-opens one on the map or deletes it.
import { byId, element, explain, say } from "../ui/layout";
import { loadPreferences, TRAVEL_MODE_LABELS, TRAVEL_MODES, type Preferences } from "../lib/preferences";
import { costingOf, getProfiles, updateProfile, VEHICLE_LABELS, type VehicleProfile } from "../lib/vehicles";
import { deleteTrip, getTrips, makeTrip, saveTrip, type SavedTrip } from "../lib/trips";
import { formatDistance, formatDuration, type RouteSummary } from "../lib/route";

export interface RouteEnd {
  name: string;
  lat: number;
  lon: number;
}

export interface RoutePanelHost {
  // Shows a route that was not computed now (a saved trip): its line, summary and ends.
  showSavedRoute(trip: SavedTrip): void;
  // The saved trips as listed now: their ends are route ends too.
  tripsListed?(trips: SavedTrip[]): void;
}

let profiles: VehicleProfile[] = [];
let preferences: Preferences | undefined;
let lastRoute: { route: RouteSummary; from: RouteEnd; to: RouteEnd; costing: string; vehicleId: string | null } | undefined;
let host: RoutePanelHost | undefined;

const tripMessage = () => byId("trip-message");

export async function mountRoutePanel(h: RoutePanelHost): Promise<void> {
  host = h;
  const select = byId<HTMLSelectElement>("route-costing");
  preferences = await loadPreferences();
  try {
    profiles = await getProfiles();
  } catch (error) {
    console.error(`vehicle profiles: ${String(error)}`);
  }
  const modes = element("optgroup", { label: "Travel" });
  for (const mode of TRAVEL_MODES) modes.append(element("option", { value: `mode:${mode}`, text: TRAVEL_MODE_LABELS[mode] }));
  select.replaceChildren(modes);
  if (profiles.length > 0) {
    const group = element("optgroup", { label: "My vehicles" });
    for (const p of profiles)
      group.append(element("option", { value: `vehicle:${p.id}`, text: `${p.name} (${VEHICLE_LABELS[p.vehicleType] ?? p.vehicleType})` }));
    select.append(group);
  }
  // The default vehicle wins over the default travel mode.
  const preferred = profiles.find((p) => p.isDefault);
  select.value = preferred ? `vehicle:${preferred.id}` : `mode:${preferences.defaultTravelMode}`;
  byId<HTMLFormElement>("trip-form").addEventListener("submit", (event) => {
    event.preventDefault();
    void saveCurrentTrip();
  });
  await showTrips();
}

export const units = () => preferences?.units ?? "metric";

// The costing of the chosen mode or vehicle; a vehicle's last use is recorded.
export async function chosenCosting(): Promise<{ costing: string; vehicleId: string | null }> {
  const value = byId<HTMLSelectElement>("route-costing").value;
  if (value.startsWith("vehicle:")) {
    const profile = profiles.find((p) => `vehicle:${p.id}` === value);
    if (profile) {
      const used = { ...profile, lastUsed: Date.now() };
      updateProfile(used).catch((error) => console.error(`vehicle profile: ${String(error)}`));
      return { costing: costingOf(profile), vehicleId: profile.id };
    }
  }
  const mode = value.replace(/^mode:/, "");
  return { costing: (TRAVEL_MODES as readonly string[]).includes(mode) ? mode : "auto", vehicleId: null };
}

// Says how the route was computed: the vehicle and its costing, or the plain travel mode.
function describeTravel(costing: string, vehicleId: string | null): string {
  const vehicle = profiles.find((p) => p.id === vehicleId);
  const mode = TRAVEL_MODE_LABELS[costing as keyof typeof TRAVEL_MODE_LABELS] ?? costing;
  return vehicle ? `As ${vehicle.name} (${mode.toLowerCase()} roads)` : `By ${mode.toLowerCase()}`;
}

export function routeFound(route: RouteSummary, from: RouteEnd, to: RouteEnd, costing: string, vehicleId: string | null): void {
  lastRoute = { route, from, to, costing, vehicleId };
  const by = byId("route-by");
  by.textContent = describeTravel(costing, vehicleId);
  by.dataset.costing = costing;
  const form = byId<HTMLFormElement>("trip-form");
  form.hidden = false;
  const name = byId<HTMLInputElement>("trip-name");
  if (!name.value) name.value = `${from.name} to ${to.name}`.slice(0, 120);
  say(tripMessage(), "");
}

// A re-opened trip: its way of travel is chosen again and it is not offered for saving anew.
export function tripShown(trip: SavedTrip): void {
  const select = byId<HTMLSelectElement>("route-costing");
  const wanted = trip.vehicleProfileId ? `vehicle:${trip.vehicleProfileId}` : `mode:${trip.costing}`;
  if ([...select.options].some((o) => o.value === wanted)) select.value = wanted;
  routeCleared();
  const by = byId("route-by");
  by.textContent = describeTravel(trip.costing, trip.vehicleProfileId);
  by.dataset.costing = trip.costing;
}

export function routeCleared(): void {
  lastRoute = undefined;
  byId("route-by").textContent = "";
  byId<HTMLFormElement>("trip-form").hidden = true;
  byId<HTMLInputElement>("trip-name").value = "";
}

async function saveCurrentTrip(): Promise<void> {
  if (!lastRoute) return say(tripMessage(), "Find a route first: a trip keeps a route.", "error");
  const { route, from, to, costing, vehicleId } = lastRoute;
  try {
    const trip = makeTrip(byId<HTMLInputElement>("trip-name").value, [from, to].map((e) => ({ name: e.name, lat: e.lat, lon: e.lon })), costing, vehicleId, route.line, {
      lengthKm: route.lengthKm,
      timeSeconds: route.timeSeconds,
    });
    await saveTrip(trip);
    say(tripMessage(), `Trip “${trip.name}” saved.`, "done");
    await showTrips();
  } catch (error) {
    say(tripMessage(), `The trip was not saved: ${explain(error)}`, "error");
  }
}

async function showTrips(): Promise<void> {
  const list = byId("trip-list");
  let trips: SavedTrip[] = [];
  try {
    trips = await getTrips();
  } catch (error) {
    say(tripMessage(), `Your saved trips could not be read: ${explain(error)}`, "error");
  }
  byId("trips-empty").hidden = trips.length > 0;
  host?.tripsListed?.(trips);
  list.replaceChildren(
    ...trips.map((trip) => {
      const open = element("button", { type: "button", text: "Show" });
      open.addEventListener("click", () => {
        host?.showSavedRoute(trip);
        tripShown(trip);
        say(tripMessage(), `Showing “${trip.name}”.`, "done");
      });
      const remove = element("button", { type: "button", text: "Delete" });
      remove.addEventListener("click", async () => {
        try {
          await deleteTrip(trip.id);
          say(tripMessage(), `Trip “${trip.name}” deleted.`, "done");
        } catch (error) {
          say(tripMessage(), explain(error), "error");
        }
        await showTrips();
      });
      const facts = `${formatDistance(trip.summary.lengthKm, units())} · ${formatDuration(trip.summary.timeSeconds)}`;
      return element(
        "li",
        { className: "trip", "data-trip": trip.name },
        element("div", { text: trip.name }),
        element("div", { className: "detail", text: facts }),
        element("div", { className: "row" }, open, remove),
      );
    }),
  );
}
