/*
 * Checks how XMLScanner measures the nesting of elements in a text and finds the name of its
 * document element. Two builders make texts of a chosen depth, for exact counts as well as for
 * texts past the limit. The remaining inputs sit in tables that pair a text with the answer
 * expected for it.
 */
#include <zaminfo/response/XMLScanner.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using zam::info::XMLScanner;

std::string nested(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "<a>";
  for (size_t i = 0; i < depth; ++i) text += "</a>";
  return text;
}

// depth levels, the innermost an empty-element tag.
std::string nestedToEmpty(size_t depth) {
  // Both loops start at 1 because the empty-element tag is itself the last level: depth 3 gives
  // two start tags, the empty element and two end tags. Depth must be at least 1.
  std::string text;
  for (size_t i = 1; i < depth; ++i) text += "<a>";
  text += "<a/>";
  for (size_t i = 1; i < depth; ++i) text += "</a>";
  return text;
}

TEST(XMLScannerTest, DepthCountsElementsOnly) {
  struct Case {
    const char* name;
    std::string text;
    size_t depth;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"text only", "no markup", 0},
      {"one element", "<a>x</a>", 1},
      {"empty-element tags", "<a><b/><c x='1'/></a>", 2},
      {"siblings", "<a><b></b><c><d/></c></a>", 3},
      {"declaration", "<?xml version=\"1.0\"?><a><b/></a>", 2},
      {"comment", "<a><!-- <b><c><d> --></a>", 1},
      {"comment with > inside", "<a><!-- > <b> --><b></b></a>", 2},
      {"CDATA", "<a><![CDATA[<b><c></c>]]></a>", 1},
      {"processing instruction", "<a><?pi <b><c> ?></a>", 1},
      // An entity's value nests wherever it is referenced: its markup counts.
      {"DOCTYPE with internal subset",
       "<!DOCTYPE a [<!ENTITY e \"<b><c>\"> <!-- ]> --> <!ELEMENT a ANY>]><a/>", 2},
      {"DOCTYPE with a quoted system id only", "<!DOCTYPE a SYSTEM \"<b><c>\"><a/>", 1},
      {"DOCTYPE public", "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" \"x.dtd\"><html/>", 1},
      {"quoted attribute with markup", "<a t=\"<b><c>\" u='/>'><b></b></a>", 2},
      {"unterminated tag ends the scan", "<a><b", 1},
      {"unterminated comment ends the scan", "<a><!-- <b><c>", 1},
      {"stray end tags", "</a></a><a>", 1},
      {"256 levels", nested(256), 256},
      {"256 levels, the innermost empty", nestedToEmpty(256), 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(XMLScanner::deepest(c.text), c.depth);
  }
}

TEST(XMLScannerTest, DepthScanStopsJustPastTheLimit) {
  EXPECT_EQ(XMLScanner::deepest(nested(257)), XMLScanner::MAX_DEPTH + 1);
  EXPECT_EQ(XMLScanner::deepest(nestedToEmpty(257)), XMLScanner::MAX_DEPTH + 1);
  EXPECT_EQ(XMLScanner::deepest(nested(100000)), XMLScanner::MAX_DEPTH + 1);
  // An explicit limit replaces the default. Five levels against a limit of 3 give 4, one past the
  // limit, and not the real depth.
  EXPECT_EQ(XMLScanner::deepest(nested(5), 3), 4u);
  // Hidden in an entity's value, refused before the scan reaches its end.
  const std::string hidden = "<!DOCTYPE a [<!ENTITY e \"" + nested(100000) + "\">]><a>&e;</a>";
  EXPECT_EQ(XMLScanner::deepest(hidden), XMLScanner::MAX_DEPTH + 1);
  // The entity's value isn't added to the depth of the document: 256 levels in it and one element
  // after it give 256, not 257.
  EXPECT_EQ(XMLScanner::deepest("<!DOCTYPE a [<!ENTITY e '" + nested(256) + "'>]><a/>"), 256u);
}

TEST(XMLScannerTest, DocumentElementAfterTheProlog) {
  struct Case {
    const char* text;
    const char* name;
  };
  // The name keeps its prefix and case, and a start tag is enough without its end tag. Whitespace
  // may stand between the parts of the prolog, text may not.
  const Case cases[] = {
      {"<response xmlns=\"urn:x\"><a/></response>", "response"},
      {"<html>", "html"},
      {"<html/>", "html"},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
       "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n<html xmlns=\"http://www.w3.org/1999/xhtml\">",
       "html"},
      {"<!-- c --><?pi x?>\r\n<x:HTML xmlns:x=\"urn:y\">", "x:HTML"},
      {"<!doctype html><html>", "html"},
      {" <html>", ""},  // only from the very first character
      {"text<html>", ""},
      {"<?xml version=\"1.0\"?> x <html>", ""},
      {"<!-- never ends", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(XMLScanner::documentElement(c.text), c.name);
  }
}

}  // namespace
