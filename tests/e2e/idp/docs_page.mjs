// Opens the admin "/docs" page in headless Chromium (the system's, never a downloaded one)
// with every request that leaves loopback cut off, waits for Swagger UI to list the
// document's operations, and prints one JSON line: the listed paths, the requests that were
// cut off, the policy violations and the page's errors.
//
// Arguments: chromium path, page URL.
import { chromium } from 'playwright-core';

const [executablePath, url] = process.argv.slice(2);
const out = { paths: [], blocked: [], violations: [], errors: [] };
const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox'] });
try {
  const context = await browser.newContext();
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if (u.hostname === '127.0.0.1' || u.hostname === 'localhost') return route.continue();
    out.blocked.push(u.href);
    return route.abort();
  });
  const page = await context.newPage();
  page.on('pageerror', (e) => out.errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') out.errors.push(m.text());
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations = (window.__violations || []).concat(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  await page.goto(url);
  await page.waitForSelector('.opblock-summary-path', { timeout: 20000 });
  out.paths = await page.$$eval('.opblock-summary-path', (els) => els.map((e) => e.getAttribute('data-path')));
  out.violations = await page.evaluate(() => window.__violations || []);
} catch (e) {
  out.error = String((e && e.stack) || e);
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(out) + '\n');
