// Debian's Chromium, headless, for tests of what a browser makes of a page.
#pragma once

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace testsupport {

// The browser's program; empty when none is installed (the test skips).
std::string chromium();

// Runs the browser on url with the extra arguments ("--dump-dom": its
// standard output is the DOM after rendering; "--screenshot=FILE"), with a
// profile of its own under dir, and returns what it wrote on standard
// output (its log goes to dir/chromium.log). REQUIRES: chromium() is not
// empty.
std::string browse(const TempDir& dir, const std::string& url, const std::vector<std::string>& extra);

}  // namespace testsupport
