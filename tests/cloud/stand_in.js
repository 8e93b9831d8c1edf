// What the stand-in cloud (server.js --stand-in) plays of the service for
// one person: the account key, the devices' hosting as their agents report
// it over the link, and small pages: the dashboard, the account key, and
// "Install an app", which installs and removes one demo app by changes
// signed with the account key. The pages act only for the person signed in
// (stand_in_access.js). Nothing is kept between runs.
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const path = require("path");
const { signEnvelope } = require("../fixtures/signedmut/signer");
const { proxyPorts } = require("./edge");
const { createMinisignKey } = require("./minisign");

// The demo app: a busybox web server from an image made on this machine
// (scripts/run makes it with tests/fixtures/docker/make-busybox-image), on
// the proxy's network, published at a domain of its own.
const DEMO = {
  templateId: "demo",
  image: "tessal-demo/web:1",
  domain: "demo.localhost",
  service: "web",
  port: 8080,
};
const DEMO_MANIFEST = `metadata:
  name: demo
  version: "1"
spec:
  runtime:
    type: container
    container:
      image: ${DEMO.image}
      network: tessal-edge
      cmd:
        - /bin/sh
        - -c
        - >-
          /bin/busybox mkdir -p /www &&
          echo '<!doctype html><title>Tessal demo</title><h1>Hello from the Tessal demo app</h1>' > /www/index.html &&
          exec /bin/httpd -f -p ${DEMO.port} -h /www
  services:
    - {name: ${DEMO.service}, targetPort: ${DEMO.port}}
`;

function escapeHTML(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page(status, title, body) {
  return {
    status,
    contentType: "text/html; charset=utf-8",
    body: `<!doctype html><meta charset="utf-8"><title>${escapeHTML(title)}</title>\n` +
          `<p><em>Local stand-in cloud, not the Tessal service.</em></p>\n<h1>${escapeHTML(title)}</h1>\n${body}\n`,
  };
}

// The most JSON text of a device's report that is kept: a larger one is
// dropped and the last one stays.
const REPORT_BYTES = 1024 * 1024;

function refusal(status, message) {
  return Object.assign(new Error(message), { status });
}

// answerTimeoutMs bounds the wait for the agent's answer to a change;
// reportTimeoutMs the wait for its report to show the result (it reports at
// least every 30 s). edgeOff() is null while the edge serves the apps'
// domains, else {why, target}: why it could not take its ports, and the
// address where the proxy publishes its own.
function createStandIn({ accountKey, access, devices, trustDir, edgeOff = () => null, answerTimeoutMs = 20000,
                         reportTimeoutMs = 40000 }) {
  // The template registry's key: the agent trusts it through its trust folder.
  const registryKey = createMinisignKey();
  if (trustDir) {
    fs.mkdirSync(trustDir, { recursive: true });
    fs.writeFileSync(path.join(trustDir, "stand-in-registry.pub"), registryKey.publicText);
  }
  const manifestSig = registryKey.sign(DEMO_MANIFEST, "stand-in demo template");

  // Per device id of the account: its agent's link, last observed state and
  // when each instance it lists was first seen.
  const links = new Map();
  const reports = new Map();
  const pending = new Map(); // nonce -> resolve(result or null)
  const busy = new Set();

  function reportOf(id) {
    if (!reports.has(id)) reports.set(id, { observed: null, firstSeen: new Map() });
    return reports.get(id);
  }

  // A link speaks for the one device whose token opened it (read as the
  // link opened, see server.js): a register or report naming another device
  // ends it.
  function onConnection(socket) {
    const linkDevice = socket.request.linkDevice ?? null;
    let deviceId = null;
    socket.on("agent:register", (info) => {
      if (!info || typeof info.deviceId !== "string") return;
      if (info.deviceId !== linkDevice) {
        socket.disconnect(true);
        return;
      }
      deviceId = info.deviceId;
      links.set(deviceId, socket);
    });
    socket.on("agent:observed_state", (observed) => {
      if (!observed || typeof observed.deviceId !== "string") return;
      if (observed.deviceId !== linkDevice) {
        socket.disconnect(true);
        return;
      }
      if (!devices().some((d) => d.id === observed.deviceId)) return;
      if (Buffer.byteLength(JSON.stringify(observed)) > REPORT_BYTES) {
        console.error(`stand-in: a report of ${observed.deviceId} over ${REPORT_BYTES} bytes was dropped`);
        return;
      }
      const report = reportOf(observed.deviceId);
      report.observed = observed;
      const listed = new Set();
      for (const i of observed.instances || []) {
        listed.add(i.id);
        if (!report.firstSeen.has(i.id)) report.firstSeen.set(i.id, new Date().toISOString());
      }
      for (const id of report.firstSeen.keys()) if (!listed.has(id)) report.firstSeen.delete(id);
    });
    socket.on("agent:signed_mutation_result", (result) => {
      const resolve = result && pending.get(result.nonce);
      if (resolve) resolve(result);
    });
    socket.on("disconnect", () => {
      if (deviceId !== null && links.get(deviceId) === socket) links.delete(deviceId);
    });
  }

  // The instances and domains the device's agent last reported; removed
  // ones are gone for the account.
  function instancesOf(id) {
    const report = reportOf(id);
    const listed = report.observed ? report.observed.instances || [] : [];
    return listed
      .filter((i) => i.desired_state !== "removed")
      .map((i) => {
        const row = { id: `row-${i.id}`, instance_id: i.id, template_id: i.template_id, desired_state: i.desired_state,
                      created_at: report.firstSeen.get(i.id) };
        if (i.version) row.version = i.version;
        if (i.observed_state) row.observed_state = i.observed_state;
        if (i.runtime) row.runtime_type = i.runtime;
        if (i.services_status) row.services_status = i.services_status;
        return row;
      });
  }

  function domainsOf(id) {
    const observed = reportOf(id).observed;
    if (!observed) return [];
    const bindings = new Map((observed.bindings || []).map((b) => [b.domain, b]));
    return (observed.domains || [])
      .filter((d) => d.desired_status !== "removed")
      .map((d) => {
        const row = { id: `dom-${d.domain}`, domain: d.domain };
        if (d.observed_status) row.observed_status = d.observed_status;
        const binding = bindings.get(d.domain);
        if (binding && binding.instance_id) row.bound_instance_id = binding.instance_id;
        if (binding && binding.local_port) row.bound_local_port = binding.local_port;
        if (d.cert_observed_state) row.cert_observed_state = d.cert_observed_state;
        if (d.cert_not_after) row.cert_expires_at = new Date(d.cert_not_after * 1000).toISOString();
        if (d.basic_auth_user) row.basic_auth_user = d.basic_auth_user;
        return row;
      });
  }

  // The device's traffic this month: the agent reports none, so the stand-in
  // has counted none.
  function trafficOf(id) {
    const now = new Date();
    const start = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), 1));
    const end = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth() + 1, 1));
    return { device_id: id, total_rx: 0, total_tx: 0, period_start: start.toISOString().slice(0, 10),
             period_end: end.toISOString().slice(0, 10) };
  }

  function demoInstance(id) {
    return instancesOf(id).find((i) => i.template_id === DEMO.templateId) || null;
  }

  // Sends one change signed with the account key and waits for the agent's
  // answer; nothing is kept when the link is down or no answer comes.
  async function sendChange(deviceId, op, params) {
    const socket = links.get(deviceId);
    if (!socket) throw refusal(503, "The device's agent is not connected to the stand-in; nothing was sent.");
    const nonce = crypto.randomBytes(16).toString("hex");
    const now = Math.floor(Date.now() / 1000);
    const mutation = { v: 1, device_id: deviceId, op, params, nonce, iat: now, exp: now + 300, key_id: "default" };
    const { envelope } = signEnvelope(accountKey, mutation);
    const answer = new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), answerTimeoutMs);
      const gone = () => resolve(null);
      socket.once("disconnect", gone);
      pending.set(nonce, (result) => {
        clearTimeout(timer);
        socket.off("disconnect", gone);
        resolve(result);
      });
    });
    socket.emit("agent:signed_mutation", envelope);
    const result = await answer;
    pending.delete(nonce);
    if (!result) throw refusal(504, `The device did not answer the change ${op}; nothing more was sent.`);
    if (!result.ok) throw refusal(502, `The device refused the change ${op}: ${result.error}`);
  }

  async function waitForReport(deviceId, done) {
    for (let waited = 0; waited < reportTimeoutMs && !done(); waited += 200) {
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }

  async function install(deviceId) {
    const existing = demoInstance(deviceId);
    if (existing) throw refusal(409, `The demo app is already installed on this device (${existing.instance_id}).`);
    const instanceId = `${DEMO.templateId}-${crypto.randomBytes(3).toString("hex").slice(0, 5)}`;
    await sendChange(deviceId, "instance.upsert", {
      instance_id: instanceId, template_id: DEMO.templateId, version: "1", desired_state: "installed", user_config: {},
      manifest_b64: Buffer.from(DEMO_MANIFEST).toString("base64"),
      manifest_sig_b64: Buffer.from(manifestSig).toString("base64"),
    });
    try {
      await sendChange(deviceId, "domain.upsert", { domain: DEMO.domain, desired_status: "ready" });
      await sendChange(deviceId, "binding.upsert", { domain: DEMO.domain, instance_id: instanceId, service: DEMO.service });
    } catch (err) {
      // Nothing stays half-installed: the change that went through is taken back.
      await sendChange(deviceId, "domain.delete", { domain: DEMO.domain }).catch(() => {});
      await sendChange(deviceId, "instance.delete", { instance_id: instanceId }).catch(() => {});
      throw refusal(err.status, `${err.message} What was applied has been taken back.`);
    }
    await waitForReport(deviceId, () => domainsOf(deviceId).some((d) => d.bound_instance_id === instanceId));
    return `Installed the demo app as ${instanceId}. It answers ${demoReachedAt()} once its container runs.`;
  }

  async function remove(deviceId) {
    const existing = demoInstance(deviceId);
    if (!existing) throw refusal(409, "The demo app is not installed on this device; there is nothing to remove.");
    await sendChange(deviceId, "binding.delete", { domain: DEMO.domain });
    await sendChange(deviceId, "domain.delete", { domain: DEMO.domain });
    await sendChange(deviceId, "instance.delete", { instance_id: existing.instance_id });
    await waitForReport(deviceId, () => demoInstance(deviceId) === null &&
      !domainsOf(deviceId).some((d) => d.domain === DEMO.domain));
    return `Removed the demo app (${existing.instance_id}) and its address ${DEMO.domain}.`;
  }

  // Where the demo app answers: at its domain through the edge, or, with the
  // edge off, only at the proxy's own ports under its domain's name.
  function demoReachedAt() {
    const off = edgeOff();
    if (!off) return `at http://${DEMO.domain}/`;
    const [http, https] = proxyPorts;
    return `by its domain's name only at the proxy's own ports on ${off.target} (${http} and ${https}), since ` +
      `the stand-in could not take this machine's ports 80 and 443 for its domains (${off.why}), e.g. ` +
      `curl --resolve ${DEMO.domain}:${https}:${off.target} https://${DEMO.domain}:${https}/`;
  }

  function installPage(device) {
    const linked = links.has(device.id);
    const existing = demoInstance(device.id);
    const action = (verb) => `<form method="post" action="/app/add-template/${verb}">` +
      `<input type="hidden" name="device" value="${escapeHTML(device.id)}">` +
      `<button type="submit">${verb === "install" ? "Install" : "Remove"}</button></form>`;
    return page(200, "Install an app",
      `<p>Device: ${escapeHTML(device.name || device.id)} (${escapeHTML(device.id)}), ` +
      `${linked ? "its agent is connected" : "its agent is not connected"}.</p>\n` +
      `<h2>Demo web server</h2>\n<p>A small busybox web server from the local image ${DEMO.image}, ` +
      `published ${escapeHTML(demoReachedAt())}.</p>\n` +
      (existing ? `<p>Installed as ${escapeHTML(existing.instance_id)}.</p>\n${action("remove")}`
                : action("install")));
  }

  // The account key as the dashboard shows it: its name and the SHA256
  // fingerprint of its public half, as ssh-keygen -l prints it.
  function keyPage() {
    const blob = Buffer.from(accountKey.openssh.split(" ")[1], "base64");
    const fingerprint = `SHA256:${crypto.createHash("sha256").update(blob).digest("base64").replace(/=+$/, "")}`;
    return page(200, "Account keys",
      `<p>The key that signs every change to your devices. Compare its fingerprint with the one Tessal shows.</p>\n` +
      `<dl><dt>Name</dt><dd id="key-name">default</dd>` +
      `<dt>Fingerprint</dt><dd id="key-fingerprint"><code>${escapeHTML(fingerprint)}</code></dd></dl>`);
  }

  function dashboardPage() {
    const rows = devices().map((d) => `<li><a href="app/devices/${encodeURIComponent(d.id)}">` +
      `${escapeHTML(d.name || d.id)}</a></li>`);
    return page(200, "Dashboard",
      `<h2>Devices</h2>\n${rows.length ? `<ul>${rows.join("")}</ul>` : "<p>No devices yet.</p>"}\n` +
      `<p><a href="app/ssh-keys">Account keys</a></p>`);
  }

  // Which page a request asks for: [kind, match], or null for none of them.
  function pageOf(req, url) {
    const get = req.method === "GET";
    if (get && url.pathname === "/") return ["dashboard"];
    if (get && /(?:^|\/)app\/ssh-keys$/.test(url.pathname)) return ["keys"];
    const device = get && url.pathname.match(/(?:^|\/)app\/devices\/([^/]+)$/);
    if (device) return ["device", device];
    const action = url.pathname.match(/(?:^|\/)app\/add-template(?:\/(install|remove))?$/);
    if (action && req.method === (action[1] ? "POST" : "GET")) return ["add-template", action];
    return null;
  }

  // The pages' routes under any path prefix; a promise for the changes. The
  // dashboard's page of a device ("app/devices/<id>") is the install page.
  function route(req, url, body) {
    const asked = pageOf(req, url);
    if (!asked) return null;
    if (!access.signedInBrowser(req)) {
      return page(401, "Not signed in", "<p>This page acts only for the person who signed in through Tessal's " +
        "sign-in in this browser. Sign in from the Tessal app first.</p>");
    }
    if (req.method === "POST" && !access.ownOrigin(req)) {
      return page(403, "Refused", `<p>This request comes from another site (${escapeHTML(req.headers.origin || "no origin")}); ` +
        "nothing was done.</p>");
    }
    const [kind, match] = asked;
    if (kind === "dashboard") return dashboardPage();
    if (kind === "keys") return keyPage();
    if (kind === "device") {
      const device = devices().find((d) => d.id === decodeURIComponent(match[1]));
      return device ? installPage(device) : page(404, "No such device", "<p>This account has no such device.</p>");
    }
    const verb = match[1];
    const id = verb ? new URLSearchParams(body).get("device") : url.searchParams.get("device");
    const device = devices().find((d) => d.id === id);
    if (!device) return page(404, "No such device", `<p>This account has no device "${escapeHTML(id || "")}".</p>`);
    if (!verb) return installPage(device);
    if (busy.has(device.id)) return page(409, "Not now", "<p>Another change for this device is under way.</p>");
    busy.add(device.id);
    const back = `<p><a href="../add-template?device=${encodeURIComponent(device.id)}">Back</a></p>`;
    return (verb === "install" ? install(device.id) : remove(device.id))
      .then((message) => page(200, "Done", `<p>${escapeHTML(message)}</p>${back}`))
      .catch((err) => page(err.status || 500, "Not done", `<p>${escapeHTML(err.message)}</p>${back}`))
      .finally(() => busy.delete(device.id));
  }

  // A device gone from the account: its report goes too.
  function forget(id) {
    reports.delete(id);
  }

  return { onConnection, route, instancesOf, domainsOf, trafficOf, forget };
}

module.exports = { createStandIn };
