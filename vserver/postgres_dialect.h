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

#include <string>

// The PostgreSQL text of sql; *parameter_count receives the number of $N
// parameters (the highest N).
std::string PostgresSql(const std::string& sql, int* parameter_count);
