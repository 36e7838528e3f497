-- How the connection to an account's IMAP server is secured: "SSL/TLS" (TLS from the first byte)
-- or "STARTTLS"; and the SHA-256 fingerprint of the one server certificate the user chose to
-- trust because no known authority vouches for it (empty: the trust store decides).
ALTER TABLE accounts ADD COLUMN imap_security TEXT NOT NULL DEFAULT 'SSL/TLS';
ALTER TABLE accounts ADD COLUMN imap_cert_sha256 TEXT NOT NULL DEFAULT '';
