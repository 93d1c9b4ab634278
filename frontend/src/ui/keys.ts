// Keyboard use on every page: "/" or Ctrl+K goes to the search box (on pages without one, to the
// map with its search box ready), Escape closes what lies open over the page.

export const SEARCH_HASH = "#search";

export function isSearchShortcut(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey">, typing: boolean): boolean {
  if (e.altKey) return false;
  if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "k") return true;
  return e.key === "/" && !e.ctrlKey && !e.metaKey && !typing;
}

function typingIn(target: EventTarget | null): boolean {
  const e = target as HTMLElement | null;
  if (!e || !e.tagName) return false;
  return e.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(e.tagName);
}

function focusSearch(box: HTMLInputElement): void {
  box.focus();
  box.select();
}

// Closers of things that lie open over a page; the newest is tried first.
const closers: (() => boolean)[] = [];

export function onEscape(close: () => boolean): void {
  closers.unshift(close);
}

export function mountKeys(): void {
  const box = document.getElementById("search-input") as HTMLInputElement | null;
  if (box) {
    box.setAttribute("aria-keyshortcuts", "/ Control+K");
    if (location.hash === SEARCH_HASH) requestAnimationFrame(() => focusSearch(box));
  }
  document.addEventListener("keydown", (e) => {
    if (e.defaultPrevented) return;
    if (isSearchShortcut(e, typingIn(e.target))) {
      e.preventDefault();
      if (box) focusSearch(box);
      else location.href = `/dashboard/${SEARCH_HASH}`;
      return;
    }
    if (e.key !== "Escape") return;
    for (const close of closers) {
      if (close()) {
        e.preventDefault();
        return;
      }
    }
    // A map popup: its own close button, so the map code's closing runs as after a click.
    const popupClose = document.querySelector<HTMLButtonElement>(".maplibregl-popup-close-button");
    if (popupClose) {
      e.preventDefault();
      popupClose.click();
    }
  });
}
