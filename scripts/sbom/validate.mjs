// Validates CycloneDX JSON documents against the format's own published
// JSON schema, in the version each one declares, as the CycloneDX
// library ships it (so nothing is fetched at run time).
// Usage: node validate.mjs FILE...
import { readFile } from "node:fs/promises";
import { Validation } from "@cyclonedx/cyclonedx-library";

let failed = 0;
for (const file of process.argv.slice(2)) {
  const text = await readFile(file, "utf8");
  const version = JSON.parse(text).specVersion;
  const errors = await new Validation.JsonValidator(version).validate(text);
  if (errors === null) {
    console.log(`${file}: valid CycloneDX ${version}`);
  } else {
    console.log(`${file}: not valid CycloneDX ${version}:\n${JSON.stringify(errors, null, 2)}`);
    failed += 1;
  }
}
process.exit(failed ? 1 : 0);
