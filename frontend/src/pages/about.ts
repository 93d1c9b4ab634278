import { mountNavigation } from "../ui/layout";
import { errorText, getAppVersion, getDataDirectory } from "../native";

mountNavigation();
for (const [id, read] of [
  ["app-version", getAppVersion],
  ["data-directory", getDataDirectory],
] as const) {
  read().then(
    (text) => (document.getElementById(id)!.textContent = text),
    (error) => (document.getElementById(id)!.textContent = errorText(error)),
  );
}
