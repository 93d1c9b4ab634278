// Writing bytes as C++ source: adjacent string literals, octal escapes for anything that is not
// plain printable ASCII, so any content (NUL bytes included) survives.
export function cppBytes(bytes, indent = "    ") {
  if (bytes.length === 0) return `${indent}""`;
  const lines = [];
  let line = "";
  let width = 0;
  for (const b of bytes) {
    let piece;
    if (b === 0x22) piece = '\\"';
    else if (b === 0x5c) piece = "\\\\";
    else if (b === 0x3f) piece = "\\?"; // no trigraphs
    else if (b >= 0x20 && b < 0x7f) piece = String.fromCharCode(b);
    else piece = "\\" + b.toString(8).padStart(3, "0");
    line += piece;
    width += piece.length;
    if (width >= 110 || b === 0x0a) {
      lines.push(`${indent}"${line}"`);
      line = "";
      width = 0;
    }
  }
  if (line) lines.push(`${indent}"${line}"`);
  return lines.join("\n");
}

// A C++ string literal of a short text.
export function cppString(text) {
  return cppBytes(Buffer.from(text, "utf8"), "").replace(/\n/g, " ");
}
