// The one place where the store's SQL, written in SQLite's dialect, becomes
// PostgreSQL's. The callers keep to a small shared subset; what differs is
// rewritten here:
//   ?  and ?N parameters             -> $N
//   a = b COLLATE NOCASE             -> nocase(a) = nocase(b)
//   ORDER BY c COLLATE NOCASE        -> ORDER BY nocase(c)
//   MIN(a, b) / MAX(a, b) of values  -> LEAST(a, b) / GREATEST(a, b)
// nocase() is a function of the PostgreSQL layout (schema.cpp) that lowers
// ASCII letters only, as SQLite's NOCASE does; names are stored with the "C"
// collation, so its order is SQLite's byte order. The types of the layout
// (identity keys, bytea, double precision) are in each engine's own DDL.
// Pure functions, usable from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The PostgreSQL text of sql; *parameter_count receives the number of $N
// parameters (the highest N).
std::string PostgresSql(const std::string& sql, int* parameter_count);

// An array literal of PostgreSQL ('{"a","b",NULL}') holding the elements'
// text forms, each quoted and escaped; a missing element is NULL. Bound as
// text and cast (?::bigint[]), it passes many values in one parameter.
std::string PostgresArrayLiteral(const std::vector<std::optional<std::string>>& elements);
// The text form of bytes that bytea's input reads back byte for byte.
std::string PostgresByteaText(const std::string& bytes);
// The text form of a double that float8's input reads back exactly.
std::string PostgresDoubleText(double value);
