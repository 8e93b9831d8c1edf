CREATE TABLE IF NOT EXISTS signed_mutation_nonces (
  nonce TEXT PRIMARY KEY,
  seen_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_signed_mutation_nonces_seen_at ON signed_mutation_nonces (seen_at);
