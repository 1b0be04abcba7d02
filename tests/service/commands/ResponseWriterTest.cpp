// ResponseWriter: the XML escaping of what goes back to the client.
#include <gtest/gtest.h>

#include "commands/ResponseWriter.h"

namespace telod {
namespace {

TEST(TelodResponseWriter, EscapesMarkupAndReplacesBytesXmlCannotCarry) {
  EXPECT_EQ(ResponseWriter::escape("<a href=\"x\">&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;");
  EXPECT_EQ(ResponseWriter::escape(std::string("a\0b\x01\r\n\t", 7)),
            "a\xEF\xBF\xBD" "b\xEF\xBF\xBD&#13;\n\t");
  EXPECT_EQ(ResponseWriter::escape("\xC3\xA9"), "\xC3\xA9");         // é passes
  EXPECT_EQ(ResponseWriter::escape("\xC3"), "\xEF\xBF\xBD");          // cut sequence
  EXPECT_EQ(ResponseWriter::escape("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(ResponseWriter::escape("\xED\xA0\x80"),                     // surrogate
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace telod
