import { byId, element, explain, mountNavigation, say } from "../ui/layout";
import { invoke } from "../native";

mountNavigation();

interface Track {
  id: string;
  name: string;
  type?: string;
  points?: unknown[];
  createdAt?: number;
}

async function show(): Promise<void> {
  const body = byId("tracks").querySelector("tbody")!;
  body.replaceChildren();
  let tracks: Track[] = [];
  try {
    tracks = (await invoke<Track[] | null>("storage_get_tracks")) ?? [];
  } catch (error) {
    say(byId("tracks-message"), `Your tracks could not be read: ${explain(error)}`, "error");
  }
  byId("tracks-empty").hidden = tracks.length > 0;
  for (const track of tracks) {
    const remove = element("button", { type: "button", text: "Delete" });
    remove.addEventListener("click", async () => {
      try {
        await invoke("storage_delete_track", { id: track.id });
      } catch (error) {
        say(byId("tracks-message"), explain(error), "error");
      }
      await show();
    });
    body.append(
      element(
        "tr",
        {},
        element("td", { text: track.name }),
        element("td", { text: track.type ?? "recorded" }),
        element("td", { text: String(track.points?.length ?? 0) }),
        element("td", { text: track.createdAt ? new Date(track.createdAt).toLocaleString() : "" }),
        element("td", {}, remove),
      ),
    );
  }
}

void show();
