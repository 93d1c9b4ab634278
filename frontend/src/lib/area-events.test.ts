import { describe, expect, it } from "vitest";
import { MAX_KEPT, readAlerts, readEvents, withNew } from "./area-events";

const event = (id: string, more: Record<string, unknown> = {}) => ({
  id, event_type: "flood", title: `Flood ${id}`, description: null, severity: 3, latitude: 1, longitude: 2,
  magnitude: null, source: "svc", event_time: "2026-01-01T00:00:00Z", created_at: "2026-01-01T00:00:00Z", ...more,
});

describe("the events My area keeps", () => {
  it("keeps what a page shows, and the service's text exactly as sent", () => {
    const markup = "<img src=x onerror=alert(1)>\u001b[31m\u0000";
    const [e] = readEvents({ events: [event("a", { title: markup, description: markup })] });
    expect(e.title).toBe(markup);
    expect(e.description).toBe(markup);
  });

  it.each([
    [{ events: [event("a"), { id: 5, title: "x" }, { title: "no id" }, null, "text", event("b")] }, ["a", "b"]],
    [{ events: "nope" }, []],
    [[event("a")], []],
    [null, []],
  ])("reads the usable entries of %j", (answer, ids) => {
    expect(readEvents(answer).map((e) => e.id)).toEqual(ids);
  });

  it("fills what an event leaves out, and bounds long texts", () => {
    const [e] = readEvents({ events: [{ id: "x", title: "T", severity: "high", magnitude: "7", description: "d".repeat(10_000) }] });
    expect(e).toMatchObject({ event_type: "event", severity: 0, magnitude: null, source: "not given", event_time: "" });
    expect(e.description!.length).toBe(4000);
  });

  it("puts new entries first, each id once, and keeps at most the newest few hundred", () => {
    const known = [event("b"), event("c")].map((e) => readEvents({ events: [e] })[0]);
    const incoming = readEvents({ events: [event("a"), event("b")] });
    expect(withNew(known, incoming).map((e) => e.id)).toEqual(["a", "b", "c"]);
    const many = readEvents({ events: Array.from({ length: MAX_KEPT + 50 }, (_, i) => event(`e${i}`)) });
    expect(withNew([], many)).toHaveLength(MAX_KEPT);
  });

  it("reads alerts the same way", () => {
    expect(readAlerts({ alerts: [{ id: "1", title: "Warn", message: "<b>m</b>" }, { id: 2 }] })).toEqual([
      { id: "1", event_id: "", alert_level: "", title: "Warn", message: "<b>m</b>", created_at: "" },
    ]);
  });
});
