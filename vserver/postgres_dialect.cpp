/*
 * Turns SQL text written for SQLite into PostgreSQL text in two passes. The first numbers the
 * parameters and counts them; the second runs a list of regular expressions over the numbered
 * text, and only when a plain search finds a word they could match. The remaining functions write
 * values in the text forms PostgreSQL reads: arrays, bytes and doubles. The only state kept is the
 * rewrite list, built at its first use and constant afterwards.
 */
#include "vserver/postgres_dialect.h"

#include <cctype>
#include <cstdio>
#include <regex>
#include <vector>

namespace {

// ? and ?N become $N (a bare ? takes the highest number so far plus one, as
// in SQLite); string literals are left alone.
std::string NumberParameters(const std::string& sql, int* parameter_count) {
  std::string out;
  out.reserve(sql.size() + 8);
  int highest = 0;
  bool in_literal = false;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    // A doubled quote inside a literal flips the flag twice, so in 'it''s ?' the question mark
    // still counts as text.
    if (c == '\'') in_literal = !in_literal;
    if (c != '?' || in_literal) {
      out += c;
      continue;
    }
    size_t digits = i + 1;
    while (digits < sql.size() && std::isdigit(static_cast<unsigned char>(sql[digits]))) ++digits;
    // In "?2 ... ?1 ... ?" the highest number is 2 when the bare mark comes, so it becomes $3.
    int number = digits > i + 1 ? std::stoi(sql.substr(i + 1, digits - i - 1)) : highest + 1;
    if (number > highest) highest = number;
    out += '$' + std::to_string(number);
    // The loop's own increment then steps past the last digit; for a bare ? this leaves i where it
    // was.
    i = digits - 1;
  }
  *parameter_count = highest;
  return out;
}

struct Rewrite {
  std::regex pattern;
  const char* replacement;
};

const std::vector<Rewrite>& Rewrites() {
  static const std::vector<Rewrite> rewrites = [] {
    // The dollar sign belongs to the class because parameters are already numbered here: both
    // f.name and $2 must match as operands.
    const std::string operand = R"(([\w.$]+))";
    std::vector<Rewrite> list;
    list.push_back({std::regex(operand + R"(\s*=\s*)" + operand + R"(\s+COLLATE\s+NOCASE\b)"),
                    "nocase($1) = nocase($2)"});
    // The ordering may start with other columns: ORDER BY deleted, name COLLATE NOCASE.
    list.push_back({std::regex(R"((ORDER BY\s+(?:[\w.$]+\s*,\s*)*))" + operand + R"(\s+COLLATE\s+NOCASE\b)"),
                    "$1nocase($2)"});
    // The comma tells the two uses apart: MIN(id) stays an aggregate, while MIN(expires, $1)
    // becomes LEAST(expires, $1). The first argument may hold no parentheses.
    list.push_back({std::regex(R"(\bMIN\(([^(),]+),)"), "LEAST($1,"});
    list.push_back({std::regex(R"(\bMAX\(([^(),]+),)"), "GREATEST($1,"});
    return list;
  }();
  return rewrites;
}

}  // namespace

std::string PostgresSql(const std::string& sql, int* parameter_count) {
  std::string text = NumberParameters(sql, parameter_count);
  if (text.find("COLLATE") == std::string::npos && text.find("MIN(") == std::string::npos &&
      text.find("MAX(") == std::string::npos) {
    return text;
  }
  for (const Rewrite& rewrite : Rewrites()) text = std::regex_replace(text, rewrite.pattern, rewrite.replacement);
  return text;
}

std::string PostgresArrayLiteral(const std::vector<std::optional<std::string>>& elements) {
  std::string out = "{";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ',';
    if (!elements[i]) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (char c : *elements[i]) {
      // Quotes and backslashes are the two characters with a meaning inside a quoted element.
      // Since each present element is quoted, the text NULL stays distinct from a missing element.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::string PostgresByteaText(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  // The byte must be unsigned: a negative char would index before the start of kHex. 0x7f gives 7
  // and then f.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string PostgresDoubleText(double value) {
  char text[32];
  // Seventeen significant digits tell any two doubles apart; the longest such text has 24
  // characters, so it fits the buffer.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}
