-- Whose sign-in an 'oauth2' account uses ('microsoft', 'google'; empty: not chosen yet). Kept
-- with the account rather than only with its tokens, so that an account whose grant was revoked
-- (its tokens dropped) still knows where to sign in anew.
ALTER TABLE accounts ADD COLUMN oauth_provider TEXT NOT NULL DEFAULT '';
