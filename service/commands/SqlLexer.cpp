#include "commands/SqlLexer.h"

namespace telod {

namespace {

bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentPart(char c) { return isIdentStart(c) || isDigit(c); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

bool SqlLexer::split(const std::string& text, std::vector<Token>& tokens) {
  tokens.clear();
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (isBlank(c)) {
      ++i;
    } else if (isIdentStart(c)) {
      size_t j = i;
      while (j < n && isIdentPart(text[j])) ++j;
      tokens.push_back({Kind::Identifier, text.substr(i, j - i)});
      i = j;
    } else if (c == '\'' || c == '"') {
      // The same doubling rule serves both quotes: '' inside a string, ""
      // inside a quoted identifier.
      std::string content;
      size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (text[j] == c) {
          if (j + 1 < n && text[j + 1] == c) {
            content += c;
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        content += text[j++];
      }
      if (!closed) return false;
      tokens.push_back({c == '\'' ? Kind::String : Kind::QuotedIdentifier, content});
      i = j;
    } else if (isDigit(c) || ((c == '-' || c == '+' || c == '.') && i + 1 < n &&
                              (isDigit(text[i + 1]) || (text[i + 1] == '.' && i + 2 < n && isDigit(text[i + 2]))))) {
      // A number: optional sign, digits with at most one point, optional
      // exponent. The sign belongs to the literal: the grammar has no
      // arithmetic, so "-5" can only be a negative number.
      size_t j = i;
      if (text[j] == '-' || text[j] == '+') ++j;
      bool digits = false;
      while (j < n && isDigit(text[j])) { ++j; digits = true; }
      if (j < n && text[j] == '.') {
        ++j;
        while (j < n && isDigit(text[j])) { ++j; digits = true; }
      }
      if (!digits) return false;
      if (j < n && (text[j] == 'e' || text[j] == 'E')) {
        size_t k = j + 1;
        if (k < n && (text[k] == '-' || text[k] == '+')) ++k;
        if (k >= n || !isDigit(text[k])) return false;
        while (k < n && isDigit(text[k])) ++k;
        j = k;
      }
      // "7abc" is no number and no identifier.
      if (j < n && isIdentPart(text[j])) return false;
      tokens.push_back({Kind::Number, text.substr(i, j - i)});
      i = j;
    } else if (c == '(' || c == ')' || c == ',' || c == ';' || c == '=' || c == '.') {
      tokens.push_back({Kind::Punct, std::string(1, c)});
      ++i;
    } else {
      return false;
    }
  }
  tokens.push_back({Kind::End, std::string()});
  return true;
}

}  // namespace telod
