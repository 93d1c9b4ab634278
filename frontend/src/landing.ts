import "./landing.css";
import { mountNavigation, say, byId } from "./ui/layout";
import { errorText, invoke } from "./native";
import { installedRegions } from "./lib/regions";

// The program serves this page for every address it has no file for; only "/" is the landing
// page's own, every other address shows that there is no such page.
function isLandingAddress(pathname: string): boolean {
  return pathname === "/" || pathname === "/index.html";
}

function showNotFound(): void {
  document.title = "Page not found · Tovra Maps";
  document.body.classList.add("plain");
  const main = document.createElement("main");
  main.className = "page";
  main.innerHTML =
    '<h1>Page not found</h1><p>There is no such page in Tovra Maps. <a href="/">Go to the start page</a> or ' +
    '<a href="/dashboard/">open the map</a>.</p>';
  const asked = document.createElement("p");
  asked.className = "detail";
  asked.textContent = `Address asked for: ${location.pathname}`;
  main.append(asked);
  document.querySelector("main")?.replaceWith(main);
}

function show(id: string, text: string, failed = false): void {
  const element = document.getElementById(id);
  if (!element) return;
  element.textContent = text;
  element.classList.toggle("failed", failed);
}

async function fill(id: string, read: () => Promise<string>): Promise<void> {
  try {
    show(id, await read());
  } catch (error) {
    const text = errorText(error);
    console.error(`${id}:`, text);
    show(id, text, true);
  }
}

function startLanding(): void {
  // Shown only once it is known to be the start page, so another address never flashes it.
  document.querySelector<HTMLElement>("main.landing")?.removeAttribute("hidden");
  void fill("app-version", () => invoke<string>("get_app_version"));
  void fill("data-directory", () => invoke<string>("get_data_directory"));
  // A first start has no map yet: say where to begin.
  installedRegions()
    .then((regions) => {
      if (regions.length === 0)
        say(byId("landing-message"), "No map is installed yet. Start with “Download a map region” while you have a network.");
    })
    .catch((error) => say(byId("landing-message"), `Your map regions could not be read: ${errorText(error)}`, "error"));
}

mountNavigation();
if (isLandingAddress(location.pathname)) startLanding();
else showNotFound();
