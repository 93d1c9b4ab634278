import { byId, element, explain, mountNavigation, say } from "../ui/layout";
import { installedRegions } from "../lib/regions";
import { getJson, httpGet } from "../lib/http";
import { alertHistoryUrl, eventsUrl } from "../lib/services";
import { handOverStoredToken } from "../lib/auth-token";

mountNavigation();

interface DisasterEvent {
  id: string;
  event_type: string;
  title: string;
  description?: string | null;
  severity: number;
  latitude: number;
  longitude: number;
  event_time: string;
  source: string;
}

const severity = (n: number) => ["information", "minor", "moderate", "severe", "extreme"][Math.min(Math.max(n, 0), 4)];

async function refresh(): Promise<void> {
  const message = byId("events-message");
  const list = byId("events");
  list.replaceChildren();
  say(message, "Checking for events near your regions…", "busy");
  try {
    const regions = await installedRegions();
    if (regions.length === 0) {
      say(message, "Install a map region first: events are checked around your regions.");
      return;
    }
    const seen = new Set<string>();
    for (const region of regions) {
      const b = region.bounds;
      const answer = await getJson<{ events?: DisasterEvent[] }>(eventsUrl([b.west, b.south, b.east, b.north]));
      for (const event of answer.events ?? []) {
        if (seen.has(event.id)) continue;
        seen.add(event.id);
        list.append(
          element(
            "li",
            { className: "card" },
            element("strong", { text: event.title }),
            element("div", { text: `${event.event_type} · ${severity(event.severity)} · ${event.event_time}` }),
            element("p", { text: event.description ?? "" }),
          ),
        );
      }
    }
    say(message, seen.size ? `${seen.size} event(s) near your regions.` : "No events near your regions.", "done");
  } catch (error) {
    say(message, `Events could not be checked: ${explain(error)}`, "error");
  }
}

interface UserAlert {
  id: string;
  event_id?: string;
  alert_level?: string;
  title: string;
  message?: string;
  created_at?: string;
}

async function history(): Promise<void> {
  const message = byId("history-message");
  const list = byId("history");
  list.replaceChildren();
  const token = await handOverStoredToken();
  if (!token) {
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
    const alerts = (answer.json<{ alerts?: UserAlert[] }>().alerts ?? []).filter((a) => typeof a?.title === "string");
    for (const alert of alerts)
      list.append(
        element(
          "li",
          { className: "card alert" },
          element("strong", { text: alert.title }),
          element("div", { text: [alert.alert_level, alert.created_at].filter(Boolean).join(" · ") }),
          element("p", { text: alert.message ?? "" }),
        ),
      );
    say(message, alerts.length ? `${alerts.length} alert(s) sent to your account.` : "No alerts were sent to your account.", "done");
  } catch (error) {
    say(message, `Your alert history could not be read: ${explain(error)}`, "error");
  }
}

byId("events-refresh").addEventListener("click", () => {
  void refresh();
  void history();
});
void refresh();
void history();
