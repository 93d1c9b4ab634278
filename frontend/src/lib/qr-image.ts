// QR codes as pictures: made with qrcode, read back with jsQR from a picture the browser engine decodes.
import QRCode from "qrcode";
import jsQR from "jsqr";

export const MAX_IMAGE_BYTES = 20 * 1024 * 1024;
const MAX_SIDE = 2000; // larger pictures are scaled down before the search for a code

export function qrDataUrl(text: string): Promise<string> {
  return QRCode.toDataURL(text, { errorCorrectionLevel: "M", margin: 4, scale: 8, color: { dark: "#000000", light: "#ffffff" } });
}

export function dataUrlBytes(url: string): Uint8Array {
  const base64 = url.slice(url.indexOf(",") + 1);
  const raw = atob(base64);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

export async function readQrFromImage(bytes: Uint8Array): Promise<string> {
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(new Blob([bytes]));
  } catch {
    throw new Error("The file is not a picture Tovra Maps can read (PNG, JPEG, GIF, BMP or WebP).");
  }
  const scale = Math.min(1, MAX_SIDE / Math.max(bitmap.width, bitmap.height));
  const width = Math.max(1, Math.round(bitmap.width * scale));
  const height = Math.max(1, Math.round(bitmap.height * scale));
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext("2d", { willReadFrequently: true });
  if (!g) throw new Error("The picture could not be read here.");
  g.fillStyle = "#ffffff";
  g.fillRect(0, 0, width, height);
  g.drawImage(bitmap, 0, 0, width, height);
  bitmap.close();
  const pixels = g.getImageData(0, 0, width, height);
  const found = jsQR(pixels.data, width, height, { inversionAttempts: "attemptBoth" });
  if (!found || !found.data) throw new Error("No QR code was found in the picture. Choose a sharper picture where the whole code shows.");
  return found.data;
}
