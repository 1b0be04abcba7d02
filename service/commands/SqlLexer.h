// Splits the text of a client's INSERT statement or declaration predicate
// into tokens. It knows just enough SQL for those two forms: bare or
// double-quoted identifiers, string literals in single quotes (a doubled
// quote stands for one), numbers, and the punctuation ( ) , ; = .
//
// Nothing here is ever handed to the database: the parsers built on this
// lexer turn the text into values that are bound to prepared statements.
#pragma once

#include <string>
#include <vector>

namespace telod {

class SqlLexer {
 public:
  enum class Kind { Identifier, QuotedIdentifier, String, Number, Punct, End };

  struct Token {
    Kind kind = Kind::End;
    std::string text;  // identifier as written, literal content, or the punctuation character
  };

  // Returns false when the text holds something the lexer does not know (an
  // unterminated literal, a stray character); tokens then holds what was read.
  static bool split(const std::string& text, std::vector<Token>& tokens);
};

}  // namespace telod
