// The map page's search box: suggestions while a person types (streets with the house number
// kept, and places), and the results of a search, best first and the nearest first among equals,
// each with its distance from the middle of the map.
import "./search-box.css";
import { byId, element, say } from "../ui/layout";
import { errorText } from "../native";
import { searchEverywhere, suggestEverywhere, type LonLat, type Place, type RegionSearch, type Suggestion } from "../lib/search";
import { formatKm, withDistance } from "../lib/search-rank";

export interface SearchBoxHooks {
  // The regions' searches, once the page has started and their databases are open.
  searches: () => Promise<RegionSearch[]>;
  centre: () => LonLat | undefined;
  // The buttons under a result (show, route ends, save as pin).
  actions: (place: Place) => HTMLElement;
}

const SUGGEST_DELAY_MS = 120;
const SHOWN_RESULTS = 50;

export interface SearchBox {
  showResults(found: Place[], what: string): void;
}

export function mountSearchBox(hooks: SearchBoxHooks): SearchBox {
  const form = byId<HTMLFormElement>("search-form");
  const input = byId<HTMLInputElement>("search-input");
  const list = byId<HTMLUListElement>("search-suggestions");
  const results = byId("search-results");
  const message = byId("search-message");
  let offered: Suggestion[] = [];
  let active = -1;
  let asked = 0; // the latest request wins; earlier answers that arrive late are dropped
  let timer: number | undefined;
  let searchRun = 0; // a search answered after a newer one started is not shown

  input.setAttribute("role", "combobox");
  input.setAttribute("aria-autocomplete", "list");
  input.setAttribute("aria-controls", list.id);
  input.setAttribute("aria-expanded", "false");

  function close(): void {
    offered = [];
    active = -1;
    list.replaceChildren();
    list.hidden = true;
    input.setAttribute("aria-expanded", "false");
    input.removeAttribute("aria-activedescendant");
  }

  function highlight(index: number): void {
    active = index;
    list.querySelectorAll<HTMLLIElement>("li").forEach((li, i) => li.setAttribute("aria-selected", String(i === index)));
    if (index >= 0) input.setAttribute("aria-activedescendant", `search-suggestion-${index}`);
    else input.removeAttribute("aria-activedescendant");
  }

  // `query`: the text the list answers, on the list for whoever reads the page (tests among them).
  function offer(suggestions: Suggestion[], query: string): void {
    if (suggestions.length === 0) return close();
    offered = suggestions;
    list.dataset.query = query;
    active = -1;
    list.replaceChildren(
      ...suggestions.map((s, i) => {
        const li = element(
          "li",
          { id: `search-suggestion-${i}`, role: "option", "aria-selected": "false", "data-kind": s.kind, className: "suggestion" },
          element("span", { className: "name", text: s.text }),
          element("span", { className: "detail", text: [s.detail, s.distanceKm !== undefined ? formatKm(s.distanceKm) : ""].filter(Boolean).join(" · ") }),
        );
        // Before the input loses its focus: a click would come after the list has closed.
        li.addEventListener("mousedown", (event) => {
          event.preventDefault();
          choose(i);
        });
        return li;
      }),
    );
    list.hidden = false;
    input.setAttribute("aria-expanded", "true");
  }

  function choose(index: number): void {
    const chosen = offered[index];
    if (!chosen) return;
    input.value = chosen.text;
    close();
    void search(chosen.text);
  }

  input.addEventListener("input", () => {
    window.clearTimeout(timer);
    const request = ++asked;
    const text = input.value;
    if (text.trim().length < 2) return close();
    timer = window.setTimeout(async () => {
      try {
        const searches = await hooks.searches();
        const suggestions = await suggestEverywhere(searches, text, hooks.centre());
        if (request === asked && document.activeElement === input) offer(suggestions, text);
      } catch (error) {
        console.error(`suggestions: ${errorText(error)}`);
      }
    }, SUGGEST_DELAY_MS);
  });

  input.addEventListener("keydown", (event) => {
    if (list.hidden) return;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      // Down from the last suggestion, or up from the first, goes back to the text as typed.
      const states = offered.length + 1;
      const step = event.key === "ArrowDown" ? 1 : -1;
      highlight(((active + 1 + step + states) % states) - 1);
    } else if (event.key === "Enter" && active >= 0) {
      event.preventDefault();
      choose(active);
    } else if (event.key === "Escape") {
      event.preventDefault();
      close();
    }
  });
  input.addEventListener("blur", () => close());

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    asked++; // suggestions still on their way are no longer wanted
    window.clearTimeout(timer);
    close();
    void search(input.value);
  });

  async function search(raw: string): Promise<void> {
    const text = raw.trim();
    const run = ++searchRun;
    results.replaceChildren();
    delete results.dataset.query;
    if (!text) return say(message, "");
    say(message, "Searching…", "busy");
    let searches: RegionSearch[];
    let found: Awaited<ReturnType<typeof searchEverywhere>>;
    try {
      searches = await hooks.searches();
      found = await searchEverywhere(searches, text, hooks.centre());
    } catch (error) {
      console.error(`search: ${errorText(error)}`);
      if (run === searchRun) say(message, `The search could not be done: reload the page and try again. Details: ${errorText(error)}`, "error");
      return;
    }
    if (run !== searchRun) return;
    if (searches.length === 0) {
      say(message, "Search needs an installed map region: download one under “Map regions”.", "error");
      return;
    }
    const { hits, failures } = found;
    if (failures.length > 0) console.error(`search: ${failures.join("; ")}`);
    if (hits.length === 0) {
      const unusable = searches.filter((s) => !s.usable);
      if (failures.length > 0) {
        say(message, `The search could not be done: reinstall the region under “Map regions” if this goes on. Details: ${failures.join("; ")}`, "error");
      } else if (unusable.length > 0) {
        say(message, `Nothing found for “${text}”: there is no search data for ${unusable.map((s) => s.region).join(", ")}. Reinstall it under “Map regions”.`, "error");
      } else {
        say(message, `Nothing found for “${text}”. Check the spelling, or try the street without the house number.`, "info");
      }
      return;
    }
    render(hits, `“${text}”`);
    results.dataset.query = text;
  }

  function render(found: Place[], what: string): void {
    results.replaceChildren();
    if (found.length === 0) {
      say(message, `Nothing found for ${what}.`, "info");
      return;
    }
    const centre = hooks.centre();
    const shown = found.slice(0, SHOWN_RESULTS).map((p) => (p.distanceKm === undefined ? withDistance(p, centre) : p));
    say(message, found.length > shown.length ? `${found.length} found; the first ${shown.length} shown.` : `${found.length} found.`, "done");
    for (const place of shown) {
      results.append(
        element(
          "li",
          { className: "result", "data-kind": place.kind },
          element("div", { className: "name", text: place.name }),
          element("div", {
            className: "detail",
            text: [place.detail, place.distanceKm !== undefined ? `${formatKm(place.distanceKm)} away` : ""].filter(Boolean).join(" · "),
          }),
          hooks.actions(place),
        ),
      );
    }
  }

  return {
    showResults(found, what) {
      searchRun++;
      delete results.dataset.query;
      render(found, what);
    },
  };
}
