/*
 * Splits the text into tokens and walks them once from left to right, copying names and literals
 * into the Statement; the first token out of place ends the parse with false. The Statement may
 * then be partly filled, so it counts only when parse() returns true. The number of columns is not
 * compared with the number of values: (a, b) VALUES (1) parses with two columns and one value.
 */
#include "commands/InsertParser.h"

#include <strings.h>

#include "commands/SqlLexer.h"

namespace telod {

namespace {

using Token = SqlLexer::Token;
using Kind = SqlLexer::Kind;

// Quoted identifiers never match: "VALUES" in quotes is a name, not the keyword.
bool isKeyword(const Token& token, const char* word) {
  return token.kind == Kind::Identifier && ::strcasecmp(token.text.c_str(), word) == 0;
}

bool isPunct(const Token& token, char c) {
  return token.kind == Kind::Punct && token.text.size() == 1 && token.text[0] == c;
}

bool isName(const Token& token) {
  return (token.kind == Kind::Identifier || token.kind == Kind::QuotedIdentifier) &&
         !token.text.empty();
}

}  // namespace

bool InsertParser::parse(const std::string& text, Statement& statement) {
  statement = Statement();
  std::vector<Token> tokens;
  if (!SqlLexer::split(text, tokens)) return false;
  size_t at = 0;
  // The lexer always ends the list with an End token, and every step below
  // stops at it, so `at` never passes the end.
  auto next = [&]() -> const Token& { return tokens[at < tokens.size() - 1 ? at++ : at]; };

  if (!isKeyword(next(), "INSERT") || !isKeyword(next(), "INTO")) return false;
  const Token& table = next();
  if (!isName(table)) return false;
  statement.table = table.text;

  const Token* token = &next();
  if (isPunct(*token, '(')) {
    for (;;) {
      // A name is required after the parenthesis and after each comma, so () and (a,) are refused.
      const Token& column = next();
      if (!isName(column)) return false;
      statement.columns.push_back(column.text);
      const Token& separator = next();
      if (isPunct(separator, ')')) break;
      if (!isPunct(separator, ',')) return false;
    }
    token = &next();
  }
  if (!isKeyword(*token, "VALUES") || !isPunct(next(), '(')) return false;
  for (;;) {
    const Token& literal = next();
    SqlValue value;
    if (literal.kind == Kind::String) {
      value.kind = SqlValue::Kind::String;
      value.text = literal.text;
    } else if (literal.kind == Kind::Number) {
      value.kind = SqlValue::Kind::Number;
      value.text = literal.text;
    } else if (isKeyword(literal, "NULL")) {
      value.kind = SqlValue::Kind::Null;
    } else {
      return false;
    }
    statement.values.push_back(std::move(value));
    const Token& separator = next();
    if (isPunct(separator, ')')) break;
    if (!isPunct(separator, ',')) return false;
  }
  // At most one semicolon is taken; a second one, or another statement after it, is not End and
  // fails.
  const Token* last = &next();
  if (isPunct(*last, ';')) last = &next();
  return last->kind == Kind::End;
}

}  // namespace telod
