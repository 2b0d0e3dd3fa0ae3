// A web page in headless Chromium drives the started engine: it opens the page URL, whose own script
// connects to the engine, and waits until the page says it has played its project. Prints what the
// page saw, one line each, and ends with status 1 when it did not get that far.
//   node main_path_browser.mjs SOURCE_DIR PAGE_URL
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const [sourceDir, pageUrl] = process.argv.slice(2);
const require = createRequire(join(sourceDir, ".deps/node/package.json"));
const { chromium } = require("playwright-core");

const profile = mkdtempSync(join(tmpdir(), "harmalux-chromium-"));
let status = 1;
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const page = await context.newPage();
  page.on("pageerror", (error) => console.log(`page error: ${error.message}`));
  await page.goto(pageUrl);
  try {
    await page.waitForFunction(() => window.__played === true, null, { timeout: 20000 });
    status = 0;
  } finally {
    for (const line of await page.evaluate(() => window.__log)) console.log(line);
  }
} catch (error) {
  console.log(`FAIL ${error.message}`);
} finally {
  await context?.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(status);
