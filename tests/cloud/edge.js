// The service's edge as the stand-in plays it on this machine: the user's
// domains under ".localhost" lead to 127.0.0.1, where the edge takes their
// HTTP and HTTPS connections and relays them, byte for byte, to the ports
// the device's proxy publishes here (8080 and 8443, as the app sets them, on
// the address the proxy publishes them on: the agent's host gateway).
"use strict";

const net = require("net");

// The proxy's published HTTP and HTTPS ports, where the edge relays to.
const proxyPorts = [8080, 8443];

// listen: [http port, https port] (0: one of the system's choosing); target:
// the proxy's address. Calls ready([http, https]) with the ports bound, or a
// port's error text.
function startEdge(listen, target, ready) {
  const bound = [];
  listen.forEach((port, i) => {
    const server = net.createServer((client) => {
      const upstream = net.connect(proxyPorts[i], target);
      client.pipe(upstream);
      upstream.pipe(client);
      client.on("error", () => upstream.destroy());
      upstream.on("error", () => client.destroy());
    });
    server.on("error", (err) => {
      bound[i] = `${port}: ${err.message}`;
      if (bound.filter((b) => b !== undefined).length === listen.length) ready(bound);
    });
    server.listen(port, "127.0.0.1", () => {
      bound[i] = server.address().port;
      if (bound.filter((b) => b !== undefined).length === listen.length) ready(bound);
    });
  });
}

module.exports = { proxyPorts, startEdge };
