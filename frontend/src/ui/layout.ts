// The navigation every application page shares, and small helpers to show what happens.
import "./app.css";
import { handOverStoredToken } from "../lib/auth-token";

const links: [string, string][] = [
  ["/dashboard/", "Map"],
  ["/maps/", "Map regions"],
  ["/my-places/", "My places"],
  ["/tracks/", "Tracks"],
  ["/local/", "My area"],
  ["/emergency-tips/", "Emergency tips"],
  ["/settings/", "Settings"],
  ["/help/", "Help"],
];

export function mountNavigation(): void {
  const nav = document.createElement("nav");
  nav.className = "app-nav";
  nav.setAttribute("aria-label", "Main");
  const home = document.createElement("a");
  home.href = "/";
  home.className = "brand";
  home.textContent = "Tovra Maps";
  nav.append(home);
  // Pins and favourites are views of "My places".
  const here = location.pathname.replace(/index\.html$/, "").replace(/^\/(pins|favorites|markers)\/$/, "/my-places/");
  for (const [href, label] of links) {
    const a = document.createElement("a");
    a.href = href;
    a.textContent = label;
    if (here === href) a.setAttribute("aria-current", "page");
    nav.append(a);
  }
  document.body.prepend(nav);
  const footer = element("footer", { className: "app-footer" });
  for (const [href, label] of footerLinks) footer.append(element("a", { href, text: label }));
  document.body.append(footer);
  // The program keeps the sign-in token in memory only: every page hands it over again.
  void handOverStoredToken();
}

const footerLinks: [string, string][] = [
  ["/status/", "Status"],
  ["/data-sources/", "Data sources"],
  ["/faq/", "Questions"],
  ["/changelog/", "Changes"],
  ["/about/", "About"],
];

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

// A message region of the page: kind "error" for what a person must act on.
export function say(target: HTMLElement, text: string, kind: "info" | "error" | "busy" | "done" = "info"): void {
  target.textContent = text;
  target.dataset.kind = kind;
  target.hidden = text === "";
  target.setAttribute("role", kind === "error" ? "alert" : "status");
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

// Messages for what a person can do about a failure.
export function explain(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  if (/^(Command \S+|plugin \S+) not found$/.test(text)) return `${text}: this build of Tovra Maps does not offer that yet.`;
  if (/No space left|disk full|ENOSPC/i.test(text)) return `The disk is full: free some space and try again. (${text})`;
  if (/resolve|connect|timed out|network|unreachable/i.test(text))
    return `No network connection to the download service. Maps already downloaded keep working. (${text})`;
  if (/no routing library/i.test(text)) return `Routing is not available in this build: ${text}`;
  return text;
}
