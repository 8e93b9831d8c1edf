// Who the stand-in cloud acts for. It has one account and no passwords, so
// the account belongs to the first person whose sign-in through the connect
// page the app completed; after that:
//   - its pages (the dashboard, the key page, "Install an app" and its
//     actions) need that person's browser secret, an HttpOnly, SameSite=Strict
//     cookie the connect page set and the app's code exchange (with the PKCE
//     verifier of the app that opened the page) made valid; a POST also needs
//     the page's own Origin;
//   - a one-time code is exchanged only for the browser that loaded the page
//     it was issued on: once the account is taken, a code another browser
//     got before then is worth nothing;
//   - the app's API calls need an access token that exchange (or its
//     refresh) handed out;
//   - a device's link needs that device's own token, got once for an
//     install token the signed-in app fetched for it.
// Every request must name the stand-in by its loopback address (Host
// 127.0.0.1:<port> or localhost:<port>): a page of any other name reaching
// this port (DNS rebinding) is refused.
"use strict";

const crypto = require("crypto");

const COOKIE = "tessal_stand_in";

function secret() {
  return crypto.randomBytes(24).toString("base64url");
}

function cookieOf(req) {
  for (const item of (req.headers.cookie || "").split(";")) {
    const [name, ...value] = item.trim().split("=");
    if (name === COOKIE) return value.join("=");
  }
  return null;
}

function bearerOf(req) {
  const header = req.headers.authorization || "";
  return header.startsWith("Bearer ") ? header.slice("Bearer ".length) : null;
}

// port(): the port the stand-in listens on.
function createAccess({ port }) {
  const browsers = new Map(); // cookie -> signed in (the app exchanged its code)
  const codes = new Map(); // one-time code -> { challenge, cookie }
  // The cookie of the browser whose sign-in took the account, once one did.
  let owner = null;
  const accessTokens = new Set();
  const refreshTokens = new Set();
  const installTokens = new Map(); // token -> device id
  const deviceTokens = new Map(); // token -> device id

  function hostAllowed(req) {
    return [`127.0.0.1:${port()}`, `localhost:${port()}`].includes(req.headers.host);
  }

  function signedInBrowser(req) {
    const cookie = cookieOf(req);
    return cookie !== null && browsers.get(cookie) === true;
  }

  // A POST from the stand-in's own page: same origin, as the browser names it.
  function ownOrigin(req) {
    return req.headers.origin === `http://${req.headers.host}`;
  }

  // The connect page's sign-in for an app's challenge: the callback's
  // one-time code and the cookie to set, or null once the account is
  // another browser's.
  function beginSignIn(req, challenge) {
    let cookie = cookieOf(req);
    if (owner !== null && !signedInBrowser(req)) return null;
    if (cookie === null || !browsers.has(cookie)) {
      cookie = secret();
      browsers.set(cookie, false);
    }
    const code = secret();
    codes.set(code, { challenge, cookie });
    return {
      code,
      // Kept over a restart of the browser for a day; it means nothing to
      // another run of the stand-in.
      setCookie: `${COOKIE}=${cookie}; HttpOnly; SameSite=Strict; Path=/; Max-Age=86400`,
    };
  }

  function session() {
    const tokens = { access_token: secret(), refresh_token: secret(), expires_in: 3600,
                     user: { id: "user-1", email: "user@stand-in.localhost" } };
    accessTokens.add(tokens.access_token);
    refreshTokens.add(tokens.refresh_token);
    return tokens;
  }

  // The app's exchange: the code once, with the verifier of its challenge,
  // and only while its browser may still take (or holds) the account.
  function exchange(code, verifier) {
    const pending = typeof code === "string" ? codes.get(code) : undefined;
    if (!pending || typeof verifier !== "string") return null;
    if (owner !== null && pending.cookie !== owner) {
      codes.delete(code);
      return null;
    }
    const challenge = crypto.createHash("sha256").update(verifier).digest("base64url");
    if (challenge !== pending.challenge) return null;
    codes.delete(code);
    browsers.set(pending.cookie, true);
    owner = pending.cookie;
    return session();
  }

  function refresh(refreshToken) {
    if (!refreshTokens.delete(refreshToken)) return null;
    return session();
  }

  function apiAllowed(req) {
    return accessTokens.has(bearerOf(req));
  }

  function issueInstallToken(deviceId) {
    const token = `install-${secret()}`;
    installTokens.set(token, deviceId);
    return token;
  }

  function installTokenOf(req, deviceId) {
    return installTokens.get(bearerOf(req)) === deviceId;
  }

  // The agent's exchange of its install token for the device token: once,
  // so a token read from a device's configuration later is spent.
  function issueDeviceToken(deviceId, installToken) {
    if (installTokens.get(installToken) !== deviceId) return null;
    installTokens.delete(installToken);
    const token = `device-${secret()}`;
    deviceTokens.set(token, deviceId);
    return token;
  }

  function refreshDeviceToken(req) {
    const old = bearerOf(req);
    const deviceId = deviceTokens.get(old);
    if (deviceId === undefined) return null;
    deviceTokens.delete(old);
    const token = `device-${secret()}`;
    deviceTokens.set(token, deviceId);
    return token;
  }

  // A cloud that no longer accepts a device's tokens (the device itself
  // stays in the account): its device and install tokens are worth nothing.
  function revokeDevice(deviceId) {
    for (const tokens of [deviceTokens, installTokens]) {
      for (const [token, id] of tokens) if (id === deviceId) tokens.delete(token);
    }
  }

  // The device whose token a link's handshake carries (as the query's
  // "token" and as the bearer), or null.
  function deviceOfLink(req) {
    const token = new URL(req.url, "http://stand-in").searchParams.get("token");
    if (token === null || token !== bearerOf(req)) return null;
    return deviceTokens.get(token) ?? installTokens.get(token) ?? null;
  }

  return { hostAllowed, signedInBrowser, ownOrigin, beginSignIn, exchange, refresh, apiAllowed, issueInstallToken,
           installTokenOf, issueDeviceToken, refreshDeviceToken, revokeDevice, deviceOfLink };
}

module.exports = { createAccess };
