// A loopback stand-in for the cloud backend, driven by integration tests
// and, with --stand-in, by scripts/run. It is a local stand-in, not the
// Tessal service: it keeps everything in memory and signs in anyone.
//
//   node server.js --control <unix socket> [--tls-cert F --tls-key F]
//                  [--ping-interval MS] [--ping-timeout MS]
//                  [--stand-in [--trust-dir DIR] [--edge-ports H,S [--edge-target ADDR]] [--tunnel-peer]
//                   [--tunnel-address A]] [--port N]
//
// Serves, on 127.0.0.1 and port N (by default one of the system's choosing;
// printed to standard error as "fake-cloud listening port=N"):
//   - socket.io 4 at "/ws/devices" (websocket transport only): records each
//     connection's query and Authorization header, every event and pong;
//     the handshake must carry an accepted device token, both as the
//     "token" query parameter and as the bearer, else it is refused with
//     401 (and recorded under "unauthorised"). Accepted are the tokens the
//     REST endpoints handed out, less those a refresh replaced, and those
//     a test adds;
//   - "/raw/ws/devices/": a bare websocket that sends a scripted list of
//     messages, for handshakes a real socket.io server never produces;
//   - REST: POST /auth/rpi-device and /auth/device/refresh, and the desktop
//     app's routes (`appDefault` below), every request recorded. Answers can
//     be scripted per method and path: a standing reply, or a queue of
//     replies each answering one request; a reply may carry headers, or
//     "hold": true to accept the request and never answer it;
//   - HTTP CONNECT, as a proxy to this machine only (names under "localhost"
//     lead to 127.0.0.1), every request recorded.
// A request body over 1 MiB is answered 413 as it arrives, before anything
// else (BODY_LIMIT below). The control socket takes JSON requests (see
// `routes` below).
//
// The account's default key is an Ed25519 key pair made at start and kept in
// memory; "/ssh-keys/default/public" serves its public half.
//
// --stand-in adds what a person running the desktop app against it needs
// (`standInDefault` below and stand_in.js): the browser's connect page signs
// in the first person whose app completes it (stand_in_access.js says who
// may do what afterwards), says so and hands over to the app's "tessal"
// callback, and a connectivity check answers 204; the account starts with no devices, a
// device's apps, domains and traffic are what its agent reports over the
// link, and "app/add-template" (and the dashboard's "app/devices/<id>")
// installs a demo app by changes signed with the account key (its manifest
// signed with a registry key whose public half goes to the trust folder
// DIR); the WireGuard registration names 127.0.0.1 as the server, so a
// tunnel made from it never points off this machine. With --edge-ports it also plays the service's edge (edge.js):
// HTTP on port H and HTTPS on port S of 127.0.0.1, relayed to the ports the
// device's proxy publishes on this machine at ADDR (127.0.0.1 when not
// given; the Docker bridge's gateway where the agent has it as its host
// gateway, since the proxy publishes there alone); it prints "stand-in edge
// http=H https=S" with the ports bound, or "stand-in edge off: <why>".
// With --tunnel-peer the WireGuard registration names a real tunnel server
// (tunnel_peer.js) on 127.0.0.1 where one can run: it prints "stand-in
// tunnel port=N", or "stand-in tunnel off: <why>". --tunnel-address gives
// the device another tunnel address than 10.137.0.2: a test whose tunnel is
// scripted hands out a loopback one, where the app's forwarders can listen.

"use strict";

const crypto = require("crypto");
const fs = require("fs");
const http = require("http");
const https = require("https");
const net = require("net");
const { Server } = require("socket.io");
const { WebSocketServer } = require("ws");
const { generateUserKey } = require("../fixtures/signedmut/signer");
const { createRecord } = require("./record");
const { createStandIn } = require("./stand_in");
const { createAccess } = require("./stand_in_access");
const { startEdge } = require("./edge");
const { startTunnelPeer } = require("./tunnel_peer");

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const controlPath = option("--control");
if (!controlPath) {
  console.error("usage: server.js --control <unix socket> [--tls-cert F --tls-key F] [--stand-in] [--port N]");
  process.exit(2);
}
const standIn = process.argv.includes("--stand-in");
const tunnelAddress = option("--tunnel-address", "10.137.0.2");
// The tunnel server's WireGuard peer (tunnel_peer.js), once it runs.
let tunnelPeer = null;
// Why the edge could not take its ports, and where the proxy's own are.
let edgeOff = null;
const listenPort = Number(option("--port", "0"));
if (!Number.isInteger(listenPort) || listenPort < 0 || listenPort > 65535) {
  console.error(`server.js: --port wants a port number, not "${option("--port")}"`);
  process.exit(2);
}

// Recorded values kept whole up to this size; larger ones are summarised.
const RECORD_LIMIT = 64 * 1024;
// No route takes a larger request body: one is refused as it arrives, so a
// connection never holds more than this.
const BODY_LIMIT = 1024 * 1024;
// The record of requests keeps this much of each body (and its size beside
// a longer one), and a bare websocket message the same prefix; what the
// record keeps in all is bounded in record.js.
const RECORDED_BODY = 4 * 1024;
// The account keeps at most this many devices, each with at most this much
// JSON text (its name, type, MAC address, model and state).
const DEVICES_KEPT = 1000;
const DEVICE_BYTES = 4 * 1024;

const record = createRecord().add;

// The first RECORDED_BODY bytes of the bytes given, as text. The bytes are
// cut before they are decoded: a cut of the decoded text would be a slice
// that keeps the whole text alive.
function recordedText(bytes) {
  return bytes.subarray(0, RECORDED_BODY).toString("utf8");
}
// The same of a text already decoded, copied out of it.
function recordedOf(text) {
  return recordedText(Buffer.from(text.slice(0, RECORDED_BODY)));
}

const state = {
  refuse: false,
  // An HTTP status that answers every device websocket upgrade, when not 0.
  refuseStatus: 0,
  proxyRefuse: false,
  proxied: [],
  rawScript: [],
  restReplies: {},
  restQueues: {},
  // The account's devices as the app's routes list them; for the tests never
  // empty by default, so a test that tears its own device down leaves the
  // list whole. The stand-in's account starts with none.
  devices: standIn ? [] : [{ id: "device-0", name: "Existing Mac", type: "mac" }],
  connections: [],
  events: [],
  rest: [],
  raw: [],
  unauthorised: [],
};

const accountKey = generateUserKey("default@stand-in.localhost");
const access = standIn ? createAccess({ port: () => server.address().port }) : null;
const standInCloud = standIn
  ? createStandIn({ accountKey, access, devices: () => state.devices, trustDir: option("--trust-dir"),
                    edgeOff: () => edgeOff })
  : null;

// Device tokens the websocket accepts.
const acceptedTokens = new Set();
// Device tokens withdrawn by a test: refused at the handshake and by the
// default token refresh.
const revokedTokens = new Set();

function bearer(req) {
  const header = req.headers.authorization || "";
  return header.startsWith("Bearer ") ? header.slice("Bearer ".length) : null;
}

// A 2xx answer that hands out a device token makes it valid; a refresh
// retires the token it was asked with.
function noteIssuedToken(key, req, reply) {
  if (reply.status < 200 || reply.status > 299) return;
  let issued = "";
  try {
    issued = JSON.parse(reply.body).device_token || "";
  } catch (_) {}
  if (!issued) return;
  if (key === "POST /auth/device/refresh" && bearer(req) !== issued) acceptedTokens.delete(bearer(req));
  acceptedTokens.add(issued);
}

// The device token of a websocket handshake, or null when it is not one
// that is accepted.
function handshakeToken(req) {
  const query = new URL(req.url, "http://cloud").searchParams.get("token");
  const token = bearer(req);
  return token !== null && token === query && acceptedTokens.has(token) ? token : null;
}

function summarise(args) {
  const text = JSON.stringify(args);
  return text.length <= RECORD_LIMIT ? { args } : { argsSize: text.length };
}

// 413 and the connection closed, before anything else looks at the
// request. What the client still sends is read and dropped until it stops,
// for a short while at most, so that it reads the answer before the close.
function refuseLargeBody(req, res) {
  const socket = req.socket;
  // The server would destroy the socket once the answer is out, and a close
  // with unread bytes resets the connection, which can take the answer
  // with it: end our side only.
  socket.destroySoon = socket.end;
  setTimeout(() => socket.destroy(), 5000).unref();
  req.removeAllListeners("data");
  req.resume();
  res.writeHead(413, { "Content-Type": "text/plain", Connection: "close" });
  res.end(`request bodies over ${BODY_LIMIT} bytes are refused\n`);
}

function recordRequest(req, bytes) {
  const entry = { method: req.method, path: req.url, headers: req.headers, body: recordedText(bytes) };
  if (bytes.length > RECORDED_BODY) entry.bodySize = bytes.length;
  record(state.rest, entry);
}

// 421 for a request to the stand-in under another name (a name rebound to
// this address): its body is read and dropped (413 past the bound), and
// nothing is recorded.
function refuseOtherName(req, res) {
  let size = 0;
  req.on("data", (c) => {
    size += c.length;
    if (size > BODY_LIMIT && !res.headersSent) refuseLargeBody(req, res);
  });
  req.on("end", () => {
    if (res.headersSent) return;
    res.writeHead(421, { "Content-Type": "text/plain" });
    res.end("the stand-in answers only as 127.0.0.1 or localhost\n");
  });
}

function requestHandler(req, res) {
  if (Number(req.headers["content-length"] || 0) > BODY_LIMIT) return refuseLargeBody(req, res);
  if (standIn && !access.hostAllowed(req)) return refuseOtherName(req, res);
  const chunks = [];
  let size = 0;
  req.on("data", (c) => {
    size += c.length;
    if (size <= BODY_LIMIT) chunks.push(c);
    else if (!res.headersSent) refuseLargeBody(req, res);
  });
  req.on("end", () => {
    if (size > BODY_LIMIT) return;
    const bytes = Buffer.concat(chunks);
    recordRequest(req, bytes);
    const body = bytes.toString("utf8");
    const key = `${req.method} ${req.url.split("?")[0]}`;
    const queue = state.restQueues[key];
    let reply = queue && queue.length ? queue.shift() : state.restReplies[key];
    if (!reply && standIn) reply = standInDefault(req, body);
    if (!reply && !standIn && key === "POST /auth/rpi-device") {
      let deviceId = "";
      try {
        deviceId = JSON.parse(body).device_id || "";
      } catch (_) {}
      reply = { status: 200, body: JSON.stringify({ device_token: "device-token-1", device_id: deviceId }) };
    }
    if (!reply && !standIn && key === "POST /auth/device/refresh") {
      reply = revokedTokens.has(bearer(req))
        ? { status: 401, body: JSON.stringify({ message: "bad device token" }) }
        : { status: 200, body: JSON.stringify({ device_token: "device-token-refreshed" }) };
    }
    if (!reply) reply = appDefault(req, body);
    if (!reply) reply = { status: 404, body: JSON.stringify({ error: "not found" }) };
    // The stand-in's page answers once the device has.
    Promise.resolve(reply).then((answer) => {
      if (answer.hold) return;
      noteIssuedToken(key, req, answer);
      res.writeHead(answer.status, { "Content-Type": answer.contentType || "application/json", ...(answer.headers || {}) });
      res.end(answer.body);
    });
  });
}

function json(status, value) {
  return { status, body: value === undefined ? "" : JSON.stringify(value) };
}

function session(prefix) {
  return { access_token: `${prefix}-access`, refresh_token: `${prefix}-refresh`, expires_in: 3600,
           user: { id: "user-1", email: "user@cloud.localhost" } };
}

// The stand-in's own routes, under any path prefix: the connect page the app
// opens in the browser, the sign-in exchanges and token refreshes, the
// install token and the tunnel registration, and the pages of stand_in.js.
// Every other route is the app's API (`appDefault`), for an access token
// the stand-in handed out.
function standInDefault(req, body) {
  const url = new URL(req.url, "http://cloud");
  const route = (method, pattern) => req.method === method && url.pathname.match(new RegExp(`(?:^|/)${pattern}$`));
  let values = {};
  try {
    values = body ? JSON.parse(body) : {};
  } catch (_) {}
  let m;
  if (route("GET", "connectivity")) return { status: 204, body: "" };
  if (route("GET", "app/connect")) return connectPage(req, url);
  if (route("POST", "auth/desktop/exchange")) {
    const tokens = access.exchange(values.code, values.code_verifier);
    return tokens ? json(200, tokens) : json(400, { error: "invalid code" });
  }
  if (route("POST", "auth/v1/token")) {
    if (url.search !== "?grant_type=refresh_token" || !req.headers.apikey) return json(401, { msg: "no api key" });
    const tokens = access.refresh(values.refresh_token);
    return tokens ? json(200, tokens) : json(400, { error: "invalid_grant" });
  }
  if (route("POST", "auth/rpi-device")) {
    const token = access.issueDeviceToken(values.device_id, values.install_token);
    return token ? json(200, { device_token: token, device_id: values.device_id }) : json(401, { message: "bad install token" });
  }
  if (route("POST", "auth/device/refresh")) {
    const token = access.refreshDeviceToken(req);
    return token ? json(200, { device_token: token }) : json(401, { message: "bad device token" });
  }
  if ((m = route("POST", "wireguard/devices/([^/]+)/register"))) {
    if (!access.installTokenOf(req, decodeURIComponent(m[1]))) return json(401, { message: "bad install token" });
    // A tunnel made from it never points off this machine: the stand-in's
    // own tunnel server when it runs (--tunnel-peer).
    const peer = tunnelPeer && tunnelPeer.addPeer(values.publicKey, tunnelAddress) ? tunnelPeer : null;
    return json(200, { ip: tunnelAddress,
                       serverPublicKey: peer ? peer.publicKey : "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=",
                       serverEndpoint: "127.0.0.1", serverPort: peer ? peer.port : 51820 });
  }
  const page = standInCloud.route(req, url, body);
  if (page) return page;
  if (!access.apiAllowed(req)) return json(401, { message: "no valid bearer token" });
  if ((m = route("POST", "devices/([^/]+)/install-token"))) {
    const id = decodeURIComponent(m[1]);
    if (!state.devices.some((d) => d.id === id)) return json(404, { message: "no such device" });
    return json(200, { token: access.issueInstallToken(id) });
  }
  return null;
}

// The browser's sign-in page: a one-time code for the app's challenge, the
// browser's secret as a cookie, and the hand-over to the app's callback,
// after which the tab has nothing left to do.
function connectPage(req, url) {
  const stateValue = url.searchParams.get("state");
  const challenge = url.searchParams.get("challenge");
  if (!stateValue || !challenge) {
    return { status: 400, contentType: "text/plain", body: "the connect page wants a state and a challenge\n" };
  }
  const signIn = access.beginSignIn(req, challenge);
  const head = `<!doctype html><meta charset="utf-8"><title>Tessal sign-in</title>\n` +
               `<p><em>Local stand-in cloud, not the Tessal service.</em></p>\n`;
  if (!signIn) {
    return { status: 403, contentType: "text/html; charset=utf-8",
             body: `${head}<h1>Not signed in</h1><p>This stand-in belongs to the person who signed in first, ` +
                   `from another browser. Nothing was done.</p>\n` };
  }
  const callback = new URL("tessal://auth/callback");
  callback.searchParams.set("code", signIn.code);
  callback.searchParams.set("state", stateValue);
  const link = callback.href.replace(/&/g, "&amp;").replace(/"/g, "&quot;");
  return {
    status: 200,
    contentType: "text/html; charset=utf-8",
    headers: { "Set-Cookie": signIn.setCookie, "Cache-Control": "no-store" },
    body: `${head}<h1>Signed in</h1>\n<p>The Tessal app has taken over. You can close this tab.</p>\n` +
          `<p>Nothing happened? <a id="return" href="${link}">Open Tessal</a></p>\n` +
          `<script>addEventListener("load", () => { location.href = document.getElementById("return").href; });</script>\n`,
  };
}

// Default answers of the desktop app's routes, under any path prefix. The
// REST routes want a bearer token; the WireGuard registration wants the
// install token of its device.
function appDefault(req, text) {
  const [path, query] = req.url.split("?");
  let body = {};
  try {
    body = text ? JSON.parse(text) : {};
  } catch (_) {}
  const token = bearer(req) || "";
  const route = (method, pattern) => req.method === method && path.match(new RegExp(`(?:^|/)${pattern}$`));
  let m;
  if (route("POST", "auth/desktop/exchange")) {
    return body.code && body.code_verifier ? json(200, session("exchanged")) : json(400, { error: "invalid code" });
  }
  if (route("POST", "auth/v1/token")) {
    if (query !== "grant_type=refresh_token" || !req.headers.apikey) return json(401, { msg: "no api key" });
    return body.refresh_token ? json(200, session("refreshed")) : json(400, { error: "invalid_grant" });
  }
  if ((m = route("POST", "wireguard/devices/([^/]+)/register"))) {
    if (token !== `install-${decodeURIComponent(m[1])}`) return json(401, { message: "bad install token" });
    return json(200, { ip: "10.137.0.2", serverPublicKey: "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=",
                       serverEndpoint: "wg.cloud.localhost", serverPort: 51820 });
  }
  if (!token) return json(401, { message: "no bearer token" });
  if (route("GET", "auth/profile")) return json(200, { uiMode: "simple" });
  if (route("GET", "ssh-keys/default/public")) {
    return json(200, { public_key: accountKey.openssh, name: "default" });
  }
  if (route("GET", "devices")) return json(200, state.devices);
  if (route("POST", "devices")) {
    if (state.devices.length >= DEVICES_KEPT) {
      return json(409, { message: `the account has ${DEVICES_KEPT} devices, the most the stand-in keeps` });
    }
    const device = { id: `device-${state.devices.length + 1}-${Date.now()}`, name: body.name, type: body.type };
    if (body.mac) device.mac = body.mac;
    return keepDevice(device, () => {
      state.devices.push(device);
      return json(201, { id: device.id, created: true });
    });
  }
  if (route("GET", "billing/usage")) {
    // The stand-in counts no traffic.
    return json(200, { plan: { included_traffic_gb: 100 }, usage: { traffic_gb_month: standIn ? 0 : 1.5 },
                       over_limit: { traffic: false } });
  }
  if (!(m = path.match(/(?:^|\/)devices\/([^/]+)(\/.*)?$/))) return null;
  const id = decodeURIComponent(m[1]);
  const device = state.devices.find((d) => d.id === id);
  const rest = m[2] || "";
  if (standInCloud && req.method === "GET") {
    if (!device) return json(404, { message: "no such device" });
    if (rest === "/v2/instances") return json(200, standInCloud.instancesOf(id));
    if (rest === "/v2/domains") return json(200, standInCloud.domainsOf(id));
    if (rest === "/traffic") return json(200, standInCloud.trafficOf(id));
  }
  if (req.method === "GET" && rest === "/v2/instances") {
    return json(200, [{ id: "row-1", instance_id: "blog-a1b2c", template_id: "blog", version: "1.0", desired_state: "installed",
                        observed_state: "installed", created_at: "2026-01-01T00:00:00Z", runtime_type: "container",
                        services_status: [{ service: "web", name: "web", state: "running", health: "healthy" }] }]);
  }
  if (req.method === "GET" && rest === "/v2/domains") {
    return json(200, [{ id: "dom-1", domain: "blog.cloud.localhost", bound_instance_id: "blog-a1b2c", bound_local_port: 8080 }]);
  }
  if (req.method === "GET" && rest === "/traffic") {
    return json(200, { device_id: id, total_rx: 1000, total_tx: 2000, period_start: "2026-01-01", period_end: "2026-02-01" });
  }
  if (!device) return json(404, { message: "no such device" });
  if (req.method === "POST" && rest === "/install-token") return json(200, { token: `install-${id}` });
  if (req.method === "PATCH" && rest === "/state") {
    return keepDevice({ ...device, state: body.state }, () => {
      device.state = body.state;
      return json(200, { ok: true });
    });
  }
  if (req.method === "PUT" && rest === "") {
    return keepDevice({ ...device, model: body.model }, () => {
      device.model = body.model;
      return json(200, { ok: true });
    });
  }
  if (req.method === "DELETE" && rest === "") {
    state.devices = state.devices.filter((d) => d.id !== id);
    if (standInCloud) standInCloud.forget(id);
    return json(204);
  }
  return null;
}

// keep()'s answer when the device, as it would be kept, is within its
// bound; 413 and nothing kept otherwise.
function keepDevice(device, keep) {
  const size = Buffer.byteLength(JSON.stringify(device));
  if (size > DEVICE_BYTES) {
    return json(413, { message: `a device is kept with at most ${DEVICE_BYTES} bytes of JSON text, this one has ${size}` });
  }
  return keep();
}

const tlsCert = option("--tls-cert");
const server = tlsCert
  ? https.createServer({ cert: fs.readFileSync(tlsCert), key: fs.readFileSync(option("--tls-key")) }, requestHandler)
  : http.createServer(requestHandler);
// A client that waits for "100 Continue" before a body too large is told
// no at once and sends nothing.
server.on("checkContinue", (req, res) => {
  if (Number(req.headers["content-length"] || 0) > BODY_LIMIT) return refuseLargeBody(req, res);
  res.writeContinue();
  requestHandler(req, res);
});

const io = new Server(server, {
  path: "/ws/devices",
  transports: ["websocket"],
  serveClient: false,
  maxHttpBufferSize: 128 * 1024 * 1024,
  pingInterval: Number(option("--ping-interval", "25000")),
  pingTimeout: Number(option("--ping-timeout", "20000")),
  destroyUpgrade: false,
  allowRequest: (req, callback) => callback(null, !state.refuse),
});

io.on("connection", (socket) => {
  const connection = {
    sid: socket.conn.id,
    query: socket.handshake.query,
    authorization: socket.handshake.headers.authorization || null,
    pongs: [],
    open: true,
    reason: null,
  };
  record(state.connections, connection);
  socket.conn.on("packet", (packet) => {
    if (packet.type === "pong") record(connection.pongs, packet.data === undefined ? "" : recordedOf(String(packet.data)));
  });
  socket.onAny((event, ...args) => record(state.events, { sid: connection.sid, event, ...summarise(args) }));
  if (standInCloud) standInCloud.onConnection(socket);
  socket.on("disconnect", (reason) => {
    connection.open = false;
    connection.reason = reason;
  });
});

// Bare websocket endpoint with scripted messages. It records each message's
// first RECORDED_BODY bytes.
const raw = new WebSocketServer({ noServer: true, maxPayload: 128 * 1024 * 1024 });
raw.on("connection", (ws, req) => {
  const connection = { path: req.url, authorization: req.headers.authorization || null, received: [] };
  record(state.raw, connection);
  ws.on("message", (data) => record(connection.received, recordedText(data)));
  for (const frame of state.rawScript) ws.send(frame);
});
// socket.io's own upgrade handling runs only for handshakes with an accepted
// token; the others get the 401 a real backend answers.
const socketIoUpgrade = server.listeners("upgrade");
server.removeAllListeners("upgrade");
server.on("upgrade", (req, socket, head) => {
  if (req.url.startsWith("/ws/devices/")) {
    if (state.refuseStatus) {
      socket.end(`HTTP/1.1 ${state.refuseStatus} ${http.STATUS_CODES[state.refuseStatus] || "Refused"}\r\n` +
                 "Connection: close\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // A link speaks for the device its token names as it opens, for its
    // whole life: the agent refreshes its token while its link opens.
    if (standIn) req.linkDevice = access.deviceOfLink(req);
    const refused = standIn ? !access.hostAllowed(req) || req.linkDevice === null : handshakeToken(req) === null;
    if (refused) {
      record(state.unauthorised, { query: req.url, authorization: req.headers.authorization || null });
      socket.end("HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    for (const listener of socketIoUpgrade) listener.call(server, req, socket, head);
    return;
  }
  if (req.url.startsWith("/raw/ws/devices/")) {
    if (standIn && !access.hostAllowed(req)) {
      socket.end("HTTP/1.1 421 Misdirected Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    raw.handleUpgrade(req, socket, head, (ws) => raw.emit("connection", ws, req));
    return;
  }
  socket.destroy();
});

server.on("connect", (req, client, head) => {
  record(state.proxied, { target: req.url, authorization: req.headers["proxy-authorization"] || null });
  if (state.proxyRefuse) {
    client.end("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    return;
  }
  const [host, port] = [req.url.slice(0, req.url.lastIndexOf(":")), Number(req.url.slice(req.url.lastIndexOf(":") + 1))];
  if (host !== "localhost" && !host.endsWith(".localhost") && host !== "127.0.0.1") {
    client.end("HTTP/1.1 403 Forbidden\r\n\r\n");
    return;
  }
  const upstream = net.connect(port, "127.0.0.1", () => {
    client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
    if (head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on("error", () => client.destroy());
  client.on("error", () => upstream.destroy());
});

function openSockets() {
  return [...io.of("/").sockets.values()];
}

const routes = {
  "GET /state": () => state,
  // The stand-in's view of each device: what the account lists for it.
  "GET /stand-in": () => state.devices.map((d) => standInCloud
    ? { id: d.id, instances: standInCloud.instancesOf(d.id), domains: standInCloud.domainsOf(d.id) } : { id: d.id }),
  "POST /reset": () => {
    Object.assign(state, { connections: [], events: [], rest: [], raw: [], proxied: [], unauthorised: [] });
    return {};
  },
  // {"device": id}, --stand-in only: the device's tokens are refused from
  // now on and its open links closed, so its agent dials again and is
  // answered 401; the account keeps the device.
  "POST /stand-in/revoke-device": (body) => {
    if (!standIn) throw new Error("only the stand-in keeps device tokens");
    access.revokeDevice(String(body.device));
    let closed = 0;
    for (const socket of openSockets()) {
      if (socket.request.linkDevice === String(body.device)) {
        socket.disconnect(true);
        closed += 1;
      }
    }
    return { closed };
  },
  // {"token": text}: a device token the websocket accepts from now on.
  "POST /accept-token": (body) => {
    acceptedTokens.add(String(body.token));
    revokedTokens.delete(String(body.token));
    return {};
  },
  // {"token": text}: a device token withdrawn, as from a device the
  // account no longer trusts: handshakes with it are answered 401, and so
  // are refreshes unless a reply is scripted; open links are left alone.
  "POST /revoke-token": (body) => {
    acceptedTokens.delete(String(body.token));
    revokedTokens.add(String(body.token));
    return {};
  },
  // {"on": bool}: refuse websocket upgrades at the HTTP level; with
  // "status": N, answer each with that status before its token is looked at.
  "POST /refuse": (body) => {
    state.refuse = !!body.on && !body.status;
    state.refuseStatus = body.on && body.status ? Number(body.status) : 0;
    return {};
  },
  // {"on": bool}: answer CONNECT with 407.
  "POST /proxy-refuse": (body) => {
    state.proxyRefuse = !!body.on;
    return {};
  },
  // {"frames": [text...]}: what the bare endpoint sends after accepting.
  "POST /raw-script": (body) => {
    state.rawScript = body.frames || [];
    return {};
  },
  // {"method", "path", "status", "body", "contentType", "headers", "hold"}
  "POST /rest-reply": (body) => {
    state.restReplies[`${body.method} ${body.path}`] = body;
    return {};
  },
  // {"method", "path", "replies": [reply...]}: appended to the route's queue.
  "POST /rest-queue": (body) => {
    const key = `${body.method} ${body.path}`;
    state.restQueues[key] = (state.restQueues[key] || []).concat(body.replies || []);
    return {};
  },
  // {"event", "args": [...]}: a socket.io event to every connection.
  "POST /emit": (body) => {
    io.emit(body.event, ...(body.args || []));
    return { sent: openSockets().length };
  },
  // {"event", "size"}: an event whose one argument is a text of that size.
  "POST /emit-large": (body) => {
    io.emit(body.event, "a".repeat(body.size));
    return { sent: openSockets().length };
  },
  // {"frame": text}: one websocket message, as is, to every connection.
  "POST /frame": (body) => {
    const sockets = openSockets();
    for (const s of sockets) s.conn.transport.socket.send(body.frame);
    return { sent: sockets.length };
  },
  // Drops every connection's TCP socket without a closing handshake.
  "POST /kill": () => {
    const sockets = openSockets();
    for (const s of sockets) s.conn.transport.socket.terminate();
    return { killed: sockets.length };
  },
};

const control = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const route = routes[`${req.method} ${req.url}`];
    if (!route) {
      res.writeHead(404);
      res.end();
      return;
    }
    try {
      const text = Buffer.concat(chunks).toString("utf8");
      const out = route(text ? JSON.parse(text) : {});
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(out));
    } catch (err) {
      res.writeHead(500, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: String(err) }));
    }
  });
});

try {
  fs.unlinkSync(controlPath);
} catch (_) {}
control.listen(controlPath, () => {
  server.listen(listenPort, "127.0.0.1", () => {
    console.error(`fake-cloud listening port=${server.address().port}`);
    if (standIn && process.argv.includes("--tunnel-peer")) {
      startTunnelPeer().then((peer) => {
        tunnelPeer = peer.off ? null : peer;
        console.error(peer.off ? `stand-in tunnel off: ${peer.off}` : `stand-in tunnel port=${peer.port}`);
      });
    }
    const edgePorts = option("--edge-ports");
    if (!standIn || !edgePorts) return;
    const edgeTarget = option("--edge-target", "127.0.0.1");
    startEdge(edgePorts.split(",").map(Number), edgeTarget, (bound) => {
      if (bound.every(Number.isInteger)) {
        console.error(`stand-in edge http=${bound[0]} https=${bound[1]}`);
        return;
      }
      edgeOff = { why: bound.filter((b) => !Number.isInteger(b)).join("; "), target: edgeTarget };
      console.error(`stand-in edge off: ${edgeOff.why}`);
    });
  });
});

for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => process.exit(0));
