// Parses package URLs with the purl project's own JavaScript library, so
// that the release's are read as scanners read them, not as the code that
// wrote them does. Prints one JSON line per argument: its parts, and its
// canonical form (the library's own serialisation), or the parse error.
// Usage: node purls.mjs PURL...
import { PackageURL } from "packageurl-js";

for (const text of process.argv.slice(2)) {
  try {
    const p = PackageURL.fromString(text);
    console.log(JSON.stringify({
      text, type: p.type, namespace: p.namespace ?? null, name: p.name, version: p.version ?? null,
      qualifiers: p.qualifiers ?? {}, subpath: p.subpath ?? null, canonical: p.toString(),
    }));
  } catch (e) {
    console.log(JSON.stringify({ text, error: String(e.message ?? e) }));
  }
}
