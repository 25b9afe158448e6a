#pragma once

#include <string_view>

namespace routing {

// Kept byte for byte: the migration ledger stores a digest of this text, and any change makes
// existing databases refuse to open.
inline constexpr std::string_view create_rules_table_v1 =
    "CREATE TABLE rules (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    name TEXT NOT NULL,\n"
    "    type TEXT NOT NULL CHECK (type IN ('file', 'link')),\n"
    "    matchers TEXT NOT NULL CHECK (json_valid(matchers)), -- Ensures valid JSON\n"
    "    application TEXT NOT NULL,\n"
    "    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    active BOOLEAN NOT NULL DEFAULT 1\n"
    ");\n"
    "\n"
    "-- Create an index for faster lookups on type\n"
    "CREATE INDEX idx_rules_type ON rules(type);\n"
    "\n"
    "-- Trigger to update the updated_at timestamp\n"
    "CREATE TRIGGER update_rules_timestamp\n"
    "AFTER UPDATE ON rules\n"
    "BEGIN\n"
    "    UPDATE rules \n"
    "    SET updated_at = CURRENT_TIMESTAMP\n"
    "    WHERE id = NEW.id;\n"
    "END;";

// The user's order of the rules. Existing rows take the order of their ids, so the oldest rule
// still wins until the user reorders. The timestamp trigger is narrowed to the rule's own
// columns, so neither this numbering nor a later reorder counts as editing a rule.
inline constexpr std::string_view add_rule_position_v2 =
    "DROP TRIGGER update_rules_timestamp;\n"
    "\n"
    "ALTER TABLE rules ADD COLUMN position INTEGER;\n"
    "UPDATE rules SET position = id;\n"
    "CREATE INDEX idx_rules_position ON rules(position);\n"
    "\n"
    "CREATE TRIGGER update_rules_timestamp\n"
    "AFTER UPDATE OF name, type, matchers, application, active ON rules\n"
    "BEGIN\n"
    "    UPDATE rules\n"
    "    SET updated_at = CURRENT_TIMESTAMP\n"
    "    WHERE id = NEW.id;\n"
    "END;";

// The user's rewrites of a link (routing/rewrite.h): an ICU pattern and its replacement, in the
// user's order, each switchable. A table of their own: a rewrite has no application and no matchers.
inline constexpr std::string_view add_rewrites_v3 =
    "CREATE TABLE rewrites (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    name TEXT NOT NULL,\n"
    "    pattern TEXT NOT NULL,\n"
    "    replacement TEXT NOT NULL,\n"
    "    active BOOLEAN NOT NULL DEFAULT 1,\n"
    "    position INTEGER,\n"
    "    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX idx_rewrites_position ON rewrites(position);\n"
    "\n"
    "CREATE TRIGGER update_rewrites_timestamp\n"
    "AFTER UPDATE OF name, pattern, replacement, active ON rewrites\n"
    "BEGIN\n"
    "    UPDATE rewrites\n"
    "    SET updated_at = CURRENT_TIMESTAMP\n"
    "    WHERE id = NEW.id;\n"
    "END;";

// Conditions on where a link came from and the keys held (JSON, see routing/conditions.h; NULL
// for none), and how the matchers combine. Rows written before, or by a client that leaves the
// columns out, have no conditions and "any": a rule matches when one of its matchers does, as
// every rule always did. Editing either column counts as editing the rule.
inline constexpr std::string_view add_rule_conditions_v4 =
    "ALTER TABLE rules ADD COLUMN conditions TEXT\n"
    "    CHECK (conditions IS NULL OR json_valid(conditions));\n"
    "ALTER TABLE rules ADD COLUMN combination TEXT NOT NULL DEFAULT 'any'\n"
    "    CHECK (combination IN ('any', 'all'));\n"
    "\n"
    "DROP TRIGGER update_rules_timestamp;\n"
    "\n"
    "CREATE TRIGGER update_rules_timestamp\n"
    "AFTER UPDATE OF name, type, matchers, application, active, conditions, combination ON rules\n"
    "BEGIN\n"
    "    UPDATE rules\n"
    "    SET updated_at = CURRENT_TIMESTAMP\n"
    "    WHERE id = NEW.id;\n"
    "END;";

} // namespace routing
