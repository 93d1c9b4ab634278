// The sign-in token of the person's account at the maker's service. The person pastes it in the
// settings; it is kept in the interface's store file and handed to the program, which keeps it in
// memory only, at the start of every page, so the alert history is polled with it.
import { invoke } from "../native";
import { storeDelete, storeGet, storeSet } from "./store";

const KEY = "auth.token";
// A bearer token is one header value: printable ASCII without blanks.
const TOKEN_SHAPE = /^[\x21-\x7e]{8,4096}$/;

export function checkToken(text: string): string {
  const token = text.trim();
  if (!token) throw new Error("Paste the sign-in token of your account first.");
  if (!TOKEN_SHAPE.test(token))
    throw new Error("That is not a sign-in token: it must be one piece of text without spaces (8 to 4096 characters).");
  return token;
}

export async function readToken(): Promise<string | undefined> {
  const value = await storeGet<unknown>(KEY);
  return typeof value === "string" && value ? value : undefined;
}

async function handOver(token: string): Promise<void> {
  try {
    await invoke("set_alert_auth_token", { token });
  } catch (error) {
    // The program may lack the alert service; the page goes on without it.
    console.error(`set_alert_auth_token: ${String(error)}`);
  }
}

export async function saveToken(text: string): Promise<void> {
  const token = checkToken(text);
  await storeSet(KEY, token);
  await handOver(token);
}

// Removing it clears it in the store and, with an empty token, in the program.
export async function removeToken(): Promise<void> {
  await storeDelete(KEY);
  await handOver("");
}

// Called at the start of every page.
export async function handOverStoredToken(): Promise<string | undefined> {
  let token: string | undefined;
  try {
    token = await readToken();
  } catch (error) {
    console.error(`sign-in token: ${String(error)}`);
    return undefined;
  }
  if (token) await handOver(token);
  return token;
}
