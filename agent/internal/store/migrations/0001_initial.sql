PRAGMA foreign_keys = ON;
PRAGMA journal_mode = WAL;

CREATE TABLE IF NOT EXISTS instances (
  id TEXT PRIMARY KEY,
  template_id TEXT NOT NULL,
  runtime TEXT NOT NULL CHECK(runtime IN ('container','system')),
  version TEXT,
  desired_state TEXT NOT NULL CHECK(desired_state IN ('installed','stopped','removed')),
  config_json TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS instance_services (
  instance_id TEXT NOT NULL REFERENCES instances(id) ON DELETE CASCADE,
  service_name TEXT NOT NULL,
  target_type TEXT NOT NULL CHECK(target_type IN ('host_port','docker_dns','unix_socket')),
  target TEXT NOT NULL,
  PRIMARY KEY (instance_id, service_name)
);

CREATE TABLE IF NOT EXISTS domains (
  domain TEXT PRIMARY KEY,
  status TEXT NOT NULL CHECK(status IN ('pending','claiming','ready','error')),
  cert_state TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS ingress_bindings (
  domain TEXT PRIMARY KEY REFERENCES domains(domain) ON DELETE CASCADE,
  instance_id TEXT NOT NULL REFERENCES instances(id) ON DELETE CASCADE,
  service_name TEXT NOT NULL,
  mode TEXT NOT NULL DEFAULT 'root' CHECK(mode IN ('root','path')),
  path_prefix TEXT
);

CREATE TABLE IF NOT EXISTS exclusivity_locks (
  group_name TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL REFERENCES instances(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS instance_secrets (
  instance_id TEXT PRIMARY KEY REFERENCES instances(id) ON DELETE CASCADE,
  secret TEXT NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS agent_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

INSERT OR IGNORE INTO agent_meta (key, value) VALUES ('schema_version', '1');
