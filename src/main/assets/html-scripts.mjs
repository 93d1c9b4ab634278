// The text of a page's inline script elements (those without a src attribute), in document
// order, exactly as the page holds it: what the web view hashes to check a policy's hashes.
// Follows the HTML tokenizer where it matters: comments are skipped, a script element's text
// runs to the first "</script" whatever it contains, attribute values may be quoted.

function parseAttributes(text) {
  const names = new Set();
  const pattern = /([^\s"'>\/=]+)(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'=<>`]+))?/g;
  for (const m of text.matchAll(pattern)) names.add(m[1].toLowerCase());
  return names;
}

// Finds the ">" ending a start tag, skipping quoted attribute values.
function tagEnd(html, from) {
  let quote = null;
  for (let i = from; i < html.length; i++) {
    const c = html[i];
    if (quote) {
      if (c === quote) quote = null;
    } else if (c === '"' || c === "'") quote = c;
    else if (c === ">") return i;
  }
  return -1;
}

export function inlineScripts(html) {
  const scripts = [];
  const lower = html.toLowerCase();
  let i = 0;
  while (i < html.length) {
    const lt = html.indexOf("<", i);
    if (lt < 0) break;
    if (html.startsWith("<!--", lt)) {
      const end = html.indexOf("-->", lt + 4);
      i = end < 0 ? html.length : end + 3;
      continue;
    }
    if (lower.startsWith("<script", lt) && /[\s>\/]/.test(html[lt + 7] ?? "")) {
      const end = tagEnd(html, lt + 7);
      if (end < 0) break;
      const attributes = parseAttributes(html.slice(lt + 7, end));
      const close = lower.indexOf("</script", end + 1);
      const text = html.slice(end + 1, close < 0 ? html.length : close);
      if (!attributes.has("src")) scripts.push(text);
      i = close < 0 ? html.length : close + 8;
      continue;
    }
    // Other raw-text elements hold no markup either.
    for (const tag of ["style", "textarea", "title"]) {
      if (lower.startsWith("<" + tag, lt) && /[\s>]/.test(html[lt + 1 + tag.length] ?? "")) {
        const close = lower.indexOf("</" + tag, lt);
        i = close < 0 ? html.length : close;
        break;
      }
    }
    if (i <= lt) i = lt + 1;
  }
  return scripts;
}
