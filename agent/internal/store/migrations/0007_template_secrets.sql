CREATE TABLE IF NOT EXISTS template_secrets (
  instance_id TEXT NOT NULL,
  secret_key TEXT NOT NULL,
  secret_val TEXT NOT NULL,
  charset TEXT NOT NULL DEFAULT 'alphanumeric',
  length INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (instance_id, secret_key)
);
