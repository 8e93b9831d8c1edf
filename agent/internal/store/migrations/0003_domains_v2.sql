ALTER TABLE domains ADD COLUMN desired_status TEXT;
ALTER TABLE domains ADD COLUMN observed_status TEXT;
ALTER TABLE domains ADD COLUMN cert_not_after INTEGER;
ALTER TABLE domains ADD COLUMN last_error TEXT;

UPDATE domains
SET desired_status = COALESCE(desired_status, status),
    observed_status = COALESCE(observed_status, status);

UPDATE agent_meta SET value = '3' WHERE key = 'schema_version';
