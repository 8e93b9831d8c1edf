-- A NOT NULL cannot be relaxed in place: rebuild the table.
PRAGMA defer_foreign_keys = ON;

CREATE TABLE ingress_bindings_new (
  domain TEXT PRIMARY KEY REFERENCES domains(domain) ON DELETE CASCADE,
  instance_id TEXT REFERENCES instances(id) ON DELETE CASCADE,
  service_name TEXT,
  local_port INTEGER NOT NULL DEFAULT 0,
  mode TEXT NOT NULL DEFAULT 'root' CHECK(mode IN ('root','path')),
  path_prefix TEXT
);

INSERT INTO ingress_bindings_new (domain, instance_id, service_name, local_port, mode, path_prefix)
SELECT domain, instance_id, service_name, 0, mode, path_prefix FROM ingress_bindings;

DROP TABLE ingress_bindings;

ALTER TABLE ingress_bindings_new RENAME TO ingress_bindings;
