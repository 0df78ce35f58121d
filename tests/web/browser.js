// Debian's Chromium, headless, driven by puppeteer-core for the web page's
// tests: one browser for the whole test, one command per line on standard
// input ({"op": ..., ...}), one JSON answer per line on standard output.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");
const puppeteer = require("puppeteer-core");

function chromium() {
  if (process.env.WS2811_CHROMIUM) return process.env.WS2811_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    const candidate = path.join(dir, "chromium");
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error("no chromium on the PATH (apt-get install chromium, or set WS2811_CHROMIUM)");
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "ws2811-chromium-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--force-color-profile=srgb", "--hide-scrollbars"];
  if (process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({executablePath: chromium(), headless: false, userDataDir: profile, args,
                                          defaultViewport: {width: 400, height: 900}, timeout: 30000});
  const page = await browser.newPage();
  const ops = {
    goto: c => page.goto(c.url, {waitUntil: "load", timeout: 15000}).then(r => r.status()),
    eval: c => page.evaluate(c.js),
    wait: c => page.waitForFunction(c.js, {timeout: c.timeout || 10000, polling: 50}).then(h => h.jsonValue()),
    click: c => page.click(c.selector),
    upload: async c => { await (await page.$(c.selector)).uploadFile(c.path); return true; },
    type: async c => { await page.$eval(c.selector, e => { e.value = ""; }); await page.type(c.selector, c.text); },
    screenshot: c => page.screenshot({path: c.path, fullPage: true}).then(() => true),
    scripts: c => page.setJavaScriptEnabled(c.on),
    viewport: c => page.setViewport({width: c.width, height: c.height || 900}),
    content: () => page.content(),
    text: () => page.evaluate(() => document.body.innerText),
  };
  const lines = readline.createInterface({input: process.stdin});
  for await (const line of lines) {
    const command = JSON.parse(line);
    if (command.op === "close") break;
    let answer;
    try {
      answer = {ok: true, value: (await ops[command.op](command)) ?? null};
    } catch (e) {
      answer = {ok: false, error: String(e && e.message || e)};
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  }
  await browser.close();
  fs.rmSync(profile, {recursive: true, force: true});
}

main().catch(e => { process.stderr.write("browser: " + (e.stack || e) + "\n"); process.exit(1); });
