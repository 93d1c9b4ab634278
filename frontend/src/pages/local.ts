import { byId, element, explain, mountNavigation, say } from "../ui/layout";
import { installedRegions } from "../lib/regions";
import { getJson } from "../lib/http";
import { eventsUrl } from "../lib/services";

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

byId("events-refresh").addEventListener("click", () => void refresh());
void refresh();
