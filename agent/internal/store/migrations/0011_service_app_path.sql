ALTER TABLE instance_services ADD COLUMN app_path TEXT;
