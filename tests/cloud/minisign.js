// A minisign key pair made in memory and detached signatures in minisign's
// prehashed form ("ED": Ed25519 over the BLAKE2b-512 digest of the file),
// as a template registry signs its manifests.
"use strict";

const crypto = require("crypto");

function createMinisignKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  const raw = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const keyId = crypto.randomBytes(8);
  const id = Buffer.from(keyId).reverse().toString("hex").toUpperCase();
  return {
    // The text of a ".pub" file.
    publicText: `untrusted comment: minisign public key ${id}\n` +
                Buffer.concat([Buffer.from("Ed"), keyId, raw]).toString("base64") + "\n",
    // The text of a ".minisig" file for `content` (a Buffer or a text).
    sign(content, trustedComment) {
      const digest = crypto.createHash("blake2b512").update(content).digest();
      const signature = crypto.sign(null, digest, privateKey);
      const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(trustedComment, "utf8")]), privateKey);
      return "untrusted comment: signature from the stand-in's registry key\n" +
             Buffer.concat([Buffer.from("ED"), keyId, signature]).toString("base64") + "\n" +
             `trusted comment: ${trustedComment}\n` + global.toString("base64") + "\n";
    },
  };
}

module.exports = { createMinisignKey };
