// A user's web browser for the road test: Debian's Chromium, headless, in a
// profile of its own, driven through playwright-core (no browser of its
// own is fetched). The test's browser entry hands it each address the app
// opens; a "tessal:" address a page asks for goes to xdg-open, as Chromium's
// "Open xdg-open?" question does once the user agrees. The test reads the
// tabs and acts in them over a unix socket.
//
//   node road_browser.js --socket S --profile DIR [--host-rules RULES]
//
// RULES are Chromium's --host-resolver-rules (the test's edge listens on
// ports of its own, where a user's takes 80 and 443). Chromium reads
// certificate trust from $HOME/.pki/nssdb.
//
// Requests (JSON bodies; each answer is a tab: {tab, status, url, title,
// text} or {tab, error}):
//   POST /open  {url}             a new tab, loaded
//   POST /click {tab, selector}   a click in the tab and the load it starts
//   POST /shot  {tab, path}       a PNG of the tab
//   GET  /tabs                    every tab as it is now
//   GET  /handed                  the "tessal:" addresses given to xdg-open
"use strict";

const fs = require("fs");
const http = require("http");
const { spawn } = require("child_process");
const { chromium } = require("playwright-core");

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const socketPath = option("--socket");
const profile = option("--profile");
if (!socketPath || !profile) {
  console.error("usage: road_browser.js --socket S --profile DIR [--host-rules RULES]");
  process.exit(2);
}
const hostRules = option("--host-rules");
// A page may wait for a device's answer (the install page's button does).
const LOAD_TIMEOUT_MS = 150000;

const tabs = [];
const handed = [];

async function describe(tab, response) {
  const page = tabs[tab];
  return {
    tab,
    status: response ? response.status() : null,
    url: page.url(),
    title: await page.title(),
    text: await page.evaluate(() => (document.body ? document.body.innerText : "")),
  };
}

// A load's outcome as the tab shows it; a page Chromium refused (a
// certificate it does not trust, no answer) is the error it names.
async function loaded(tab, load) {
  try {
    return await describe(tab, await load);
  } catch (err) {
    return { tab, error: String(err.message || err).split("\n")[0] };
  }
}

// Chromium drops a load when this machine's interfaces change (a container's
// link coming or going) with "net::ERR_NETWORK_CHANGED"; a user reloads.
async function goto(page, url) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await page.goto(url, { timeout: LOAD_TIMEOUT_MS });
    } catch (err) {
      if (attempt >= 5 || !String(err.message || err).includes("ERR_NETWORK_CHANGED")) throw err;
    }
  }
}

async function main() {
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync"];
  if (hostRules) args.push(`--host-resolver-rules=${hostRules}`);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium", headless: true, chromiumSandbox: false, args, timeout: LOAD_TIMEOUT_MS,
    // A stop closes the browser as a user does, so its profile keeps what it keeps.
    handleSIGTERM: false, handleSIGINT: false, handleSIGHUP: false,
  });
  context.on("request", (request) => {
    if (!request.url().startsWith("tessal:")) return;
    handed.push(request.url());
    spawn("xdg-open", [request.url()], { stdio: "ignore" }).on("error", () => {});
  });

  const routes = {
    "POST /open": async ({ url }) => {
      const page = await context.newPage();
      tabs.push(page);
      return loaded(tabs.length - 1, goto(page, url));
    },
    "POST /click": async ({ tab, selector }) => {
      const page = tabs[tab];
      const navigation = page.waitForNavigation({ timeout: LOAD_TIMEOUT_MS });
      // A click that fails leaves this wait behind: its end must not end the browser.
      navigation.catch(() => {});
      await page.click(selector, { timeout: LOAD_TIMEOUT_MS });
      return loaded(tab, navigation);
    },
    "POST /shot": async ({ tab, path }) => {
      await tabs[tab].screenshot({ path });
      return { tab };
    },
    "GET /tabs": async () => Promise.all(tabs.map((_, i) => loaded(i, Promise.resolve(null)))),
    "GET /handed": async () => handed,
  };

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const route = routes[`${req.method} ${req.url}`];
      if (!route) {
        res.writeHead(404);
        res.end();
        return;
      }
      let answer;
      try {
        const text = Buffer.concat(chunks).toString("utf8");
        answer = [200, await route(text ? JSON.parse(text) : {})];
      } catch (err) {
        answer = [500, { error: String(err.message || err) }];
      }
      res.writeHead(answer[0], { "Content-Type": "application/json" });
      res.end(JSON.stringify(answer[1]));
    });
  });
  try {
    fs.unlinkSync(socketPath);
  } catch (_) {}
  server.listen(socketPath, () => console.error("road browser ready"));
  for (const signal of ["SIGTERM", "SIGINT"]) {
    process.on(signal, () => context.close().finally(() => process.exit(0)));
  }
}

main().catch((err) => {
  console.error(`road browser: ${err.message || err}`);
  process.exit(1);
});
