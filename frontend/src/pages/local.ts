import { byId, element, mountNavigation, say, sayError } from "../ui/layout";
import { installedRegions } from "../lib/regions";
import { getJson, httpGet } from "../lib/http";
import { alertHistoryUrl, eventsUrl } from "../lib/services";
import { handOverStoredToken } from "../lib/auth-token";
import { describeError } from "../lib/errors";
import { keptAlerts, keptEvents, keepAlerts, keepEvents, readAlerts, readEvents, withNew, type DisasterEvent, type UserAlert } from "../lib/area-events";
import { formatLocalTime } from "../ui/time";
import { onlineWatch } from "../ui/online";
import { listen } from "../native";

mountNavigation();
const online = onlineWatch();

const severity = (n: number) => ["information", "minor", "moderate", "severe", "extreme"][Math.min(Math.max(n, 0), 4)];
const kindName = (type: string) => type.replace(/_/g, " ").replace(/^./, (c) => c.toUpperCase());

// Every text of an event or alert is the service's own: it goes in as text, never as markup.
function eventItem(event: DisasterEvent): HTMLLIElement {
  const facts = [kindName(event.event_type), `severity ${severity(event.severity)}`];
  if (typeof event.magnitude === "number") facts.push(`magnitude ${event.magnitude.toFixed(1)}`);
  return element(
    "li",
    { className: "card event", "data-id": event.id },
    element("strong", { className: "title", text: event.title }),
    element("div", { className: "when", text: `${facts.join(" · ")} · ${formatLocalTime(event.event_time)}` }),
    element("p", { className: "description", text: event.description ?? "" }),
    element("div", { className: "detail", text: `Source: ${event.source}` }),
  );
}

function alertItem(alert: UserAlert): HTMLLIElement {
  return element(
    "li",
    { className: "card alert", "data-id": alert.id },
    element("strong", { className: "title", text: alert.title }),
    element("div", { className: "when", text: [alert.alert_level, alert.created_at ? formatLocalTime(alert.created_at) : ""].filter(Boolean).join(" · ") }),
    element("p", { className: "description", text: alert.message ?? "" }),
  );
}

let shownEvents: DisasterEvent[] = [];

function showEvents(events: DisasterEvent[]): void {
  shownEvents = events;
  byId("events").replaceChildren(...events.map(eventItem));
}

async function showKeptEvents(lead: string, error: unknown): Promise<void> {
  const message = byId("events-message");
  const kept = await keptEvents().catch(() => undefined);
  const problem = describeError(error);
  if (problem.detail) console.error(`events: ${problem.detail}`);
  if (!kept) {
    sayError(message, lead, error);
    return;
  }
  showEvents(kept.events);
  const count = kept.events.length ? `the ${kept.events.length} event(s) fetched` : "no events, as fetched";
  say(
    message,
    `${lead}. Shown: ${count} ${formatLocalTime(kept.fetchedAt)}. They are checked again when the service can be reached.`,
    "info",
    problem.detail,
  );
  byId("events-message").dataset.offline = "yes";
}

async function refresh(): Promise<void> {
  const message = byId("events-message");
  delete message.dataset.offline;
  say(message, "Checking for events near your regions…", "busy");
  let regions;
  try {
    regions = await installedRegions();
  } catch (error) {
    sayError(message, "Your map regions could not be read", error);
    return;
  }
  if (regions.length === 0) {
    showEvents([]);
    say(message, "Install a map region first: events are checked around your regions.");
    return;
  }
  const found: DisasterEvent[] = [];
  let failed: unknown;
  let answered = 0;
  for (const region of regions) {
    const b = region.bounds;
    try {
      found.push(...readEvents(await getJson<unknown>(eventsUrl([b.west, b.south, b.east, b.north]))));
      answered++;
    } catch (error) {
      failed ??= error;
    }
  }
  if (answered === 0) {
    const state = await online.check();
    await showKeptEvents(state === "offline" ? "You are offline" : "The events could not be checked", failed);
    return;
  }
  const fetchedAt = Date.now();
  const events = withNew([], found);
  await keepEvents({ fetchedAt, events }).catch((error) => console.error(`events not kept: ${String(error)}`));
  showEvents(events);
  const when = `Checked ${formatLocalTime(fetchedAt)}.`;
  const text = events.length ? `${events.length} event(s) near your regions. ${when}` : `No events near your regions. ${when}`;
  if (failed) {
    const problem = describeError(failed);
    say(message, `${text} Some regions could not be checked: ${problem.headline}`, "error", problem.detail);
  } else say(message, text, "done");
}

let shownAlerts: UserAlert[] = [];

function showAlerts(alerts: UserAlert[]): void {
  shownAlerts = alerts;
  byId("history").replaceChildren(...alerts.map(alertItem));
}

async function history(): Promise<void> {
  const message = byId("history-message");
  const token = await handOverStoredToken();
  if (!token) {
    showAlerts([]);
    message.replaceChildren("Tovra Maps has no sign-in token for your account. ", element("a", { href: "/settings/", text: "Give it in Settings" }), " to see the alerts sent to you.");
    message.dataset.kind = "info";
    message.hidden = false;
    return;
  }
  say(message, "Reading the alerts sent to your account…", "busy");
  try {
    const answer = await httpGet(alertHistoryUrl(), [["Accept", "application/json"], ["Authorization", `Bearer ${token}`]]);
    if (answer.status === 401 || answer.status === 403) {
      say(message, "The service did not accept your sign-in token. Copy a fresh one from your account and paste it in Settings.", "error");
      return;
    }
    if (!answer.ok) throw new Error(`the service answered ${answer.status}`);
    const alerts = readAlerts(answer.json<unknown>());
    const fetchedAt = Date.now();
    await keepAlerts({ fetchedAt, alerts }).catch((error) => console.error(`alerts not kept: ${String(error)}`));
    showAlerts(alerts);
    const when = `Checked ${formatLocalTime(fetchedAt)}.`;
    say(message, alerts.length ? `${alerts.length} alert(s) sent to your account. ${when}` : `No alerts were sent to your account. ${when}`, "done");
  } catch (error) {
    const kept = await keptAlerts().catch(() => undefined);
    if (!kept) return sayError(message, "Your alert history could not be read", error);
    showAlerts(kept.alerts);
    const problem = describeError(error);
    say(message, `Your alert history could not be read now. Shown: the alerts as fetched ${formatLocalTime(kept.fetchedAt)}.`, "error", problem.detail);
  }
}

// An event or alert that the program's alert loop announces appears at once, and is kept.
function hearAlerts(): void {
  void listen<{ event?: unknown; alert?: unknown }>("disaster-alert", (payload) => {
    const [event] = readEvents({ events: [payload?.event] });
    if (event) {
      showEvents(withNew(shownEvents, [event]));
      void keepEvents({ fetchedAt: Date.now(), events: shownEvents }).catch(() => undefined);
    }
    const [alert] = readAlerts({ alerts: [payload?.alert] });
    if (alert && !shownAlerts.some((a) => a.id === alert.id)) {
      showAlerts([alert, ...shownAlerts]);
      void keepAlerts({ fetchedAt: Date.now(), alerts: shownAlerts }).catch(() => undefined);
    }
  });
}

function both(): void {
  void refresh();
  void history();
}

byId("events-refresh").addEventListener("click", both);
// Back online: the events are checked again by themselves.
online.subscribe((state) => {
  if (state === "online" && byId("events-message").dataset.offline === "yes") both();
});
hearAlerts();
both();
