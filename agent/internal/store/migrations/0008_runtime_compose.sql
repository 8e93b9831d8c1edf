-- Widen the runtime CHECK in place; SQLite cannot alter a constraint.
-- Connections that parsed the schema before this edit do not see it.
PRAGMA writable_schema = ON;

UPDATE sqlite_master
SET sql = replace(sql, 'CHECK(runtime IN (''container'',''system''))',
                       'CHECK(runtime IN (''container'',''system'',''compose''))')
WHERE type = 'table' AND name = 'instances';

UPDATE sqlite_master SET sql = sql WHERE name IS NULL AND type IS NULL;

PRAGMA writable_schema = OFF;
