CREATE TABLE IF NOT EXISTS audit_log_index (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  op TEXT NOT NULL,
  actor TEXT NOT NULL,
  target TEXT,
  result TEXT NOT NULL DEFAULT 'ok',
  params_hash TEXT NOT NULL,
  params_summary TEXT,
  error_message TEXT
);

CREATE INDEX IF NOT EXISTS idx_audit_log_ts ON audit_log_index (ts);
CREATE INDEX IF NOT EXISTS idx_audit_log_op ON audit_log_index (op);

CREATE TABLE IF NOT EXISTS system_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);

INSERT OR IGNORE INTO system_settings (key, value, updated_at)
VALUES ('power_mode', 'false', strftime('%s','now')),
       ('security_mode', 'v1', strftime('%s','now'));
