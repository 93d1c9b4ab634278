// The navigation every application page shares, and small helpers to show what happens.
import "./app.css";
import { handOverStoredToken } from "../lib/auth-token";
import { describeError } from "../lib/errors";
import { startTheme } from "./theme";
import { onlineWatch, type OnlineState } from "./online";
import { mountKeys, onEscape } from "./keys";

// The main links, in order of need; those that do not fit the window's width move into "More".
const links: [string, string][] = [
  ["/dashboard/", "Map"],
  ["/maps/", "Map regions"],
  ["/my-places/", "My places"],
  ["/local/", "My area"],
  ["/emergency-tips/", "Emergency tips"],
  ["/tracks/", "Tracks"],
  ["/settings/", "Settings"],
];

// Everything else, one click away on every page (the map page shows no footer).
const moreLinks: [string, string][] = [
  ["/import-export/", "Import and export"],
  ["/qr-demo/", "QR codes"],
  ["/onboarding/", "First steps"],
  ["/help/", "Help"],
  ["/faq/", "Questions"],
  ["/status/", "Status"],
  ["/data-sources/", "Data sources"],
  ["/changelog/", "Changes"],
  ["/about/", "About"],
  ["/privacy/", "Privacy"],
];

// The views of "My places".
const placeViews: [string, string][] = [
  ["/my-places/", "All places"],
  ["/pins/", "Pins"],
  ["/favorites/", "Favourites"],
  ["/markers/", "Markers"],
];

const footerLinks: [string, string][] = [
  ["/help/", "Help"],
  ["/status/", "Status"],
  ["/data-sources/", "Data sources"],
  ["/faq/", "Questions"],
  ["/changelog/", "Changes"],
  ["/about/", "About"],
  ["/privacy/", "Privacy"],
];

const here = () => location.pathname.replace(/index\.html$/, "");

function link(href: string, label: string, current: string): HTMLAnchorElement {
  const a = element("a", { href, text: label });
  if (current === href) a.setAttribute("aria-current", "page");
  return a;
}

// How many of the main links fit beside the rest of the bar: the first ones, in order.
export function fittingLinks(widths: number[], available: number): number {
  let used = 0;
  for (let i = 0; i < widths.length; i++) {
    used += widths[i];
    if (used > available) return i;
  }
  return widths.length;
}

function mountMore(nav: HTMLElement, current: string): { menu: HTMLElement; more: HTMLDetailsElement } {
  const more = element("details", { className: "nav-more" });
  const summary = element("summary", { text: "More" });
  const menu = element("div", { className: "nav-menu" });
  // The menu's own links exist only while it is open, so a closed menu holds no hidden copy of a
  // link that the page shows elsewhere (links moved in from the bar stay in it).
  more.addEventListener("toggle", () => {
    menu.querySelectorAll("a[data-more]").forEach((a) => a.remove());
    if (!more.open) return;
    for (const [href, label] of moreLinks) {
      const a = link(href, label, current);
      a.dataset.more = "yes";
      menu.append(a);
    }
  });
  more.append(summary, menu);
  nav.append(more);
  // A click elsewhere or Escape closes the menu.
  document.addEventListener("click", (e) => {
    if (more.open && !more.contains(e.target as Node)) more.open = false;
  });
  onEscape(() => {
    if (!more.open) return false;
    more.open = false;
    summary.focus();
    return true;
  });
  return { menu, more };
}

// Moves main links that do not fit into the top of "More", and back when there is room again.
function fitNavigation(nav: HTMLElement, row: HTMLElement, menu: HTMLElement): void {
  const fit = () => {
    for (const moved of Array.from(menu.querySelectorAll<HTMLAnchorElement>("a[data-moved]"))) {
      moved.removeAttribute("data-moved");
      row.append(moved);
    }
    const anchors = Array.from(row.querySelectorAll<HTMLAnchorElement>("a"));
    const gap = parseFloat(getComputedStyle(row).columnGap) || 0;
    const others = Array.from(nav.children).filter((c) => c !== row) as HTMLElement[];
    const navGap = parseFloat(getComputedStyle(nav).columnGap) || 0;
    const padding = parseFloat(getComputedStyle(nav).paddingLeft) + parseFloat(getComputedStyle(nav).paddingRight);
    const reserved = others.reduce((sum, e) => sum + e.getBoundingClientRect().width + navGap, 0);
    const available = nav.clientWidth - padding - reserved - 1;
    const keep = fittingLinks(anchors.map((a) => a.getBoundingClientRect().width + gap), available);
    for (const a of anchors.slice(keep).reverse()) {
      a.dataset.moved = "yes";
      menu.prepend(a);
    }
    nav.dataset.fitted = String(keep);
  };
  fit();
  let frame = 0;
  window.addEventListener("resize", () => {
    cancelAnimationFrame(frame);
    frame = requestAnimationFrame(fit);
  });
  // Web fonts or the indicator's text may change widths after the first layout.
  if (typeof ResizeObserver === "function") new ResizeObserver(() => {
    cancelAnimationFrame(frame);
    frame = requestAnimationFrame(fit);
  }).observe(nav.querySelector(".online-status") ?? nav);
}

const ONLINE_TEXT: Record<OnlineState, [string, string]> = {
  checking: ["Checking…", "Checking whether the Tovra Maps service can be reached."],
  online: ["Online", "The Tovra Maps service can be reached. Click to check again."],
  offline: [
    "Offline",
    "The Tovra Maps service cannot be reached. Installed maps, search and routes keep working; events and downloads wait for a network. Checked again every minute; click to check now.",
  ],
};

function mountOnlineIndicator(nav: HTMLElement): void {
  const watch = onlineWatch();
  const button = element("button", { type: "button", id: "online-status", className: "online-status" });
  const show = (state: OnlineState) => {
    const [text, title] = ONLINE_TEXT[state];
    button.textContent = text;
    button.title = title;
    button.setAttribute("aria-label", `${text}: ${title}`);
    button.dataset.state = state;
  };
  show(watch.state());
  watch.subscribe(show);
  button.addEventListener("click", () => {
    show("checking");
    void watch.check();
  });
  nav.append(button);
}

// The map page's side panel folds away, so a small window keeps room for the map.
function mountSidePanelToggle(): void {
  const side = document.querySelector<HTMLElement>(".map-layout > .side");
  const area = document.querySelector<HTMLElement>(".map-layout > .map-area");
  if (!side || !area) return;
  side.id ||= "side-panel";
  const button = element("button", { type: "button", id: "side-toggle", className: "side-toggle", "aria-controls": side.id });
  const set = (folded: boolean) => {
    side.hidden = folded;
    button.setAttribute("aria-expanded", String(!folded));
    button.textContent = folded ? "Show panel ›" : "‹ Hide panel";
    button.title = folded ? "Show search, route and pins" : "Fold the side panel away to see more of the map";
    try {
      localStorage.setItem("tovra.sidePanel", folded ? "folded" : "open");
    } catch {
      // kept for this page only
    }
  };
  let folded = false;
  try {
    folded = localStorage.getItem("tovra.sidePanel") === "folded";
  } catch {
    folded = false;
  }
  set(folded);
  button.addEventListener("click", () => set(!side.hidden));
  area.append(button);
}

export function mountNavigation(): void {
  startTheme();
  const current = here();
  const nav = element("nav", { className: "app-nav", "aria-label": "Main" });
  nav.append(element("a", { href: "/", className: "brand", text: "Tovra Maps" }));
  // Pins and favourites are views of "My places".
  const mainCurrent = placeViews.some(([href]) => href === current) ? "/my-places/" : current;
  const row = element("div", { className: "nav-links" });
  for (const [href, label] of links) row.append(link(href, label, mainCurrent));
  nav.append(row);
  const { menu } = mountMore(nav, current);
  mountOnlineIndicator(nav);
  document.body.prepend(nav);
  if (placeViews.some(([href]) => href === current)) {
    const sub = element("nav", { className: "sub-nav", "aria-label": "My places" });
    for (const [href, label] of placeViews) sub.append(link(href, label, current));
    nav.after(sub);
  }
  fitNavigation(nav, row, menu);
  const footer = element("footer", { className: "app-footer" });
  for (const [href, label] of footerLinks) footer.append(link(href, label, current));
  document.body.append(footer);
  mountSidePanelToggle();
  mountKeys();
  // The program keeps the sign-in token in memory only: every page hands it over again.
  void handOverStoredToken();
}

export function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Partial<Record<string, string>> = {},
  ...children: (Node | string)[]
): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined) continue;
    if (k === "text") e.textContent = v;
    else if (k === "className") e.className = v;
    else e.setAttribute(k, v);
  }
  e.append(...children);
  return e;
}

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const e = document.getElementById(id);
  if (!e) throw new Error(`page element #${id} is missing`);
  return e as T;
}

// A message region of the page: kind "error" for what a person must act on. `detail` is a second,
// smaller line with the facts behind a failure (the program's or a library's own words).
export function say(target: HTMLElement, text: string, kind: "info" | "error" | "busy" | "done" = "info", detail?: string): void {
  target.replaceChildren(text);
  if (detail) target.append(element("span", { className: "detail-line", text: `Details: ${detail}` }));
  target.dataset.kind = kind;
  target.hidden = text === "";
  target.setAttribute("role", kind === "error" ? "alert" : "status");
}

// A failure: what it means and what to do as the headline (after `lead`, which says what failed),
// the original text on the details line and in the log.
export function sayError(target: HTMLElement, lead: string, error: unknown): void {
  const problem = describeError(error);
  if (problem.detail) console.error(`${lead || "error"}: ${problem.detail}`);
  const headline = lead ? `${lead.replace(/[:.]?\s*$/, "")}. ${problem.headline}` : problem.headline;
  say(target, headline, "error", problem.detail);
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = n;
  let i = -1;
  do {
    v /= 1024;
    i++;
  } while (v >= 1024 && i < units.length - 1);
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

// What a failure means, in a person's words (the original text goes to the log). Pages that can show
// a details line use `sayError`.
export function explain(error: unknown): string {
  const problem = describeError(error);
  if (problem.detail) console.error(problem.detail);
  return problem.headline;
}
