// The stand-in's tunnel server: a WireGuard peer (wireguard-go on an
// interface of its own, configured with wg) that answers the device's
// handshakes on 127.0.0.1, so the app's "tessal network" row reads
// "Connected" on the road as it does against the service. It needs root,
// /dev/net/tun, wireguard-go, wg and ip; without them it says why, and the
// app's row waits for the tunnel server and then says it gets no answer.
//
// The interface gets no address and no route: nothing else of this
// machine's network changes, and no packet goes through it beyond the
// handshakes and keepalives on loopback. wireguard-go ends with the stand-in.

"use strict";

const { spawn, spawnSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");

const INTERFACE = "tsl-standin0";
const UAPI_SOCKET = `/var/run/wireguard/${INTERFACE}.sock`;
const WG_KEY = /^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$/;  // base64 of 32 bytes

function run(argv, input) {
  const done = spawnSync(argv[0], argv.slice(1), { input, encoding: "utf8" });
  if (done.error) throw new Error(`${argv[0]}: ${done.error.message}`);
  if (done.status !== 0) throw new Error(`${argv.join(" ")}: ${(done.stderr || "").trim()}`);
  return done.stdout.trim();
}

function hasTool(name) {
  return spawnSync("sh", ["-c", 'command -v "$0"', name]).status === 0;
}

// Why no peer can run here, or null.
function unavailable() {
  if (typeof process.getuid === "function" && process.getuid() !== 0) {
    return "it needs root (wireguard-go makes a network interface)";
  }
  if (!fs.existsSync("/dev/net/tun")) return "this machine has no /dev/net/tun";
  for (const tool of ["wireguard-go", "wg", "ip"]) if (!hasTool(tool)) return `${tool} is not installed`;
  return null;
}

// Waits for `ready` (polled every 50 ms) while the child runs, at most 10 s.
async function waitFor(ready, child) {
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null || child.signalCode !== null) return false;
    if (ready()) return true;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return false;
}

// Resolves to { publicKey, port, addPeer(publicKeyBase64, address), stop() },
// or to { off: "<why>" }.
async function startTunnelPeer() {
  const why = unavailable();
  if (why) return { off: why };
  let stderr = "";
  const child = spawn("wireguard-go", ["-f", INTERFACE], { stdio: ["ignore", "ignore", "pipe"] });
  child.stderr.on("data", (chunk) => (stderr += chunk));
  child.on("error", (err) => (stderr += String(err)));
  const stop = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  };
  process.on("exit", stop);
  try {
    if (!(await waitFor(() => fs.existsSync(UAPI_SOCKET), child))) {
      throw new Error(`wireguard-go did not come up: ${stderr.trim() || "no socket"}`);
    }
    const privateKey = run(["wg", "genkey"]);
    const publicKey = run(["wg", "pubkey"], `${privateKey}\n`);
    // wg reads the key from a file (a pipe from node is a socket it cannot open).
    const keyDir = fs.mkdtempSync(path.join(os.tmpdir(), "tessal-tunnel-peer-"));
    try {
      fs.writeFileSync(path.join(keyDir, "key"), `${privateKey}\n`, { mode: 0o600 });
      run(["wg", "set", INTERFACE, "private-key", path.join(keyDir, "key")]);
    } finally {
      fs.rmSync(keyDir, { recursive: true, force: true });
    }
    // wireguard-go takes its UDP port once the interface is up.
    run(["ip", "link", "set", "dev", INTERFACE, "up"]);
    let port = 0;
    const listening = await waitFor(() => {
      port = Number(run(["wg", "show", INTERFACE, "listen-port"]));
      return port > 0;
    }, child);
    if (!listening) throw new Error("wireguard-go took no UDP port");
    return {
      publicKey,
      port,
      // A device's key from its registration: only a well-formed key
      // reaches wg (as one argument, no shell).
      addPeer(devicePublicKey, address) {
        if (!WG_KEY.test(devicePublicKey || "") || !/^10\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(address)) return false;
        run(["wg", "set", INTERFACE, "peer", devicePublicKey, "allowed-ips", `${address}/32`]);
        return true;
      },
      stop,
    };
  } catch (err) {
    stop();
    return { off: err.message };
  }
}

module.exports = { startTunnelPeer, TUNNEL_PEER_INTERFACE: INTERFACE };
