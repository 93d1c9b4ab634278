import "./landing.css";
import { mountNavigation, say, byId } from "./ui/layout";
import { errorText, invoke } from "./native";
import { installedRegions } from "./lib/regions";

mountNavigation();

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

void fill("app-version", () => invoke<string>("get_app_version"));
void fill("data-directory", () => invoke<string>("get_data_directory"));

// A first start has no map yet: say where to begin.
installedRegions()
  .then((regions) => {
    if (regions.length === 0)
      say(byId("landing-message"), "No map is installed yet. Start with “Download a map region” while you have a network.");
  })
  .catch((error) => say(byId("landing-message"), `Your map regions could not be read: ${errorText(error)}`, "error"));
