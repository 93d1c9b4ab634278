import "./landing.css";
import { getAppVersion, getDataDirectory } from "./native";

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
    const text = error instanceof Error ? error.message : String(error);
    console.error(`${id}:`, text);
    show(id, text, true);
  }
}

void fill("app-version", getAppVersion);
void fill("data-directory", getDataDirectory);
