ALTER TABLE domains ADD COLUMN cert_issuer TEXT;
