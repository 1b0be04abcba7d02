/*
 * Reads column = literal terms joined by AND into a flat list by recursive descent: conjunction()
 * and term() call each other for parentheses and append to the same terms. Since AND is the sole
 * connective, nesting does not change the meaning and is not recorded. Terms read before an error
 * stay in the list, so it counts only when parse() returns true.
 */
#include "commands/PredicateParser.h"

#include <strings.h>

#include "commands/SqlLexer.h"

namespace telod {

namespace {

using Token = SqlLexer::Token;
using Kind = SqlLexer::Kind;

// Parentheses nest only as deep as this; deeper text is refused rather than
// followed by recursion without bound.
constexpr int kMaxDepth = 32;

class Reader {
 public:
  explicit Reader(const std::vector<Token>& tokens) : tokens_(tokens) {}

  const Token& peek() const { return tokens_[at_]; }
  void advance() {
    // Stops on the last token, so peek() stays in range for a list that is not empty.
    if (at_ + 1 < tokens_.size()) ++at_;
  }

  static bool isKeyword(const Token& token, const char* word) {
    return token.kind == Kind::Identifier && ::strcasecmp(token.text.c_str(), word) == 0;
  }
  static bool isPunct(const Token& token, char c) {
    return token.kind == Kind::Punct && token.text[0] == c;
  }

  // conjunction := term { AND term }
  bool conjunction(PredicateParser::Terms& terms, int depth) {
    if (!term(terms, depth)) return false;
    while (isKeyword(peek(), "AND")) {
      advance();
      if (!term(terms, depth)) return false;
    }
    return true;
  }

  // term := ( conjunction ) | column = literal
  bool term(PredicateParser::Terms& terms, int depth) {
    if (isPunct(peek(), '(')) {
      // parse() starts at depth 0, so 32 nested parentheses are read and the 33rd is refused.
      if (depth >= kMaxDepth) return false;
      advance();
      if (!conjunction(terms, depth + 1)) return false;
      if (!isPunct(peek(), ')')) return false;
      advance();
      return true;
    }
    const Token column = peek();
    if (column.kind != Kind::Identifier && column.kind != Kind::QuotedIdentifier) return false;
    // Only unquoted words are refused here; a quoted "OR" still names a column.
    if (column.kind == Kind::Identifier &&
        (isKeyword(column, "AND") || isKeyword(column, "OR") || isKeyword(column, "NOT") ||
         isKeyword(column, "NULL") || isKeyword(column, "WHERE"))) {
      return false;
    }
    advance();
    if (!isPunct(peek(), '=')) return false;
    advance();
    const Token literal = peek();
    SqlValue value;
    if (literal.kind == Kind::String) {
      value.kind = SqlValue::Kind::String;
    } else if (literal.kind == Kind::Number) {
      value.kind = SqlValue::Kind::Number;
    } else {
      return false;
    }
    value.text = literal.text;
    advance();
    terms.emplace_back(column.text, std::move(value));
    return true;
  }

 private:
  const std::vector<Token>& tokens_;
  size_t at_ = 0;
};

}  // namespace

bool PredicateParser::parse(const std::string& text, Terms& terms) {
  terms.clear();
  std::vector<Token> tokens;
  if (!SqlLexer::split(text, tokens)) return false;
  Reader reader(tokens);
  // Text without tokens gives no terms and succeeds, while WHERE alone fails, as a term must
  // follow it.
  if (reader.peek().kind == Kind::End) return true;
  if (Reader::isKeyword(reader.peek(), "WHERE")) reader.advance();
  if (!reader.conjunction(terms, 0)) return false;
  // Leftover text fails the whole predicate: a = 1 OR b = 2 stops at OR.
  return reader.peek().kind == Kind::End;
}

}  // namespace telod
