-- How far the start-up index preparation has come: every message with an id up to `through_id`
-- has been given its attachment rows and its index row, as far as its bytes allow, so a start
-- reads only the messages above it instead of testing every message of a large archive.
-- Message ids only grow, so a message stored later, even one whose index row failed, lies above
-- the mark. Emptying or re-creating the index removes the row. No row: nothing prepared yet.
CREATE TABLE search_index_prepared (
    id         INTEGER PRIMARY KEY CHECK (id = 1),
    through_id INTEGER NOT NULL
);
