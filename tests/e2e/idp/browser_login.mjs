// Drives a real browser through the gateway's login for the end-to-end tests: headless
// Chromium (the system's, never a downloaded one) opens a protected page through the gateway,
// signs in on the provider's development login form, consents, comes back with the session
// cookie, saves a screenshot of the page, logs out (confirming at the provider) and opens the
// page again. Prints one JSON line with what it saw.
//
// Arguments: chromium path, gateway base URL, protected path, screenshot file.
import { chromium } from 'playwright-core';

const [executablePath, base, path, shot] = process.argv.slice(2);
const out = {};
const browser = await chromium.launch({
  executablePath, headless: true, args: ['--no-sandbox', '--ignore-certificate-errors'],
});
try {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  // Loopback only: the provider's pages ask for web fonts that the tests must not fetch.
  await context.route('**/*', (route) => {
    const host = new URL(route.request().url()).hostname;
    return host === '127.0.0.1' || host === 'localhost' ? route.continue() : route.abort();
  });
  const page = await context.newPage();
  await page.goto(base + path);
  out.loginPage = page.url();
  await page.fill('input[name=login]', 'alice');
  await page.fill('input[name=password]', 'any-password');
  await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.click('button[type=submit]')]);
  if (!page.url().startsWith(base)) {
    out.consentPage = page.url();
    await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.click('button[type=submit]')]);
  }
  await page.waitForURL((u) => u.href.startsWith(base + path), { timeout: 30000 });
  out.afterLogin = page.url();
  out.body = await page.textContent('body');
  out.cookies = (await context.cookies(base)).map((c) => ({ name: c.name, secure: c.secure, httpOnly: c.httpOnly }));
  await page.screenshot({ path: shot, fullPage: true });

  await page.goto(base + '/oauth2/logout');
  out.endSession = page.url();
  await page.click('button[name=logout]');
  await page.waitForURL((u) => u.href.startsWith(base), { timeout: 15000 });
  out.afterLogout = page.url();
  out.cookiesAfterLogout = (await context.cookies(base)).map((c) => c.name);

  await page.goto(base + path);
  out.again = page.url();
  out.loginFormAgain = (await page.$('input[name=login]')) !== null;
} catch (e) {
  out.error = String(e && e.stack || e);
  // What the browser was showing when it gave up: the page says why a step did not happen.
  try {
    const page = browser.contexts()[0]?.pages()[0];
    if (page) {
      out.stuckAt = page.url();
      out.stuckBody = (await page.textContent('body') || '').slice(0, 500);
    }
  } catch (_) { /* the page may be gone */ }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(out) + '\n');
